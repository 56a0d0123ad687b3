// The usage meter hub on a manual clock: readings of registered panes,
// their order, de-duplication and throttled publication, the account cache
// in a real main database, the pane registry and the poll command.

#include "agents/usage/meter/usage_meter_hub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "agents/usage/meter/usage_meter_commands.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "persistence/usage/usage_meter_cache_store.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::meter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::AgentEngine;
using domain::UsageSource;
using domain::UsageState;

// Makes a reading with one five-hour window and no other evidence. observed_at stays unset, and
// the tests below expect the hub to give such a reading the manual clock's current time; a test
// that needs another time sets it on the returned value.
domain::ProviderReading limits_reading(double used, std::optional<std::int64_t> resets_at = std::nullopt) {
  domain::UsageWindow window;
  window.kind = domain::UsageWindowKind::FiveHour;
  window.used_percent = used;
  window.resets_at = resets_at;
  window.window_minutes = 300;
  domain::UsageLimits limits;
  limits.windows.push_back(window);
  domain::ProviderReading reading;
  reading.limits = domain::LimitEvidence{limits};
  return reading;
}

// Makes a reading that says the account has no plan limits and carries a session cost. The cost
// matters because the hub weighs it against the pane's earlier cost before it believes the missing
// limits.
domain::ProviderReading cost_reading(double cost) {
  domain::ProviderReading reading;
  reading.limits = domain::LimitEvidence{domain::LimitEvidence::NoPlanLimits{}};
  domain::UsageSession session;
  session.cost_usd = cost;
  reading.session = session;
  return reading;
}

// The poll command's reply as the text its writer made.
boost::asio::awaitable<std::expected<core::Json, domain::CommandFailure>> poll_json(std::shared_ptr<UsageMeterHub> hub,
                                                                                     UsageMeterPollRequest request) {
  // The request is passed on as it is, so a refusal by the command comes back as the unexpected
  // value and not as a failed test.
  auto answered = co_await usage_meter_poll_body(std::move(hub), request);
  if (!answered) co_return std::unexpected(answered.error());
  co_return std::move(answered->json);
}

// Runs the hub on an io_context that the test thread drives by hand. Nothing queued on it moves on
// until a test calls settle, pass, run_to_completion or pump_until, which is what makes the timing
// checks exact.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders must exist before a test compares account keys, since fs::canonical fails on a
    // path that does not exist.
    fs::create_directories(dir_ / "claude");
    fs::create_directories(dir_ / "codex" / "sessions");
    make_hub(false);
  }
  void TearDown() override {
    // stop() is a coroutine, so the context has to run for it to finish. Doing it here ends the
    // hub's tasks while the clock, the pool and the context they use still exist.
    if (hub_) vz::testing::run_to_completion(io_, hub_->stop());
  }
  void make_hub(bool cached) {
    // An earlier hub is stopped before it is replaced, so none of its tasks stays behind on the
    // shared context. HubCache depends on this, as its SetUp makes two hubs in a row.
    if (hub_) vz::testing::run_to_completion(io_, hub_->stop());
    // The database is opened once and kept for later hubs of the same test. ASSERT_TRUE returns
    // from the enclosing function on failure, so make_hub has to return void.
    if (cached && !persistence_) {
      auto opened = persistence::PersistenceService::open(dir_ / "main.sqlite3", blocking_);
      ASSERT_TRUE(opened.has_value());
      persistence_.emplace(std::move(*opened));
    }
    // Designated initializers must keep the declaration order of UsageMeterHubOptions. The display
    // object is shared with the fixture, so a test can turn the switches after the hub was made
    // and the hub sees it.
    hub_ = UsageMeterHub::create({.executor = io_.get_executor(),
                                  .clock = clock_,
                                  .blocking = blocking_,
                                  .persistence = cached ? persistence_ : std::nullopt,
                                  .claude_home = dir_ / "claude",
                                  .codex_home = dir_ / "codex",
                                  .codex_pull = {},
                                  .claude_accounts = nullptr,
                                  .display = display_});
  }
  // Registers a pane under a new random id. Panes of one agent without a managed id share the
  // account of the user's own home; passing a managed id gives the pane an account of its own.
  // EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function that returns a value.
  core::Uuid pane(AgentEngine agent = AgentEngine::ClaudeCode, std::optional<core::Uuid> managed = std::nullopt) {
    const core::Uuid id = core::Uuid::v4();
    EXPECT_TRUE(hub_->register_pane(id, agent, managed, std::nullopt));
    return id;
  }
  // Moves time on in steps of at most 100 ms, letting what is due run.
  void pass(std::chrono::steady_clock::duration by) {
    // Work spawned just before the call has to start and set its timers at the present time; if
    // the clock moved first, its waits would count from a later moment.
    settle();
    while (by > std::chrono::steady_clock::duration::zero()) {
      // For 250 ms the steps are 100, 100 and 50. The template argument is spelled out because
      // 100ms and the clock's duration are different types, which std::min could not deduce to
      // one.
      const auto step = std::min<std::chrono::steady_clock::duration>(by, 100ms);
      clock_->advance(step);
      by -= step;
      // A task that falls due in the middle of a long pass runs near its due time and can set a
      // follow-up timer before the clock moves on.
      settle();
    }
  }
  // Runs what is ready without blocking. A handler may queue further work, hence the repeated
  // polls. It does not wait for work still busy on the blocking pool, so the cache tests wait for
  // saves with pump_until instead.
  void settle() {
    for (int i = 0; i < 50; ++i) {
      // An io_context that ran out of work is stopped, and poll() does nothing on it until it is
      // restarted.
      if (io_.stopped()) io_.restart();
      io_.poll();
    }
  }
  std::uint64_t revision() const { return hub_->snapshot().revision; }
  // Takes a new snapshot at each call, so the states in it follow the clock even when no reading
  // came in between. The newest reading is first.
  std::vector<domain::UsageReading> readings() const { return hub_->snapshot().readings; }

  // Members are destroyed in reverse order: hub_ goes first, then what it uses, and the folder
  // with the database file last. Keep hub_ at the end and dir_ at the start.
  vz::testing::TempDir dir_;
  boost::asio::io_context io_;
  core::BlockingPool blocking_{2};
  // The start time lies after the 1'700'000'000'000 + n of the cached entries, so live readings
  // sort as newer than those.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'760'000'000'000);
  std::shared_ptr<domain::UsageMeterDisplay> display_ = std::make_shared<domain::UsageMeterDisplay>();
  std::optional<persistence::PersistenceService> persistence_;
  std::shared_ptr<UsageMeterHub> hub_;
};

TEST_F(HubTest, ChangesWithinASecondArePublishedOnceWhenTheSecondIsUp) {
  // Registering a pane is itself a change and publishes, which starts the one-second interval at
  // time 0.
  const core::Uuid id = pane();
  EXPECT_EQ(revision(), 1u) << "the first publication goes out at once";
  pass(100ms);
  hub_->apply(limits_reading(10), id, UsageSource::StatusLine);
  pass(200ms);
  hub_->apply(limits_reading(20), id, UsageSource::StatusLine);
  EXPECT_EQ(revision(), 1u);
  // The changes came at 100 ms and 300 ms, and 100 + 200 + 699 makes 999 ms, one short of the
  // interval. The second change joined the pending publication and did not push it back.
  pass(699ms);
  EXPECT_EQ(revision(), 1u);
  pass(1ms);
  EXPECT_EQ(revision(), 2u) << "900 ms after the first change, once";
  pass(2s);
  EXPECT_EQ(revision(), 2u);
  hub_->apply(limits_reading(30), id, UsageSource::StatusLine);
  EXPECT_EQ(revision(), 3u) << "more than a second later: at once";
  ASSERT_EQ(readings().size(), 1u);
  EXPECT_EQ(readings()[0].limits.windows.at(0).used_percent, 30.0);
}

TEST_F(HubTest, RepeatsWithinAMinuteAreDroppedAndFutureReadingsTakenAsNow) {
  const core::Uuid id = pane();
  auto future = limits_reading(10);
  // One hour ahead. Kept as it is, such a time would make the following genuine readings look
  // older than the pane's last one.
  future.observed_at = clock_->now_unix_ms() + 3'600'000;
  hub_->apply(future, id, UsageSource::StatusLine);
  ASSERT_EQ(readings().size(), 1u);
  EXPECT_EQ(readings()[0].observed_at, clock_->now_unix_ms());
  // Lets any delayed publication go out first, so the revision taken next changes only through
  // what follows.
  pass(2s);
  const std::uint64_t before = revision();
  // The repeats come 12, 22, 32, 42 and 52 seconds after the stored reading. With the pass below
  // that makes 54 seconds, and the stored time has not moved: a dropped repeat does not prolong
  // the window.
  for (int i = 0; i < 5; ++i) {
    pass(10s);
    hub_->apply(limits_reading(10), id, UsageSource::StatusLine);
  }
  pass(2s);
  EXPECT_EQ(revision(), before) << "repeats within 60 s publish nothing";
  EXPECT_EQ(readings()[0].observed_at, clock_->now_unix_ms() - 54'000);
  // Now 64 seconds after the stored reading, so the same values count as a new reading and renew
  // its time.
  pass(10s);
  hub_->apply(limits_reading(10), id, UsageSource::StatusLine);
  EXPECT_EQ(readings()[0].observed_at, clock_->now_unix_ms());
  EXPECT_EQ(revision(), before + 1);
  hub_->mark_unavailable(id);
  pass(2s);
  const std::uint64_t marked = revision();
  // Only two seconds after its twin, this reading would normally be dropped as a repeat; the mark
  // on the pane is what lets it through.
  hub_->apply(limits_reading(10), id, UsageSource::StatusLine);
  EXPECT_EQ(revision(), marked + 1) << "an identical reading clears the mark";
  EXPECT_FALSE(hub_->pane_reading(id)->unavailable);
}

TEST_F(HubTest, NoPlanLimitsClearsTheAccountOnlyOnceTheSessionCostRose) {
  const core::Uuid id = pane();
  hub_->apply(limits_reading(40), id, UsageSource::StatusLine);
  pass(2s);
  // The first cost the pane reports is only a baseline to compare with, so the window of 40
  // percent stays.
  hub_->apply(cost_reading(1.0), id, UsageSource::StatusLine);
  pass(2s);
  hub_->apply(cost_reading(1.0), id, UsageSource::StatusLine);
  // Takes the next reading past the 60-second repeat window. What keeps the account live is then
  // the unchanged cost and not the de-duplication.
  pass(61s);
  hub_->apply(cost_reading(1.0), id, UsageSource::StatusLine);
  EXPECT_EQ(readings().at(0).state, UsageState::Live) << "cost never rose";
  pass(2s);
  // 1.5 against the baseline of 1.0 shows that the session was used without plan limits being
  // reported, so the account gives up its windows.
  hub_->apply(cost_reading(1.5), id, UsageSource::StatusLine);
  EXPECT_EQ(readings().at(0).state, UsageState::NoPlanLimits);
  EXPECT_TRUE(readings().at(0).limits.windows.empty());
}

TEST_F(HubTest, AnOlderAccountReadingStillUpdatesThePane) {
  const core::Uuid first = pane();
  const core::Uuid second = pane();
  hub_->apply(limits_reading(50), first, UsageSource::StatusLine);
  auto older = limits_reading(20);
  // Five seconds older than the account's reading but the first one for the second pane. The
  // account and the pane compare times separately, so the limits are refused while the context is
  // taken.
  older.observed_at = clock_->now_unix_ms() - 5'000;
  domain::UsageContext context;
  context.used_percent = 7;
  // The context comes with this reading alone, so finding it on a pane shows that the pane
  // accepted the reading.
  older.context = context;
  hub_->apply(older, second, UsageSource::StatusLine);
  ASSERT_EQ(readings().size(), 1u) << "both panes run on the user's own account";
  EXPECT_EQ(readings()[0].limits.windows.at(0).used_percent, 50.0);
  EXPECT_EQ(hub_->pane_reading(second)->context->used_percent, 7.0);
  // Re-registering starts the pane afresh: an older reading is taken again.
  hub_->apply(limits_reading(60), first, UsageSource::StatusLine);
  auto before = older;
  before.limits = limits_reading(61).limits;
  // The first pane last took a reading at the present time, so one from five seconds ago is
  // refused whole, context included.
  hub_->apply(before, first, UsageSource::StatusLine);
  EXPECT_FALSE(hub_->pane_reading(first)->context) << "older than the pane's last";
  // Registering again clears the pane's last observation time, and there is nothing left for the
  // older reading to be older than.
  hub_->register_pane(first, AgentEngine::ClaudeCode, std::nullopt, std::nullopt);
  hub_->apply(before, first, UsageSource::StatusLine);
  EXPECT_EQ(hub_->pane_reading(first)->context->used_percent, 7.0);
}

TEST_F(HubTest, SnapshotStatesFollowResetTimesAndAge) {
  const core::Uuid id = pane();
  // The reset lies one millisecond in the past, which is enough for ResetPassed even on a
  // brand-new reading.
  hub_->apply(limits_reading(90, clock_->now_unix_ms() - 1), id, UsageSource::StatusLine);
  EXPECT_EQ(readings().at(0).state, UsageState::ResetPassed);
  const core::Uuid codex = pane(AgentEngine::Codex);
  hub_->apply(limits_reading(90, clock_->now_unix_ms() + 3'600'000), codex, UsageSource::Rollout);
  // Eleven minutes is past the 600'000 ms of kStaleAfterMs. The Codex window still has 49 minutes
  // to its reset and turns Stale; the Claude reading is just as old, but a passed reset takes
  // precedence over age.
  pass(11min);
  auto all = readings();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& reading : all) {
    EXPECT_EQ(reading.state, reading.agent == AgentEngine::Codex ? UsageState::Stale : UsageState::ResetPassed);
  }
  EXPECT_EQ(hub_->snapshot().to_json().at("schemaVersion"), 1);
}

TEST_F(HubTest, PollWaitAnswersAtOnceOrOnAPublicationOrAfterTheWait) {
  pane();
  pass(2s);
  const std::uint64_t now = revision();
  EXPECT_EQ(vz::testing::run_to_completion(io_, hub_->poll_wait(now, 0ms)).revision, now);
  // The revision is already past `since`, so the answer comes although the clock stands still and
  // the wait of 1000 ms could not end.
  EXPECT_EQ(vz::testing::run_to_completion(io_, hub_->poll_wait(now - 1, 1000ms)).revision, now);
  std::optional<UsageMeterSnapshot> answered;
  // The coroutine starts in the first settle() of the pass below, so its 1000 ms count from the
  // clock's present value.
  boost::asio::co_spawn(io_, hub_->poll_wait(now, 1000ms),
                        [&](std::exception_ptr, UsageMeterSnapshot s) { answered = std::move(s); });
  pass(999ms);
  EXPECT_FALSE(answered);
  pass(1ms);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->revision, now);
  answered.reset();
  boost::asio::co_spawn(io_, hub_->poll_wait(now, 1000ms),
                        [&](std::exception_ptr, UsageMeterSnapshot s) { answered = std::move(s); });
  // Brings the poll to its wait before the revision moves; otherwise it would find the new
  // revision at its start and the wake-up would go untested.
  settle();
  // More than a second has gone by since the last publication, so this registration publishes at
  // once, with no need to move the clock.
  pane();
  settle();
  ASSERT_TRUE(answered) << "a publication ends the wait";
  EXPECT_EQ(answered->revision, now + 1);
}

TEST_F(HubTest, ThePollCommandChecksItsRequest) {
  // Reads the request through its description first, then runs the command. A failed read gets the
  // code "parse" here, which tells a request refused while reading, such as an extra or a missing
  // key, from one the command itself refuses.
  auto poll = [&](const char* text) -> std::expected<core::Json, domain::CommandFailure> {
    auto request = describe(std::type_identity<UsageMeterPollRequest>{}).read(core::Json::parse(text), "$");
    if (!request) return std::unexpected(domain::CommandFailure(domain::CommandError{"parse", request.error().message}));
    return vz::testing::run_to_completion(io_, poll_json(hub_, *request));
  };
  // A `since` ahead of the hub's revision is answered too. No pane has been registered, hence the
  // empty list.
  auto ok = poll(R"({"supportedSchemaVersion":1,"sinceRevision":5})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("readings"), core::Json::array());
  EXPECT_EQ(poll(R"({"supportedSchemaVersion":1,"sinceRevision":0,"waitMs":1001})").error().error.message,
            "The usage meter wait is invalid.");
  EXPECT_EQ(poll(R"({"supportedSchemaVersion":2,"sinceRevision":0})").error().error.code, "unsupported_schema");
  EXPECT_EQ(poll(R"({"supportedSchemaVersion":1,"sinceRevision":0,"extra":1})").error().error.code, "parse");
  EXPECT_EQ(poll(R"({"supportedSchemaVersion":1})").error().error.code, "parse");
}

// The reply's description (the front end's check) reads what the poll
// really answers, readings of every shape among them, and writes it back
// unchanged.
TEST_F(HubTest, ThePollReplyReadsBackThroughItsDescription) {
  // The panes are spread over different accounts, so no reading replaces another: one with a
  // window and its reset, one with every optional part filled, one without plan limits, and a pane
  // that has sent nothing.
  const core::Uuid claude = pane();
  hub_->apply(limits_reading(42, clock_->now_unix_ms() + 3'600'000), claude, UsageSource::StatusLine);
  domain::ProviderReading full = limits_reading(12);
  full.context = domain::UsageContext{.used_percent = 7, .used_tokens = 7'000, .window_tokens = 100'000};
  full.session = domain::UsageSession{.tokens = 9, .cost_usd = 0.25, .cost_is_estimate = true, .model = "m"};
  // std::get throws if the evidence is not UsageLimits, which limits_reading guarantees here.
  std::get<domain::UsageLimits>(full.limits.value).plan = "pro";
  std::get<domain::UsageLimits>(full.limits.value).credits = domain::UsageCredits{true, false, "5.00"};
  hub_->apply(full, pane(AgentEngine::Codex, core::Uuid::v4()), UsageSource::Rollout);
  hub_->apply(cost_reading(1.5), pane(AgentEngine::ClaudeCode, core::Uuid::v4()), UsageSource::StatusLine);
  pane(AgentEngine::Codex);
  // After this the readings are published and the revision is above 0, so the poll below has
  // something newer to answer with.
  pass(2s);
  auto answered = vz::testing::run_to_completion(io_, poll_json(hub_, {.since_revision = 0}));
  ASSERT_TRUE(answered);
  ASSERT_GE(answered->at("readings").size(), 2u);
  const auto& description = describe(std::type_identity<UsageMeterSnapshotView>{});
  auto read = description.read(*answered, "$");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->revision, answered->at("revision").get<std::uint64_t>());
  auto written = description.write(*read);
  ASSERT_TRUE(written);
  // Compares the text and not the values, because 7 and 7.0 are equal as JSON numbers but print
  // differently.
  EXPECT_EQ(written->dump(), answered->dump());
}

// --- the cache ---------------------------------------------------------------

core::Json cached(int n, AgentEngine key_agent = AgentEngine::Codex, std::string_view agent = "codex") {
  // Sixteen hexadecimal digits and the terminating zero; n = 10 gives 000000000000000a.
  char fingerprint[17];
  std::snprintf(fingerprint, sizeof fingerprint, "%016x", n);
  // The key's agent and the entry's agent are set separately, so a test can make them contradict
  // each other. The time grows with n: cached(3) is observed at 1'700'000'000'003 and is newer
  // than cached(2).
  return core::Json{
      {"account", {{"kind", "external"}, {"agent", key_agent == AgentEngine::Codex ? "codex" : "claude-code"},
                   {"homeFingerprint", fingerprint}}},
      {"entry", {{"agent", agent}, {"limits", nullptr}, {"observedAt", 1'700'000'000'000 + n}, {"source", "rollout"}}}};
}

// Adds a database to the hub and reaches the stored document directly, beside the hub's own saves
// and loads.
class HubCache : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    make_hub(true);
  }
  // `version` is stored beside the text and is separate from the schemaVersion inside the
  // document; either can be wrong on its own.
  void store(const core::Json& document, std::uint16_t version = 1) {
    ASSERT_TRUE(persistence::save_usage_meter_cache(persistence_->database(), version, document.dump()).has_value());
  }
  void hydrate() { vz::testing::run_to_completion(io_, hub_->hydrate()); }
  // Empties the whole documents table, not just the meter's entry. The writer lock is held until
  // the function returns.
  void clear() {
    auto writer = persistence_->database().lock();
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE((*writer)->execute("DELETE FROM documents").has_value());
  }
  // Gives nothing when the document is missing, cannot be loaded or does not parse, so a test can
  // ask again until a save has landed.
  std::optional<core::Json> saved() {
    auto loaded = persistence::load_usage_meter_cache(persistence_->database());
    if (!loaded || !*loaded) return std::nullopt;
    auto parsed = core::parse_json((*loaded)->text);
    if (!parsed) return std::nullopt;
    return *parsed;
  }
};

TEST_F(HubCache, SeedsAtMostTheFirst128WellFormedAccountsAsCache) {
  core::Json accounts = core::Json::array();
  // Entry 0 names Codex in its key and Claude Code in its entry. It is skipped but still uses up
  // one of the 128 places, so entries 1 to 127 are seeded and 128 and 129 are not.
  accounts.push_back(cached(0, AgentEngine::Codex, "claude-code"));
  for (int n = 1; n < 130; ++n) accounts.push_back(cached(n));
  store({{"schemaVersion", 1}, {"accounts", accounts}});
  hydrate();
  auto seeded = readings();
  EXPECT_EQ(seeded.size(), 127u) << "the mismatched first entry is skipped, the first 128 counted";
  for (const auto& reading : seeded) EXPECT_EQ(reading.source, UsageSource::Cache);
  // The last reading is the oldest, which is n = 1.
  EXPECT_EQ(seeded.back().observed_at, 1'700'000'000'001);
}

TEST_F(HubCache, AnotherSchemaOrABrokenDocumentSeedsNothing) {
  store({{"schemaVersion", 2}, {"accounts", core::Json::array({cached(1)})}}, 2);
  hydrate();
  EXPECT_TRUE(readings().empty());
  // The same array seeds one account further down. The difference is the stored version, 3 instead
  // of 1.
  store(core::Json::array({1, core::Json::array({cached(1)})}), 3);
  hydrate();
  EXPECT_TRUE(readings().empty());
  clear();
  store(core::Json::array({1, core::Json::array({cached(1)})}));
  hydrate();
  EXPECT_EQ(readings().size(), 1u) << "the two-element array form";
}

TEST_F(HubCache, ALiveReadingWinsAndSavesKeepThe128Newest) {
  const core::Uuid id = pane(AgentEngine::Codex);
  hub_->apply(limits_reading(5), id, UsageSource::Rollout);
  const auto live_key = readings().at(0).account;
  // The live reading starts a save in the background. It has to land before the test stores its
  // own document, or it could overwrite that document later.
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return saved().has_value(); }));
  core::Json accounts = core::Json::array();
  // The live account comes first with an observation time of 1, so a seed that replaced the live
  // reading would show at once. With the entries after it the document holds 130.
  accounts.push_back({{"account", domain::to_json(live_key)},
                      {"entry", {{"agent", "codex"}, {"limits", nullptr}, {"observedAt", 1}, {"source", "rollout"}}}});
  for (int n = 1; n < 130; ++n) accounts.push_back(cached(n));
  store(core::Json{{"schemaVersion", 1}, {"accounts", accounts}});
  hydrate();
  EXPECT_EQ(readings().at(0).source, UsageSource::Rollout) << "the live reading stays";
  EXPECT_EQ(readings().size(), 128u) << "the first 128 in the document, one of them live already";
  pass(2s);
  // Two managed accounts are added to the 128 in the table, which makes 130.
  for (int i = 0; i < 2; ++i) hub_->apply(limits_reading(7), pane(AgentEngine::Codex, core::Uuid::v4()), UsageSource::Rollout);
  hub_->apply(limits_reading(6), id, UsageSource::Rollout);
  // The document stored by the test has 130 accounts, so a count of 128 shows that a save by the
  // hub has replaced it.
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return saved() && saved()->at("accounts").size() == 128; }));
  const core::Json kept = saved()->at("accounts");
  ASSERT_EQ(kept.size(), 128u);
  // The three live accounts are the newest and leave 125 places, which go to n = 127 down to 3.
  // The list is saved newest first, so n = 3 is last.
  EXPECT_EQ(kept[127].at("entry").at("observedAt"), 1'700'000'000'000 + 3) << "of 130, the oldest two went";
}

// --- panes -------------------------------------------------------------------

TEST_F(HubTest, AClaudeStopWithoutAStatusLineWithinThreeSecondsMarksThePane) {
  const core::Uuid quiet = pane();
  const core::Uuid talking = pane();
  pass(2s);
  const core::Json stop{{"hook_event_name", "Stop"}};
  vz::testing::run_to_completion(io_, hub_->hook(quiet, stop));
  vz::testing::run_to_completion(io_, hub_->hook(talking, stop));
  // An event other than Stop does not call off the check already running for this pane.
  vz::testing::run_to_completion(io_, hub_->hook(quiet, core::Json{{"hook_event_name", "SessionStart"}}));
  pass(1s);
  hub_->status_line(talking, R"({"context_window":{"used_percentage":3}})");
  // Taken after the talking pane's status line has been published, so a later rise comes from
  // marking the quiet pane.
  const std::uint64_t before = revision();
  // One second and two make the three of kStatusLineGrace, counted from the Stop.
  pass(2s);
  EXPECT_TRUE(hub_->pane_reading(quiet)->unavailable);
  EXPECT_FALSE(hub_->pane_reading(talking)->unavailable);
  EXPECT_GT(revision(), before);
  // After its first status line a Stop starts no check.
  const core::Uuid later = pane();
  hub_->status_line(later, R"({"context_window":{"used_percentage":3}})");
  vz::testing::run_to_completion(io_, hub_->hook(later, stop));
  pass(4s);
  EXPECT_FALSE(hub_->pane_reading(later)->unavailable);
}

TEST_F(HubTest, AFullRegistryDropsPanesWhoseTerminalIsGoneBeforeRefusing) {
  std::vector<core::Uuid> ids;
  // Fills the registry. No liveness check is set yet, so the refusal below finds no pane it could
  // drop.
  for (std::size_t i = 0; i < kMaxMeterPanes; ++i) ids.push_back(pane());
  const core::Uuid extra = core::Uuid::v4();
  EXPECT_FALSE(hub_->register_pane(extra, AgentEngine::ClaudeCode, std::nullopt, std::nullopt));
  EXPECT_TRUE(hub_->register_pane(ids[3], AgentEngine::ClaudeCode, std::nullopt, std::nullopt)) << "re-registration";
  // Reports a single terminal as gone. Its pane makes way for the new one and the count stays at
  // 512; after that the remaining panes are all held, and the next newcomer is refused again.
  hub_->set_terminal_liveness([&](const core::Uuid& id) { return id != ids[7]; });
  EXPECT_TRUE(hub_->register_pane(extra, AgentEngine::ClaudeCode, std::nullopt, std::nullopt));
  EXPECT_FALSE(hub_->pane_reading(ids[7]));
  EXPECT_EQ(hub_->pane_count(), kMaxMeterPanes);
  EXPECT_FALSE(hub_->register_pane(core::Uuid::v4(), AgentEngine::ClaudeCode, std::nullopt, std::nullopt));
}

TEST_F(HubTest, BothSwitchesOffStopNewPanesButNotReadingsOfRegisteredOnes) {
  const core::Uuid id = pane();
  display_->set({.show_plan_usage = false, .show_pane_context = false});
  EXPECT_FALSE(hub_->register_pane(core::Uuid::v4(), AgentEngine::ClaudeCode, std::nullopt, std::nullopt));
  EXPECT_FALSE(hub_->register_pane(core::Uuid::v4(), AgentEngine::Gemini, std::nullopt, std::nullopt));
  // The switches are asked at registration, so a pane registered earlier goes on feeding its
  // account.
  hub_->status_line(id, R"({"rate_limits":{"five_hour":{"used_percentage":8}}})");
  ASSERT_EQ(readings().size(), 1u);
  hub_->forget(id);
  EXPECT_FALSE(hub_->pane_reading(id));
  EXPECT_EQ(readings().size(), 1u) << "the account's reading stays";
  // One switch is enough to let panes register again.
  display_->set({.show_plan_usage = true, .show_pane_context = false});
  EXPECT_TRUE(hub_->register_pane(core::Uuid::v4(), AgentEngine::ClaudeCode, std::nullopt, std::nullopt));
}

TEST_F(HubTest, PaneKeysFollowTheAccountAndCanonicalHomes) {
  fs::create_directory_symlink(dir_ / "claude", dir_ / "claude-link");
  const core::Uuid via_link = core::Uuid::v4();
  // The home is given through the link, while the pane below uses the hub's own claude_home; both
  // must resolve to the same folder before the key is made.
  hub_->register_pane(via_link, AgentEngine::ClaudeCode, std::nullopt, dir_ / "claude-link");
  const core::Uuid own = pane();
  const core::Uuid managed_id = core::Uuid::v4();
  const core::Uuid managed = pane(AgentEngine::Codex, managed_id);
  const core::Uuid codex = pane(AgentEngine::Codex);
  // Dereferences the pane's reading, so it may be used only for registered panes.
  auto key = [&](const core::Uuid& id) { return domain::to_json(hub_->pane_reading(id)->account); };
  EXPECT_EQ(key(via_link), key(own)) << "one home through a link is one account";
  EXPECT_EQ(key(own), domain::to_json(claude::external_key(fs::canonical(dir_ / "claude"))));
  EXPECT_EQ(key(managed), domain::to_json(domain::UsageAccountKey::managed(AgentEngine::Codex, managed_id)));
  EXPECT_EQ(key(codex), domain::to_json(codex::external_key(dir_ / "codex")));
}

}  // namespace
}  // namespace vz::agents::meter
