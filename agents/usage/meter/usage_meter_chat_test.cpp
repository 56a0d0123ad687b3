// The chat side of the usage meter and its refresh on demand: recorded
// plan-limit lines of Claude Code and Codex output, the carry-over of a
// Claude Code window's percentage, chat subjects from real account
// registries, and pulls through a fake Codex app-server, all on a manual
// wall clock.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "agents/process/provider_spawn.hpp"
#include "agents/provider_accounts/provider_accounts.hpp"
#include "agents/provider_accounts/registry_store.hpp"
#include "agents/usage/meter/meter_test_support.hpp"
#include "agents/usage/meter/stream_limits.hpp"
#include "agents/usage/meter/usage_meter_hub.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::meter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::AgentEngine;
using domain::PullReason;
using domain::UsageWindowKind;
using conversations::stream_limits;

// Splits on newlines, and a newline at the very end adds no empty line: "a\nb\n" gives "a" and
// "b", as the second step sets `start` to 4, the size of the text.
std::vector<std::string> fixture_lines(std::string_view name) {
  std::vector<std::string> lines;
  std::string text = vz::testing::read_file(vz::testing::fixture_path("usage_meter/" + std::string(name)));
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    // On a last line without a newline `end` is npos and the count becomes huge; `substr` cuts it
    // to what is left.
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The order of the recorded lines matters here: the second is a five-hour event, the third a
// rejected weekly one, the fourth names a window type that is not supported, and the first and
// last give nothing.
TEST(StreamLimits, RecordedClaudeCodeEventsGiveOneWindowEach) {
  const auto lines = fixture_lines("claude_stream_rate_limits.jsonl");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_FALSE(stream_limits(AgentEngine::ClaudeCode, lines[0], 0));
  auto five = stream_limits(AgentEngine::ClaudeCode, lines[1], 0);
  ASSERT_TRUE(five);
  ASSERT_EQ(five->windows.size(), 1u);
  EXPECT_EQ(five->windows[0].kind, UsageWindowKind::FiveHour);
  // In milliseconds: the reset at 1,760,018,400 seconds times 1,000.
  EXPECT_EQ(five->windows[0].resets_at, 1'760'018'400'000);
  // Unset and not zero: the event does not say how much is used, and 0 % would be a false
  // statement.
  EXPECT_FALSE(five->windows[0].used_percent);
  EXPECT_FALSE(five->windows[0].exhausted);
  auto weekly = stream_limits(AgentEngine::ClaudeCode, lines[2], 0);
  ASSERT_TRUE(weekly);
  EXPECT_EQ(weekly->windows[0].kind, UsageWindowKind::Weekly);
  EXPECT_EQ(weekly->windows[0].window_minutes, 10'080u);
  EXPECT_TRUE(weekly->windows[0].exhausted);
  EXPECT_FALSE(stream_limits(AgentEngine::ClaudeCode, lines[3], 0)) << "another window type";
  EXPECT_FALSE(stream_limits(AgentEngine::ClaudeCode, lines[4], 0));
  EXPECT_FALSE(stream_limits(AgentEngine::Codex, lines[1], 0)) << "a Claude Code line on a Codex subject";
  std::string huge = lines[1];
  // Put in before the last character, the closing brace, so the line is still well-formed JSON
  // with its marker. With 70,000 bytes of padding only the size limit of 65,536 can turn it away.
  huge.insert(huge.size() - 1, ",\"pad\":\"" + std::string(70'000, 'x') + "\"");
  EXPECT_FALSE(stream_limits(AgentEngine::ClaudeCode, huge, 0)) << "over 65,536 bytes";
}

TEST(StreamLimits, RecordedCodexNotificationsGiveTheirWindows) {
  const auto lines = fixture_lines("codex_rate_limits_updated.jsonl");
  EXPECT_FALSE(stream_limits(AgentEngine::Codex, lines[0], 0));
  auto limits = stream_limits(AgentEngine::Codex, lines[1], 0);
  ASSERT_TRUE(limits);
  ASSERT_EQ(limits->windows.size(), 2u);
  EXPECT_EQ(limits->windows[0].used_percent, 25.0);
  EXPECT_EQ(limits->windows[1].used_percent, 61.0);
  EXPECT_EQ(limits->plan, "plus");
  // An engine without a marker is turned away before the line is searched, even when the line
  // would be good for Codex.
  EXPECT_FALSE(stream_limits(AgentEngine::Gemini, lines[1], 0));
  // The marker matches and the line parses, but there is no `params` to read.
  EXPECT_FALSE(stream_limits(AgentEngine::Codex, R"({"method":"account/rateLimits/updated"})", 0));
}

// A hub whose Codex account registry is real and whose app-server is the
// fake one on a temporary search path.
class ChatMeter : public ::testing::Test {
 protected:
  // The hub is built last, from the accounts, the clock and the task set the other members hold.
  // Its backend source captures the fixture and reads `backend_` when called.
  void SetUp() override {
    // Account keys are built from these paths, so symbolic links in the temporary folder's path
    // are resolved once, before any path is used or compared.
    data_ = fs::canonical(dir_.path());
    // The home has to be there for a pull to start; `AHomeNotThereYetIsNoAttempt` takes it away to
    // show this.
    fs::create_directories(data_ / "codex");
    fs::create_directories(data_ / "claude");
    backend_ = testing::fake_codex_backend(data_, control_, reaper_.handle(), blocking_);
    codex_accounts_ = std::make_shared<provider_accounts::CodexAccounts>(data_, blocking_);
    hub_ =
        UsageMeterHub::create({.executor = io_.get_executor(),
                               .clock = clock_,
                               .blocking = blocking_,
                               .persistence = std::nullopt,
                               .claude_home = data_ / "claude",
                               .codex_home = data_ / "codex",
                               .codex_pull = {.accounts = codex_accounts_,
                                              .backend = [this] { return backend_; },
                                              .clock = clock_,
                                              .ends = ends_},
                               .claude_accounts = std::make_shared<provider_accounts::ClaudeAccounts>(data_, blocking_),
                               .display = nullptr});
  }
  // The hub stops first, so that it starts nothing new; then the loop runs on until the task set
  // is empty. Leaving earlier would destroy members that running tasks may still use.
  void TearDown() override {
    vz::testing::run_to_completion(io_, hub_->stop());
    vz::testing::pump_until(io_, [&] { return ends_->running() == 0; });
  }
  // The thread id is new at each call, so the answer rests on the accounts and homes, not on a
  // thread seen before.
  UsageSubject subject(AgentEngine agent) {
    auto found = vz::testing::run_to_completion(io_, hub_->thread_subject(agent, true, core::Uuid::v4()));
    EXPECT_TRUE(found);
    return *found;
  }
  // Without `via_thread`, a registered pane has to show the account; otherwise the refresh is
  // answered with false. An error means a pull was tried and failed, false that no new reading was
  // taken.
  std::expected<bool, UsageMeterUnavailable> refresh(const domain::UsageAccountKey& key, PullReason reason,
                                                     bool via_thread = false) {
    return vz::testing::run_to_completion(io_, hub_->refresh_viewed(key, reason, via_thread));
  }
  using Refreshed = std::expected<bool, UsageMeterUnavailable>;
  // A refresh via a thread, started on the loop and not waited for.
  std::shared_ptr<std::optional<Refreshed>> start_refresh(const domain::UsageAccountKey& key, PullReason reason) {
    // Shared with the completion handler, which may run after this method has returned. The
    // optional is empty for as long as the refresh is under way.
    auto result = std::make_shared<std::optional<Refreshed>>();
    boost::asio::co_spawn(io_, hub_->refresh_viewed(key, reason, true),
                          [result](std::exception_ptr, Refreshed refreshed) { *result = refreshed; });
    return result;
  }
  // Counted from the starts the fake program recorded itself, so it shows real processes and not
  // what the hub believes it did.
  std::size_t pulls() const { return provider_accounts::testing::control_calls(control_).size(); }
  // A wrong count is reported without ending the test, so the empty case returns a blank reading
  // instead of indexing into nothing.
  domain::UsageReading only_reading() {
    auto readings = hub_->snapshot().readings;
    EXPECT_EQ(readings.size(), 1u);
    return readings.empty() ? domain::UsageReading{} : readings[0];
  }
  // Moves the manual clock, then gives the loop twenty rounds of ready work without blocking. A
  // stopped io context would run nothing until restarted, hence the check in each round.
  void later(std::chrono::milliseconds by) {
    clock_->advance(by);
    for (int i = 0; i < 20; ++i) {
      if (io_.stopped()) io_.restart();
      io_.poll();
    }
  }

  // The order of these members counts: they are destroyed from last to first, so the hub goes
  // before the accounts, the pool and the loop it was given, and the temporary folder goes last.
  vz::testing::TempDir dir_;
  fs::path data_;
  fs::path control_ = dir_ / "control";
  boost::asio::io_context io_;
  core::BlockingPool blocking_{2};
  // Real time for the reaper, which deals with real child processes, while the hub runs on the
  // manual clock below. It stands before the reaper because the reaper is constructed from it.
  core::SystemClock system_clock_;
  pty::ChildReaper reaper_{system_clock_};
  // The start lies 18,400 seconds, a little over five hours, before the Claude Code event's
  // five-hour reset, so the few minutes these tests pass do not carry them beyond it.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'760'000'000'000);
  std::shared_ptr<core::TaskSet> ends_ = std::make_shared<core::TaskSet>(io_.get_executor());
  std::shared_ptr<NativeProviderProcessBackend> backend_;
  std::shared_ptr<provider_accounts::CodexAccounts> codex_accounts_;
  std::shared_ptr<UsageMeterHub> hub_;
};

TEST_F(ChatMeter, ThreadsWithoutASelectedAccountUseTheDefaultHome) {
  const UsageSubject codex = subject(AgentEngine::Codex);
  EXPECT_EQ(codex.account, codex::external_key(data_ / "codex"));
  EXPECT_FALSE(codex.account_label);
  // The label is written out as null; the key itself is still expected in the object.
  EXPECT_EQ(codex.to_json().at("accountLabel"), core::Json());
  EXPECT_EQ(subject(AgentEngine::ClaudeCode).account, claude::external_key(data_ / "claude"));
  const UsageSubject gemini = subject(AgentEngine::Gemini);
  // Gemini still gets a subject, but without an account, so there is nothing to meter.
  EXPECT_FALSE(gemini.account);
}

// An event brings no percentage, so the hub fills it from the held reading if the reset time is
// the same and the percentage is not too old. The steps check the three outcomes in turn: kept
// after 5 minutes, dropped after 11, dropped for another reset time.
TEST_F(ChatMeter, AClaudeEventKeepsTheHeldPercentageOfTheSameWindowForTenMinutes) {
  const UsageSubject claude = subject(AgentEngine::ClaudeCode);
  const std::string five_hour = fixture_lines("claude_stream_rate_limits.jsonl")[1];
  // A status line said 42 % for that window, and 12 % for the week.
  const core::Uuid pane = core::Uuid::v4();
  // Status lines come in through a pane, chat events through a subject. With no account given for
  // the pane, both end up on the same external account.
  hub_->register_pane(pane, AgentEngine::ClaudeCode, std::nullopt, std::nullopt);
  hub_->status_line(pane, R"({"rate_limits":{"five_hour":{"used_percentage":42,"resets_at":1760018400},)"
                          R"("seven_day":{"used_percentage":12,"resets_at":1760400000}}})");
  // The moment the percentages were stated, against which the later observed times are compared.
  const std::int64_t stated = clock_->now_unix_ms();
  later(5min);
  hub_->ingest_stream_frame(claude, five_hour);
  auto reading = only_reading();
  ASSERT_EQ(reading.limits.windows.size(), 2u);
  EXPECT_EQ(reading.limits.windows[0].used_percent, 42.0);
  EXPECT_EQ(reading.limits.windows[1].kind, UsageWindowKind::Weekly);
  // Still the time of the status line, not of the event: the 42 % is five minutes old and must not
  // look fresh.
  EXPECT_EQ(reading.observed_at, stated);
  EXPECT_EQ(reading.source, domain::UsageSource::Stream);
  later(6min);
  // Eleven minutes after: the percentage goes, the weekly one still holds one.
  hub_->ingest_stream_frame(claude, five_hour);
  reading = only_reading();
  EXPECT_FALSE(reading.limits.windows[0].used_percent);
  // The event names the five-hour window alone, so the weekly one stays in the reading untouched.
  EXPECT_EQ(reading.limits.windows[1].used_percent, 12.0);
  // The weekly 12 % is the oldest figure still held, and it keeps the observed time back.
  EXPECT_EQ(reading.observed_at, stated);
  // Another reset time: lost as well.
  hub_->status_line(pane, R"({"rate_limits":{"five_hour":{"used_percentage":42,"resets_at":1760018400}}})");
  // Resets 11,600 seconds after the held window does, so it is a different window and the 42 %
  // just stated says nothing about it, however fresh it is.
  hub_->ingest_stream_frame(claude, R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed",)"
                                    R"("resetsAt":1760030000,"rateLimitType":"five_hour"}})");
  reading = only_reading();
  EXPECT_FALSE(reading.limits.windows[0].used_percent);
  EXPECT_EQ(reading.observed_at, clock_->now_unix_ms());
}

TEST_F(ChatMeter, ACodexNotificationReplacesTheRecordWhole) {
  const UsageSubject codex = subject(AgentEngine::Codex);
  const core::Uuid pane = core::Uuid::v4();
  hub_->register_pane(pane, AgentEngine::Codex, std::nullopt, std::nullopt);
  domain::ProviderReading newer;
  domain::UsageLimits limits;
  limits.plan = "pro";
  // Three windows and another plan, against two windows and "plus" in the notification: a merge of
  // the two would show in the count.
  limits.windows.resize(3);
  newer.limits = domain::LimitEvidence{limits};
  newer.observed_at = clock_->now_unix_ms();
  hub_->apply(newer, pane, domain::UsageSource::Rollout);
  // Makes the notification the later of the two.
  later(1s);
  hub_->ingest_stream_frame(codex, fixture_lines("codex_rate_limits_updated.jsonl")[1]);
  auto reading = only_reading();
  EXPECT_EQ(reading.limits.windows.size(), 2u);
  EXPECT_EQ(reading.limits.plan, "plus");
}

// A refresh must pass two conditions: something has to show the account, and the last attempt has
// to be a minute back.
TEST_F(ChatMeter, PopoverRefreshesPullAtMostOnceAMinute) {
  const auto key = codex::external_key(data_ / "codex");
  EXPECT_EQ(refresh(key, PullReason::Popover), false) << "no pane shows it, no thread";
  EXPECT_EQ(pulls(), 0u);
  EXPECT_EQ(refresh(key, PullReason::Popover, true), true);
  EXPECT_EQ(only_reading().source, domain::UsageSource::AppServer);
  // The 12 % is the fake app-server's own answer when the test gives it no other.
  EXPECT_EQ(only_reading().limits.windows.at(0).used_percent, 12.0);
  later(10s);
  EXPECT_EQ(refresh(key, PullReason::Popover, true), false);
  EXPECT_EQ(pulls(), 1u);
  // Answered with false even though a thread shows the account and no earlier attempt stands in
  // the way.
  EXPECT_EQ(refresh(claude::external_key(data_ / "claude"), PullReason::Popover, true), false) << "Claude does not pull";
}

// Focus and interval refreshes go by the age of what is known, five minutes here, and a live
// update counts as knowledge just as a pull does.
TEST_F(ChatMeter, FocusAndIntervalWaitForAnOldEnoughReading) {
  const auto key = codex::external_key(data_ / "codex");
  const core::Uuid pane = core::Uuid::v4();
  // The pane makes the account a viewed one, so the refreshes below need no thread.
  hub_->register_pane(pane, AgentEngine::Codex, std::nullopt, std::nullopt);
  hub_->ingest_stream_frame(subject(AgentEngine::Codex), fixture_lines("codex_rate_limits_updated.jsonl")[1]);
  later(4min);
  EXPECT_EQ(refresh(key, PullReason::Focus), false);
  EXPECT_EQ(refresh(key, PullReason::Interval), false);
  // Together 5 minutes and 1 millisecond since the notification, just over the limit.
  later(1min + 1ms);
  EXPECT_EQ(refresh(key, PullReason::Focus), true);
  EXPECT_EQ(pulls(), 1u);
}

// A failed attempt leaves no reading whose age could hold the next one back, so the attempt itself
// does for a minute. The timeline is: failure at 0 s, popover failure at 30 s, refusal at 89 s,
// success at 90 s.
TEST_F(ChatMeter, AFailedPullIsRetriedOnlyAfterAMinuteUnlessTheUserAsks) {
  const auto key = codex::external_key(data_ / "codex");
  // Takes the place of the fake's own answer to this request, until it is written again.
  dir_.write("control/reply-account_rateLimits_read", R"({"id":$ID,"error":{"code":-1,"message":"down"}})");
  EXPECT_EQ(refresh(key, PullReason::Focus, true), std::unexpected(UsageMeterUnavailable{}));
  EXPECT_TRUE(hub_->snapshot().readings.empty());
  later(30s);
  // False and not an error: nothing was tried, so nothing failed.
  EXPECT_EQ(refresh(key, PullReason::Focus, true), false);
  EXPECT_EQ(refresh(key, PullReason::Interval, true), false);
  EXPECT_EQ(pulls(), 1u);
  EXPECT_EQ(refresh(key, PullReason::Popover, true), std::unexpected(UsageMeterUnavailable{}))
      << "the popover's own ask is not held back";
  EXPECT_EQ(pulls(), 2u);
  dir_.write("control/reply-account_rateLimits_read", R"({"id":$ID,"result":{"rateLimits":{}}})");
  // 89 seconds after the first failure but 59 after the popover's, so the refusal below shows that
  // the latest attempt sets the minute.
  later(59s);
  EXPECT_EQ(refresh(key, PullReason::Focus, true), false) << "a minute from the popover's attempt";
  // Exactly 60 seconds are enough; the limit is not exceeded by anything.
  later(1s);
  EXPECT_EQ(refresh(key, PullReason::Focus, true), true) << "no usable window: no plan limits";
  // Empty `rateLimits` is a valid answer and is stored as a state of its own, unlike the error
  // before it, which stored nothing.
  EXPECT_EQ(only_reading().state, domain::UsageState::NoPlanLimits);
  EXPECT_EQ(pulls(), 3u);
  dir_.write("control/reply-account_rateLimits_read", R"({"id":$ID,"result":{"other":1}})");
  later(2min);
  EXPECT_EQ(refresh(key, PullReason::Popover, true), false) << "an answer without rateLimits";
  // An answer that cannot be read leaves the earlier reading as it was.
  EXPECT_EQ(only_reading().state, domain::UsageState::NoPlanLimits);
}

TEST_F(ChatMeter, AHomeNotThereYetIsNoAttempt) {
  const auto key = codex::external_key(data_ / "codex");
  // `remove` takes away an empty folder but not a filled one, so this works because nothing has
  // been put into the home.
  fs::remove(data_ / "codex");
  EXPECT_EQ(refresh(key, PullReason::Focus, true), false);
  EXPECT_EQ(pulls(), 0u) << "no app-server for a home that is not there";
  // Codex's first run makes it: the next refresh pulls at once.
  fs::create_directories(data_ / "codex");
  // One second is far below the minute between attempts, so the pull below succeeds only if the
  // refresh without a home was not counted as one.
  later(1s);
  EXPECT_EQ(refresh(key, PullReason::Focus, true), true);
  EXPECT_EQ(pulls(), 1u);
  EXPECT_EQ(only_reading().limits.windows.at(0).used_percent, 12.0);
}

// Two separate things hold a refresh back, the time of the last attempt and a pull still running.
// The clock is moved past the first to show the second alone.
TEST_F(ChatMeter, RefreshesWhileAPullRunsStartNoOther) {
  const auto key = codex::external_key(data_ / "codex");
  dir_.write("control/reply-account_rateLimits_read",
             "SLEEP 3\n{\"id\":$ID,\"result\":{\"rateLimits\":{\"primary\":{\"usedPercent\":30}}}}");
  auto first = start_refresh(key, PullReason::Popover);
  // Waits for the fake to record its start, so the pull is known to be running before the next
  // refresh is tried.
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return pulls() == 1; }));
  EXPECT_EQ(refresh(key, PullReason::Popover, true), false) << "attempted just now";
  // A minute on, the attempt no longer holds a refresh back; the pull still
  // running does.
  clock_->set_unix_ms(clock_->now_unix_ms() + kPullSpacingMs + 1);
  EXPECT_EQ(refresh(key, PullReason::Focus, true), false);
  // Guards the test itself: had the slow answer already arrived, the refusal above would not prove
  // that a running pull blocks another.
  EXPECT_FALSE(first->has_value()) << "the first pull ended too soon to show anything";
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return first->has_value(); }));
  // The first star reaches through the shared pointer, the second into the optional.
  EXPECT_EQ(**first, true);
  EXPECT_EQ(pulls(), 1u);
  EXPECT_EQ(only_reading().limits.windows.at(0).used_percent, 30.0);
  // Its end frees the account for the next one.
  dir_.write("control/reply-account_rateLimits_read", R"({"id":$ID,"result":{"rateLimits":{"primary":{"usedPercent":31}}}})");
  // Past the minute once more, so that the first pull's end is what is tested and not the spacing.
  clock_->set_unix_ms(clock_->now_unix_ms() + kPullSpacingMs + 1);
  EXPECT_EQ(refresh(key, PullReason::Popover, true), true);
  EXPECT_EQ(pulls(), 2u);
  EXPECT_EQ(only_reading().limits.windows.at(0).used_percent, 31.0);
}

// A reading has two ages: when its limits were observed, and when the hub took it in. This one is
// already old by the first and new by the second, and the interval refresh must follow the second.
TEST_F(ChatMeter, IntervalWaitsForTheLiveUpdatesToGoQuietNotForTheirObservedTime) {
  const auto key = codex::external_key(data_ / "codex");
  const core::Uuid pane = core::Uuid::v4();
  ASSERT_TRUE(hub_->register_pane(pane, AgentEngine::Codex, std::nullopt, std::nullopt));
  // A session log read now whose limits were written six minutes ago.
  domain::ProviderReading logged;
  domain::UsageLimits limits;
  limits.windows.resize(1);
  limits.windows[0].used_percent = 50.0;
  logged.limits = domain::LimitEvidence{limits};
  // 360,000 ms back, already more than the five minutes an interval refresh waits for, so judging
  // by this time would pull at once.
  logged.observed_at = clock_->now_unix_ms() - 6 * 60'000;
  hub_->apply(logged, pane, domain::UsageSource::Rollout);
  ASSERT_EQ(only_reading().observed_at, *logged.observed_at);
  EXPECT_EQ(refresh(key, PullReason::Interval), false);
  later(4min + 59s);
  EXPECT_EQ(refresh(key, PullReason::Interval), false);
  EXPECT_EQ(pulls(), 0u);
  // 5 minutes and 1 second after the reading was applied, the account has been quiet for long
  // enough.
  later(2s);
  EXPECT_EQ(refresh(key, PullReason::Interval), true);
  EXPECT_EQ(pulls(), 1u);
  EXPECT_EQ(only_reading().source, domain::UsageSource::AppServer);
}

// Two connected accounts, one the default and one bound to an Agent's scope. The subject must
// follow the scope, or a chat's usage would be credited to the wrong account.
TEST_F(ChatMeter, AChatsSubjectIsTheAccountItsLaunchScopeChooses) {
  const core::Uuid agent = core::Uuid::v4();
  // The registry is changed through `on_store`, and the first step that fails ends the function
  // with its error, which the assertion below then reports.
  auto made = vz::testing::run_to_completion(
      io_, codex_accounts_->on_store<std::pair<core::Uuid, core::Uuid>>(
               [agent](provider_accounts::RegistryStore& store)
                   -> std::expected<std::pair<core::Uuid, core::Uuid>, provider_accounts::AccountError> {
                 std::vector<core::Uuid> ids;
                 for (std::string_view email : {"ann@example.com", "bo@example.com"}) {
                   auto account = store.begin_login(std::nullopt);
                   if (!account) return std::unexpected(account.error());
                   // Each account goes through login, home and connection in this order before it
                   // is chosen for anything.
                   if (auto home = store.home(account->id, true); !home) return std::unexpected(home.error());
                   if (auto done = store.connected(account->id, email, "plus"); !done) {
                     return std::unexpected(done.error());
                   }
                   ids.push_back(account->id);
                 }
                 if (auto chosen = store.set_default(ids[0]); !chosen) return std::unexpected(chosen.error());
                 // Ties the second account to this Agent's scope. The same "agent:" string is
                 // passed as the launch scope below, and the two have to match exactly.
                 auto scoped = store.import_legacy_policy("agent:" + agent.to_string(), ids[1]);
                 if (!scoped) return std::unexpected(scoped.error());
                 return std::pair{ids[0], ids[1]};
               }));
  ASSERT_TRUE(made);
  const auto subject_of = [&](std::vector<std::string> scope) {
    auto found = vz::testing::run_to_completion(
        io_, hub_->thread_subject(AgentEngine::Codex, true, core::Uuid::v4(), std::move(scope)));
    EXPECT_TRUE(found);
    return found ? found->account : std::nullopt;
  };
  // Without a scope the default account is taken, which also shows that the Agent's choice does
  // not leak to other chats.
  EXPECT_EQ(subject_of({}), domain::UsageAccountKey::managed(AgentEngine::Codex, made->first));
  EXPECT_EQ(subject_of({"agent:" + agent.to_string()}),
            domain::UsageAccountKey::managed(AgentEngine::Codex, made->second))
      << "an Agent's chat is metered on the account its launches choose";
}

// Follows one managed account from login to a finished pull and compares the home the app-server
// was started in with the one the registry holds.
TEST_F(ChatMeter, AConnectedManagedAccountIsPulledInItsOwnHome) {
  auto made = vz::testing::run_to_completion(
      io_, codex_accounts_->on_store<provider_accounts::Account>(
               [](provider_accounts::RegistryStore& store)
                   -> std::expected<provider_accounts::Account, provider_accounts::AccountError> {
                 auto account = store.begin_login(std::nullopt);
                 if (!account) return account;
                 if (auto home = store.home(account->id, true); !home) return std::unexpected(home.error());
                 if (auto done = store.connected(account->id, "ann@example.com", "plus"); !done) {
                   return std::unexpected(done.error());
                 }
                 if (auto chosen = store.set_default(account->id); !chosen) return std::unexpected(chosen.error());
                 return account;
               }));
  ASSERT_TRUE(made);
  const UsageSubject codex = subject(AgentEngine::Codex);
  const auto key = domain::UsageAccountKey::managed(AgentEngine::Codex, made->id);
  ASSERT_EQ(codex.account, key);
  // A managed account brings its registry name as the label, where the external default home has
  // none.
  EXPECT_EQ(codex.account_label, made->name);
  EXPECT_EQ(refresh(key, PullReason::Popover, true), true);
  const auto calls = provider_accounts::testing::control_calls(control_);
  ASSERT_EQ(calls.size(), 1u);
  // The expected path is asked from the registry instead of being built by hand, so the test does
  // not depend on how the folders are laid out.
  auto home = vz::testing::run_to_completion(
      io_, codex_accounts_->on_store<fs::path>([id = made->id](provider_accounts::RegistryStore& store)
                                                   -> std::expected<fs::path, provider_accounts::AccountError> {
        auto connected = store.connected_home(id);
        if (!connected) return std::unexpected(connected.error());
        return connected->path();
      }));
  ASSERT_TRUE(home);
  // Recorded by the fake process itself. With the default `codex` folder here, the numbers would
  // belong to another account although the key looked right.
  EXPECT_EQ(calls[0]["home"], home->string());
  const domain::UsageReading reading = only_reading();
  EXPECT_EQ(reading.account, key);
  EXPECT_EQ(reading.source, domain::UsageSource::AppServer);
  EXPECT_EQ(reading.limits.windows.at(0).used_percent, 12.0);
}

}  // namespace
}  // namespace vz::agents::meter
