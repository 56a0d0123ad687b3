/*
 * Runs the presence service against a scripted Discord, a manual clock and the settings store of
 * the base fixture. Tests queue outcomes in FakeDiscord, which hands them to connects and
 * publishes in order and counts attempts, open connections and accepted activities. Operations
 * that nothing holds up go through `run`; those that must overlap are begun with `start`, pumped
 * until they reach a known point and released by moving the clock with `pass`. Further tests cover
 * sign-out and quit through the module, the view's JSON and the texts of an activity.
 */
#include "notifications/presence_service.hpp"

#include <deque>

#include <boost/asio/co_spawn.hpp>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "libs/core/json/described.hpp"
#include "notifications/presence_module.hpp"
#include "persistence/settings_store_test_fixture.hpp"
#include "platform/notifications/discord_ipc.hpp"
#include "tests/support/error_of.hpp"

namespace vz::notifications {
namespace {

using platform::PresenceConnectError;
using platform::PresenceResult;
using vz::testing::error_of;

// The fake connect ignores the id, so what counts for these tests is whether there is one.
constexpr std::string_view kApplicationId = "123456789012345678";
// Comes back as the button's address in the JSON that the last test expects, so the two must
// change together.
constexpr std::string_view kSite = "https://velmorazenth.com";
constexpr std::string_view kOwner = "user-1";

// What the fake Discord does next: answer, refuse, fail, or never answer.
enum class Outcome { Accept, Rejected, Unavailable, Hang };

// Discord as the service sees it through the backend contract; a hung
// step waits on the manual clock for a day.
struct FakeDiscord {
  // The clock the service runs on too, so a hung step and the limit that cuts it off share one
  // time. SetUp sets it; a Hang before that would have no clock to wait on.
  std::shared_ptr<core::ManualClock> clock;
  // Used up from the front; an empty queue means Accept, so a test scripts only up to its last
  // failure.
  std::deque<Outcome> connects;
  std::deque<Outcome> publishes;
  // Counts attempts, with refused and hung ones among them.
  int connect_calls = 0;
  // Kept by the constructor and destructor of FakeConnection, so it falls only when the last
  // holder lets a connection go, not when the service merely stops using it.
  int open_connections = 0;
  std::vector<core::Json> published;

  // Takes the outcome off the queue before any wait, so a hang that gets cut off is spent and the
  // next step goes on to the next outcome. The queue is held by reference and has to be a member
  // of the FakeDiscord, not a temporary.
  boost::asio::awaitable<PresenceResult<void>> step(std::deque<Outcome>& outcomes) {
    const Outcome outcome = outcomes.empty() ? Outcome::Accept : outcomes.front();
    if (!outcomes.empty()) outcomes.pop_front();
    switch (outcome) {
      case Outcome::Accept:
        co_return PresenceResult<void>{};
      case Outcome::Rejected:
        co_return std::unexpected(PresenceConnectError::Rejected);
      case Outcome::Unavailable:
        co_return std::unexpected(PresenceConnectError::Unavailable);
      case Outcome::Hang:
        // Far longer than the two-second step limit, so it is the limit that ends the step.
        co_await clock->sleep_for(std::chrono::hours(24));
        co_return std::unexpected(PresenceConnectError::Unavailable);
    }
    co_return PresenceResult<void>{};
  }
};

// Writes to the FakeDiscord even in its destructor, so that object has to outlive each connection
// made from it.
class FakeConnection final : public platform::PresenceConnection {
 public:
  explicit FakeConnection(FakeDiscord& discord) : discord_(discord) { ++discord_.open_connections; }
  ~FakeConnection() override { --discord_.open_connections; }
  boost::asio::awaitable<PresenceResult<void>> publish(core::Json activity) override {
    auto stepping = discord_.step(discord_.publishes);
    auto outcome = co_await std::move(stepping);
    // A failed or hung publish leaves no entry, so the size of the list is the number of
    // activities that Discord accepted.
    if (outcome) discord_.published.push_back(std::move(activity));
    co_return outcome;
  }

 private:
  FakeDiscord& discord_;
};

class FakeBackend final : public platform::PresenceBackend {
 public:
  explicit FakeBackend(FakeDiscord& discord) : discord_(discord) {}
  boost::asio::awaitable<PresenceResult<std::unique_ptr<platform::PresenceConnection>>> connect(
      std::string) override {
    ++discord_.connect_calls;
    auto stepping = discord_.step(discord_.connects);
    auto outcome = co_await std::move(stepping);
    // Returns before a connection exists, so a failed connect never shows in open_connections.
    if (!outcome) co_return std::unexpected(outcome.error());
    co_return std::make_unique<FakeConnection>(discord_);
  }

 private:
  FakeDiscord& discord_;
};

PresenceContext agents_at_work(std::uint16_t agents = 1) {
  return PresenceContext{.name = std::nullopt, .running_agents = agents, .open_terminals = 0,
                         .mode = domain::WorkMode::Agent};
}

class PresenceServiceTest : public persistence::testing::SettingsStoreTest {
 protected:
  void SetUp() override {
    SettingsStoreTest::SetUp();
    discord_.clock = clock_;
  }

  // Builds the service on the first call and returns the same one later, whatever the argument. A
  // test that wants no application id must therefore pass std::nullopt in its very first call. The
  // name hides the base fixture's service(), which is why the settings store is asked for by its
  // qualified name.
  PresenceService& service(std::optional<std::string_view> application_id = kApplicationId) {
    if (!presence_) {
      presence_ = std::make_unique<PresenceService>(PresenceService::Options{
          .application_id = application_id ? std::optional<std::string>(*application_id) : std::nullopt,
          .product_url = std::string(kSite),
          .persistence = SettingsStoreTest::service(),
          .backend = std::make_shared<FakeBackend>(discord_),
          .clock = clock_,
          .executor = io_.get_executor()});
    }
    return *presence_;
  }

  std::expected<PresenceView, domain::AppError> status(std::string owner = std::string(kOwner)) {
    return run(service().status(std::move(owner)));
  }
  std::expected<PresenceView, domain::AppError> set_level(PresenceLevel level,
                                                          std::string owner = std::string(kOwner)) {
    return run(service().set_level(std::move(owner), level));
  }
  std::expected<PresenceView, domain::AppError> sync(std::optional<PresenceContext> context = agents_at_work()) {
    return run(service().sync(std::string(kOwner), std::move(context)));
  }
  // Reads the view without a check, so it fits only where the status succeeds.
  PresenceStatus status_now() { return status()->status; }

  // Runs `operation` on the loop; its answer once it has one.
  template <typename T>
  std::shared_ptr<std::optional<T>> start(boost::asio::awaitable<T> operation) {
    // Shared with the completion handler, so the slot outlives a test that returns early from a
    // failed ASSERT. It stays empty until the operation ends. For a sync, `(**answer)->status`
    // goes through the pointer, then the optional, then the expected.
    auto answer = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io_, std::move(operation), [answer](std::exception_ptr, T value) { *answer = std::move(value); });
    return answer;
  }
  std::shared_ptr<std::optional<bool>> start(boost::asio::awaitable<void> operation) {
    auto answer = std::make_shared<std::optional<bool>>();
    // An operation without a value answers true when it ended normally and false when it threw;
    // has_value() tells only that it ended.
    boost::asio::co_spawn(io_, std::move(operation), [answer](std::exception_ptr failure) { *answer = !failure; });
    return answer;
  }

  // Lets the clock's due waits and what they start run.
  void pass(std::chrono::steady_clock::duration time) {
    // The clock goes first so that the due waits are ready to run. An io_context that ran out of
    // work stays stopped and poll would return at once, hence the restart. Since poll does not
    // block, tests follow with pump_until when an operation may need more turns.
    clock_->advance(time);
    io_.restart();
    io_.poll();
  }

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  // Declared before `presence_` and so destroyed after it: a connection the service still holds
  // counts itself down here as it goes.
  FakeDiscord discord_;
  std::unique_ptr<PresenceService> presence_;
};

TEST_F(PresenceServiceTest, ABuildWithoutAnApplicationIdNeverConnects) {
  service(std::nullopt);
  const auto shown = status();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, PresenceStatus::ConfigurationRequired);
  EXPECT_FALSE(shown->configured);
  // Refused before the store is touched, which the empty rows below confirm.
  EXPECT_FALSE(set_level(PresenceLevel::Detailed));
  EXPECT_EQ(rows(), "") << "nothing stored";
  // Off is accepted without an id, so that a user can always turn the presence off.
  ASSERT_TRUE(set_level(PresenceLevel::Off));
  EXPECT_EQ(status_now(), PresenceStatus::ConfigurationRequired);
  // Written straight to the store because set_level would refuse it here. Even a stored level that
  // asks for Discord must not lead to a connect.
  put(*persistence::presence::owner_key(kOwner), 1, R"({"schemaVersion":1,"level":"general"})");
  EXPECT_EQ(sync()->status, PresenceStatus::ConfigurationRequired);
  EXPECT_EQ(sync(std::nullopt)->status, PresenceStatus::ConfigurationRequired);
  EXPECT_EQ(discord_.connect_calls, 0);
}

TEST_F(PresenceServiceTest, OwnersOutsideOneTo512BytesAreRefused) {
  // One below and one above the limits; the 512 bytes further down are the longest owner accepted.
  for (const std::string& owner : {std::string(), std::string(513, 'u')}) {
    EXPECT_EQ(error_of(status(owner)).sentence(), "Invalid presence owner.");
    EXPECT_EQ(error_of(set_level(PresenceLevel::General, owner)).sentence(), "Invalid presence owner.");
  }
  EXPECT_TRUE(status(std::string(512, 'u')));
}

TEST_F(PresenceServiceTest, AnUnreadablePreferenceNeedsRecoveryAndPublishesNothing) {
  put(*persistence::presence::owner_key(kOwner), 2, R"({"schemaVersion":2,"level":"detailed"})");
  const auto shown = status();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, PresenceStatus::RecoveryRequired);
  EXPECT_TRUE(shown->read_only);
  // The row says "detailed", but a level from a preference that cannot be read is not shown or
  // used.
  EXPECT_EQ(shown->level, PresenceLevel::Off);
  EXPECT_EQ(sync()->status, PresenceStatus::RecoveryRequired);
  EXPECT_EQ(discord_.connect_calls, 0);
  // The save fails as well, and set_level hands its error on without feeding the rules.
  EXPECT_EQ(error_of(set_level(PresenceLevel::General)).kind(), domain::AppErrorKind::UnsupportedSchema);
}

TEST_F(PresenceServiceTest, StatusFollowsWhatDiscordAnswers) {
  EXPECT_EQ(status_now(), PresenceStatus::Off) << "a new owner: nothing stored";
  ASSERT_EQ(set_level(PresenceLevel::General)->status, PresenceStatus::WaitingForDiscord);

  discord_.connects = {Outcome::Rejected};
  EXPECT_EQ(sync()->status, PresenceStatus::Rejected);
  EXPECT_EQ(status_now(), PresenceStatus::Rejected) << "kept while there is no connection";

  // The queue is empty again, so this connect is accepted.
  const auto connected = sync();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->status, PresenceStatus::Connected);
  EXPECT_EQ(connected->details, "Working with an agent");
  EXPECT_EQ(connected->state, "1 agent working");
  EXPECT_EQ(status_now(), PresenceStatus::Connected);

  // Past the 15-second throttle. Sooner, the sync would only answer the old view, and the failure
  // scripted for the publish would stay queued for a later one.
  pass(std::chrono::seconds(20));
  discord_.publishes = {Outcome::Unavailable};
  const auto dropped = sync(agents_at_work(2));
  EXPECT_EQ(dropped->status, PresenceStatus::WaitingForDiscord);
  EXPECT_EQ(dropped->details, std::nullopt);
  EXPECT_EQ(discord_.open_connections, 0);

  discord_.connects = {Outcome::Unavailable};
  EXPECT_EQ(sync()->status, PresenceStatus::WaitingForDiscord);
  // The connect is accepted this time and the publish refused, so the connection just opened must
  // be closed again.
  discord_.publishes = {Outcome::Rejected};
  EXPECT_EQ(sync()->status, PresenceStatus::Rejected);
  EXPECT_EQ(discord_.open_connections, 0);
  // Rejected, accepted, unavailable and accepted make four; the sync with two agents reused the
  // open connection.
  EXPECT_EQ(discord_.connect_calls, 4) << "no back-off: every sync without a connection connects";
}

TEST_F(PresenceServiceTest, AConnectOrPublishThatHangsIsCutOffAfterTwoSeconds) {
  ASSERT_TRUE(set_level(PresenceLevel::General));
  // The connect hangs in the first round. In the second it is accepted and the publish hangs, as
  // the first round left no connection behind.
  for (auto* outcomes : {&discord_.connects, &discord_.publishes}) {
    *outcomes = {Outcome::Hang};
    std::optional<std::expected<PresenceView, domain::AppError>> answer;
    boost::asio::co_spawn(io_, service().sync(std::string(kOwner), agents_at_work()),
                          [&answer](std::exception_ptr, std::expected<PresenceView, domain::AppError> view) {
                            answer = std::move(view);
                          });
    // The two waits are the fake's long sleep and the service's step limit. Moving the clock
    // before the limit is set would start its two seconds late. No watchdog adds a wait, since it
    // starts after a successful publish.
    ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return clock_->pending_waits() >= 2; }));
    // One millisecond short of the limit, so the sync must still be open; the next one completes
    // the 2000.
    pass(std::chrono::milliseconds(1999));
    EXPECT_FALSE(answer);
    pass(std::chrono::milliseconds(1));
    ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return answer.has_value(); }));
    EXPECT_EQ((*answer)->status, PresenceStatus::WaitingForDiscord);
    EXPECT_EQ(discord_.open_connections, 0);
  }
}

TEST_F(PresenceServiceTest, AConnectOrPublishOnTheSocketHoldsUpNoOtherOperation) {
  for (auto* outcomes : {&discord_.connects, &discord_.publishes}) {
    // Needed in both rounds, because the clear at the end of the first makes the rules forget the
    // owner and a sync begins with a new load.
    ASSERT_TRUE(set_level(PresenceLevel::General));
    *outcomes = {Outcome::Hang};
    auto hung = start(service().sync(std::string(kOwner), agents_at_work()));
    ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return clock_->pending_waits() >= 2; }));

    // Discord does not answer for two seconds; meanwhile the settings read
    // and change the presence, and sign-out clears it, at once.
    auto shown = start(service().status(std::string(kOwner)));
    ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return shown->has_value(); }));
    // In the publish round the connection is already open, but it does not count as connected
    // before its first publish succeeds.
    EXPECT_EQ((**shown)->status, PresenceStatus::WaitingForDiscord);
    auto changed = start(service().set_level(std::string(kOwner), PresenceLevel::Detailed));
    ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return changed->has_value(); }));
    EXPECT_EQ((**changed)->level, PresenceLevel::Detailed);
    // Shows that the level change did not wait for the step: the sync is still on the socket.
    EXPECT_FALSE(hung->has_value());

    // The step that the new level left behind keeps nothing when it ends.
    pass(std::chrono::seconds(2));
    ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return hung->has_value(); }));
    EXPECT_EQ((**hung)->status, PresenceStatus::WaitingForDiscord);
    EXPECT_EQ((**hung)->details, std::nullopt);
    // In the publish round the new level took the connection from the service, but the hung sync
    // holds its own reference, so the connection closes only once that publish is cut off.
    EXPECT_EQ(discord_.open_connections, 0);
    EXPECT_EQ(sync()->status, PresenceStatus::Connected) << "the next sync publishes at once";
    EXPECT_EQ(discord_.open_connections, 1);

    auto cleared = start(service().clear());
    ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return cleared->has_value(); }));
    EXPECT_EQ(discord_.open_connections, 0);
  }
}

TEST_F(PresenceServiceTest, ASyncWaitsForTheStepOnTheSocket) {
  ASSERT_TRUE(set_level(PresenceLevel::General));
  discord_.publishes = {Outcome::Hang};
  auto first = start(service().sync(std::string(kOwner), agents_at_work(1)));
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return clock_->pending_waits() >= 2; }));
  auto second = start(service().sync(std::string(kOwner), agents_at_work(2)));
  // The second sync has to be waiting before the clock moves. If it came after the cut-off it
  // would find the socket free and the test would prove nothing about waiting.
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return service().waiting_syncs() >= 1; }));
  EXPECT_EQ(discord_.connect_calls, 1) << "one connection at a time";

  // The hung publish is cut off; the waiting sync then connects again.
  pass(std::chrono::seconds(2));
  // The cut-off publish drops the connection and ends the step. That wakes the second sync, which
  // asks the rules again with its own context and is told to connect, hence two connects and "2
  // agents working".
  ASSERT_TRUE(vz::testing::pump_until(io_, [&] { return first->has_value() && second->has_value(); }));
  EXPECT_EQ((**first)->status, PresenceStatus::WaitingForDiscord);
  EXPECT_EQ((**second)->status, PresenceStatus::Connected);
  EXPECT_EQ((**second)->state, "2 agents working");
  EXPECT_EQ(discord_.connect_calls, 2);
  EXPECT_EQ(discord_.open_connections, 1);
}

TEST_F(PresenceServiceTest, PublishesAreThrottled) {
  ASSERT_TRUE(set_level(PresenceLevel::General));
  ASSERT_EQ(sync(agents_at_work(1))->status, PresenceStatus::Connected);
  // The publish was at 0. This test syncs at 5, 20, 40, 60 and 75 seconds, and the gaps stay under
  // the watchdog's 35, so one connection serves throughout.
  pass(std::chrono::seconds(5));
  // The view tells what Discord shows, not what the sync asked for.
  EXPECT_EQ(sync(agents_at_work(3))->state, "1 agent working") << "a second publish within 15 s waits";
  EXPECT_EQ(discord_.published.size(), 1u);

  // The same activity every 20 seconds goes out again 60 seconds after it
  // last did.
  pass(std::chrono::seconds(15));
  // The three agents were not queued: this sync brings back the activity that was last sent, so
  // nothing goes out although the throttle is over.
  ASSERT_EQ(sync(agents_at_work(1))->status, PresenceStatus::Connected);
  EXPECT_EQ(discord_.published.size(), 1u);
  pass(std::chrono::seconds(20));
  sync(agents_at_work(1));
  EXPECT_EQ(discord_.published.size(), 1u);
  pass(std::chrono::seconds(20));
  sync(agents_at_work(1));
  EXPECT_EQ(discord_.published.size(), 2u) << "60 seconds after the last publish";
  pass(std::chrono::seconds(15));
  EXPECT_EQ(sync(agents_at_work(2))->state, "2 agents working") << "a new activity after 15 s";
  EXPECT_EQ(discord_.published.size(), 3u);
}

TEST_F(PresenceServiceTest, TheWatchdogDropsAConnectionNoSyncKept) {
  ASSERT_TRUE(set_level(PresenceLevel::General));
  ASSERT_EQ(sync()->status, PresenceStatus::Connected);
  // Each pass is one watchdog period and wakes one look. At 15 and 30 seconds the last sync is
  // recent enough; at 45 it is beyond the 35 allowed.
  pass(std::chrono::seconds(15));
  pass(std::chrono::seconds(15));
  EXPECT_EQ(discord_.open_connections, 1) << "30 s without a sync";
  pass(std::chrono::seconds(15));
  EXPECT_EQ(discord_.open_connections, 0) << "45 s without a sync";
  EXPECT_EQ(status_now(), PresenceStatus::WaitingForDiscord);
  // The watchdog returns after a drop without sleeping again, and the next connection starts a new
  // one. A wait left here would mean an old watchdog lived on.
  EXPECT_EQ(clock_->pending_waits(), 0u) << "the watchdog ended with the connection";

  // A sync every 15 seconds keeps it.
  ASSERT_EQ(sync()->status, PresenceStatus::Connected);
  for (int i = 0; i < 6; ++i) {
    // The look comes before the sync of the same round, so it finds the last sync 15 seconds old,
    // never older.
    pass(std::chrono::seconds(15));
    sync();
  }
  EXPECT_EQ(discord_.open_connections, 1);
}

TEST_F(PresenceServiceTest, NoActivityOrANewLevelDropsTheConnection) {
  ASSERT_TRUE(set_level(PresenceLevel::Detailed));
  ASSERT_EQ(sync()->status, PresenceStatus::Connected);
  const auto idle = sync(std::nullopt);
  EXPECT_EQ(idle->status, PresenceStatus::Off);
  // Off is only the status here; the chosen level stays, so the next activity connects again
  // without a new set_level.
  EXPECT_EQ(idle->level, PresenceLevel::Detailed);
  EXPECT_EQ(discord_.open_connections, 0);

  ASSERT_EQ(sync()->status, PresenceStatus::Connected);
  ASSERT_EQ(set_level(PresenceLevel::Detailed)->status, PresenceStatus::WaitingForDiscord) << "even unchanged";
  EXPECT_EQ(discord_.open_connections, 0);
  EXPECT_EQ(sync()->status, PresenceStatus::Connected) << "the next sync publishes at once";
  // One for each of the three connected syncs, though the clock never moved: the 15-second
  // throttle does not outlast a dropped connection.
  EXPECT_EQ(discord_.published.size(), 3u);
  EXPECT_EQ(set_level(PresenceLevel::Off)->status, PresenceStatus::Off);
  EXPECT_EQ(discord_.open_connections, 0);
}

TEST_F(PresenceServiceTest, AnotherOwnerOrAClearStartsOver) {
  ASSERT_TRUE(set_level(PresenceLevel::General));
  ASSERT_EQ(sync()->status, PresenceStatus::Connected);
  // Asking for another owner is enough to close the connection, so one user's activity does not
  // stay up under the next. Nothing is stored for this one, hence off.
  EXPECT_EQ(status("user-2")->status, PresenceStatus::Off);
  EXPECT_EQ(discord_.open_connections, 0);
  // The level comes back from the store, but the connection does not; that takes a sync.
  EXPECT_EQ(status()->status, PresenceStatus::WaitingForDiscord);
  ASSERT_EQ(sync()->status, PresenceStatus::Connected);
  run(service().clear());
  EXPECT_EQ(discord_.open_connections, 0);
  EXPECT_EQ(status()->level, PresenceLevel::General) << "the stored level stays";
}

TEST_F(PresenceServiceTest, SignOutAndTheQuitClearThePresence) {
  const pty::InheritedEnvironment inherited;
  const platform::ModuleContext context{.executor = io_.get_executor(),
                                        .clock = clock_,
                                        .blocking = pool_,
                                        .reaper = {},
                                        .native_terminals = nullptr,
                                        .terminal_environment = inherited};
  // The module builds its own service and leaves the fixture's unused. Both kinds would report to
  // the same fake, so open_connections still tells what happened.
  auto module = PresenceModule::build(context, {.persistence = SettingsStoreTest::service(),
                                                .application_id = std::string(kApplicationId),
                                                .product_url = std::string(kSite),
                                                .backend = std::make_shared<FakeBackend>(discord_)});
  // Each round sets the level and connects anew, since the one before ended with a clear.
  for (const bool quitting : {false, true}) {
    ASSERT_TRUE(run(module->presence->set_level(std::string(kOwner), PresenceLevel::General)));
    ASSERT_EQ(run(module->presence->sync(std::string(kOwner), agents_at_work()))->status, PresenceStatus::Connected);
    if (quitting) {
      run(module->quit_stage(platform::QuitStage::ClearPresence, pool_));
    } else {
      run(module->account_stage(platform::AccountStage::InterruptRequests));
      EXPECT_EQ(discord_.open_connections, 1) << "only the stopping of the account's work clears it";
      run(module->account_stage(platform::AccountStage::CancelWork));
    }
    EXPECT_EQ(discord_.open_connections, 0);
  }
}

TEST_F(PresenceServiceTest, TheViewIsWrittenWithTheWindowsNames) {
  ASSERT_TRUE(set_level(PresenceLevel::General));
  const auto shown = sync();
  ASSERT_TRUE(shown);
  // Compared as exact text, which fixes the key names, their order and the enum spellings. A
  // change to the view's description shows up here before it reaches the window.
  EXPECT_EQ(describe(std::type_identity<PresenceView>{}).write(*shown)->dump(),
            R"({"schemaVersion":1,"level":"general","status":"connected","configured":true,"readOnly":false,)"
            R"("details":"Working with an agent","state":"1 agent working"})");
}

TEST(PresenceActivity, DetailsAndStateTexts) {
  std::string wide;
  // Makes 90 bytes in 30 characters, to tell a limit in bytes from one in characters.
  for (int i = 0; i < 30; ++i) wide += "\xe2\x82\xac";  // the euro sign, three bytes
  struct Case {
    const char* name;
    // Filled by position in the rows below: name, running agents, open terminals, mode.
    PresenceContext context;
    PresenceLevel level;
    std::string details;
    std::string state;
  };
  using domain::WorkMode;
  // Running agents win over terminals, so one agent with two terminals reads "1 agent working",
  // and 10001 agents are shown as 10000. A name appears only at the detailed level, with outer
  // spaces trimmed. One with a slash, backslash, colon, control or direction character is left out
  // whole, not cleaned up. Long names are cut: 70 letters to 64, and the euro signs already to 26,
  // which are 78 bytes, so bytes count too and no character is split.
  const Case cases[] = {
      {"one agent", {std::nullopt, 1, 2, WorkMode::Agent}, PresenceLevel::General, "Working with an agent",
       "1 agent working"},
      {"terminals only", {std::nullopt, 0, 2, WorkMode::Code}, PresenceLevel::General, "Building in a workspace",
       "2 terminals open"},
      {"one terminal", {std::nullopt, 0, 1, WorkMode::Chat}, PresenceLevel::Detailed, "In a chat", "1 terminal open"},
      {"idle", {"Lab", 0, 0, WorkMode::Chat}, PresenceLevel::Detailed, "In a chat", "Idle"},
      {"capped", {std::nullopt, 10001, 0, WorkMode::Agent}, PresenceLevel::General, "Working with an agent",
       "10000 agents working"},
      {"general hides the name", {"Scout", 3, 0, WorkMode::Agent}, PresenceLevel::General, "Working with an agent",
       "3 agents working"},
      {"detailed shows it", {"  Scout ", 0, 0, WorkMode::Agent}, PresenceLevel::Detailed, "Working with Scout", "Idle"},
      {"a slash", {"api/server", 0, 0, WorkMode::Code}, PresenceLevel::Detailed, "Building in a workspace", "Idle"},
      {"a colon", {"C:", 0, 0, WorkMode::Code}, PresenceLevel::Detailed, "Building in a workspace", "Idle"},
      {"a backslash", {"a\\b", 0, 0, WorkMode::Code}, PresenceLevel::Detailed, "Building in a workspace", "Idle"},
      {"a control", {"a\tb", 0, 0, WorkMode::Code}, PresenceLevel::Detailed, "Building in a workspace", "Idle"},
      {"an override", {"abc\xe2\x80\xae", 0, 0, WorkMode::Code}, PresenceLevel::Detailed, "Building in a workspace",
       "Idle"},
      {"an isolate", {"\xe2\x81\xa6x", 0, 0, WorkMode::Code}, PresenceLevel::Detailed, "Building in a workspace",
       "Idle"},
      {"blank", {"   ", 0, 0, WorkMode::Code}, PresenceLevel::Detailed, "Building in a workspace", "Idle"},
      {"70 characters", {std::string(70, 'n'), 0, 0, WorkMode::Code}, PresenceLevel::Detailed,
       "Building in " + std::string(64, 'n'), "Idle"},
      {"30 three-byte characters", {wide, 0, 0, WorkMode::Code}, PresenceLevel::Detailed,
       "Building in " + wide.substr(0, 26 * 3), "Idle"},
  };
  for (const Case& c : cases) {
    const core::Json shown = activity(c.context, c.level, 1700000000, kSite);
    EXPECT_EQ(shown["details"], c.details) << c.name;
    EXPECT_EQ(shown["state"], c.state) << c.name;
  }
  // A default context gives the chat texts and "Idle". The keys are sorted before comparing, so
  // the order in which the activity is put together does not matter, and the start time passes
  // through unchanged.
  const core::Json shown = activity({}, PresenceLevel::General, 1700000000, kSite);
  EXPECT_EQ(core::write_sorted_json(shown),
            R"({"assets":{"large_image":"velmora-zenth","large_text":"Velmora"},)"
            R"("buttons":[{"label":"Get Velmora","url":"https://velmorazenth.com"}],"details":"In a chat",)"
            R"("state":"Idle","timestamps":{"start":1700000000},"type":0})");
}

}  // namespace
}  // namespace vz::notifications
