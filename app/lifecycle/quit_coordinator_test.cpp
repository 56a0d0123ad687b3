/*
 * Runs a quit on an event loop stepped by hand and a manual clock, so its time bounds are checked
 * to the millisecond without real waiting. The stages of a run append to one list of calls, from
 * which its order is read, and the completion handler stores the names of the steps that were cut.
 * A run parks after the announcement until the token it announced is acknowledged or the wait runs
 * out. Later tests leave that fixture: the watchdog has a real thread, the confirmations go
 * through a fake app handle, and the lifecycle records are read back from a real database in a
 * temporary folder.
 */
#include "app/lifecycle/quit_coordinator.hpp"

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app_modules.hpp"
#include "app/lifecycle/quit_confirmation.hpp"
#include "app/lifecycle/shell_quit_stages.hpp"
#include "app/state/app_state.hpp"
#include "app/state/quit_guard.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/set_once.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/shell/app_lifecycle.hpp"
#include "tasks/commands/task_execution_commands.hpp"
#include "tasks/execution/task_coordinator_test_fixture.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

using namespace std::chrono_literals;

// Stages that record their calls; a stage that hangs waits until the run
// abandons it.
class RecordingStages final : public QuitStages {
 public:
  void refuse_new_sessions() override { calls.push_back("refuse"); }
  bool announce(const core::Uuid& quit_token, AppExitIntent intent) override {
    calls.push_back("announce " + std::string(name(intent)));
    // Kept so that a test can acknowledge the run that is under way; the next run's announcement
    // overwrites it.
    token = quit_token;
    return announced;
  }
  boost::asio::awaitable<void> record_lifecycle(AppExitIntent) override { return stage("lifecycle"); }
  boost::asio::awaitable<void> prepare_terminals(AppExitIntent) override { return stage("terminals"); }
  boost::asio::awaitable<void> teardown() override { return stage("teardown"); }

  std::vector<std::string> calls;
  core::Uuid token;
  // What `announce` returns; with false the run goes on without waiting for an acknowledgement.
  bool announced = true;
  // Acts on the three awaited stages only, since `refuse_new_sessions` and `announce` return
  // directly.
  bool hang = false;

 private:
  // The name is taken by value because the coroutine starts only when it is awaited, after the
  // calling override has returned; a reference to its temporary string would dangle by then. It is
  // recorded before the wait, so a stage that hangs still shows as the last call.
  boost::asio::awaitable<void> stage(std::string name) {
    calls.push_back(name);
    if (hang) co_await never_.wait();
  }
  // Nothing sets this, so a wait on it ends only when the run gives the stage up.
  core::SetOnce<bool> never_;
};

// A drain of command calls that records itself and ends when its calls are
// released or its deadline passes, whichever is first.
boost::asio::awaitable<bool> recorded_drain(std::vector<std::string>* calls, core::SetOnce<bool>* released,
                                            const core::Clock& clock, core::SteadyTime deadline) {
  // Recorded before the wait, so a test can see that the drain has begun while it is still held.
  calls->push_back("commands");
  auto waiting = core::with_deadline(clock, deadline, released->wait());
  // Empty when the deadline came first. The drain then answers false, and the test expects the run
  // to list "commands" among what was cut.
  const std::optional<bool> finished = co_await std::move(waiting);
  co_return finished.has_value();
}

// A run on one loop that the test steps by hand, with a manual clock.
class QuitRun : public ::testing::Test {
 protected:
  // `timed_out_` has no value until the run ends, which is how the tests tell a finished run from
  // a waiting one; an empty list means that nothing was cut.
  void start(AppExitIntent intent) {
    boost::asio::co_spawn(io_, coordinator_.run(stages_, intent),
                          [this](std::exception_ptr, std::vector<std::string> out) { timed_out_ = std::move(out); });
    settle();
  }
  void settle() {
    // A context that ran out of work stays stopped, and `poll` on a stopped context runs nothing,
    // so each round restarts it first.
    io_.restart();
    // Runs what is ready and returns instead of blocking, which leaves the run parked at its next
    // wait on the manual clock.
    io_.poll();
  }
  void advance(std::chrono::milliseconds by) {
    clock_->advance(by);
    settle();
  }

  // Has to stay above `coordinator_`, whose initialiser reads it.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  QuitCoordinator coordinator_{clock_, {}};
  RecordingStages stages_;
  boost::asio::awaitable<void> record_continuity() {
    stages_.calls.push_back("continuity");
    co_return;
  }

  // Declared after the coordinator and the stages, so it is destroyed before them, and handlers
  // still queued in it go while the objects they refer to exist.
  boost::asio::io_context io_;
  std::optional<std::vector<std::string>> timed_out_;
};

// The clock is not moved in this test, so reaching the end proves that no step sat out its
// deadline.
TEST_F(QuitRun, StagesRunInOrderAndAnAcknowledgedQuitEndsWithoutWaiting) {
  ASSERT_TRUE(coordinator_.claim());
  testing::LogCapture log;
  start(AppExitIntent::EndSessions);
  // The run is parked here: the later stages must not start before the front end has answered.
  EXPECT_EQ(stages_.calls, (std::vector<std::string>{"refuse", "announce endSessions"}));
  EXPECT_FALSE(coordinator_.acknowledge(core::Uuid::v4())) << "a foreign token";
  EXPECT_TRUE(coordinator_.acknowledge(stages_.token));
  settle();
  ASSERT_TRUE(timed_out_.has_value());
  EXPECT_TRUE(timed_out_->empty());
  EXPECT_EQ(stages_.calls,
            (std::vector<std::string>{"refuse", "announce endSessions", "lifecycle", "terminals", "teardown"}));
  // The test does not call `mark_exiting`; the run itself moves the phase.
  EXPECT_EQ(coordinator_.phase(), QuitPhase::Exiting);
  EXPECT_FALSE(coordinator_.acknowledge(stages_.token)) << "after the wait, an acknowledgement changes nothing";
  EXPECT_TRUE(log.contains("event=quit.prepared intent=EndSessions renderer_acknowledged=true"));
}

// The cuts add up to the total: 1500 ms for the acknowledgement, 500 ms for the lifecycle record
// and 1500 ms for the terminals make 3500 ms, which leaves the teardown 1500 ms of the 5000. It is
// still running at 4999 ms and is cut at 5000 ms.
TEST_F(QuitRun, HangingStagesAreCutAtTheirDeadlinesAndTheWholeRunIsBounded) {
  ASSERT_TRUE(coordinator_.claim());
  stages_.hang = true;
  start(AppExitIntent::Detach);
  advance(1500ms);  // no acknowledgement
  EXPECT_EQ(stages_.calls.back(), "lifecycle");
  advance(500ms);
  EXPECT_EQ(stages_.calls.back(), "terminals");
  advance(1500ms);
  EXPECT_EQ(stages_.calls.back(), "teardown");
  advance(1499ms);
  EXPECT_FALSE(timed_out_.has_value()) << "the teardown has what is left of five seconds";
  advance(1ms);
  ASSERT_TRUE(timed_out_.has_value());
  // A missing acknowledgement is listed as "renderer", ahead of the stages that were cut after it.
  EXPECT_EQ(*timed_out_, (std::vector<std::string>{"renderer", "lifecycle", "terminals", "teardown"}));
}

TEST_F(QuitRun, CallsInFlightGetTheirBoundAfterTheAcknowledgementAndBeforeAnythingIsFlushed) {
  core::SetOnce<bool> released;
  coordinator_.set_call_drain([this, &released](const core::Clock& clock, core::SteadyTime deadline) {
    return recorded_drain(&stages_.calls, &released, clock, deadline);
  });
  coordinator_.register_continuity_flush([this] { return record_continuity(); });
  struct Case {
    const char* name;
    bool finish;  // the calls finish inside the bound
    std::vector<std::string> timed_out;
  };
  // The order of the cases matters: both share `released`, which can be set only once, so the case
  // that must hit the bound runs before the one that sets it.
  for (const Case& c : {Case{"cut at the bound", false, {"commands"}}, Case{"finished in time", true, {}}}) {
    SCOPED_TRACE(c.name);
    // The list and the result outlive a run; without clearing them the second case would see the
    // first one's calls and pass for finished at once.
    stages_.calls.clear();
    timed_out_.reset();
    start(AppExitIntent::Detach);
    EXPECT_EQ(stages_.calls, (std::vector<std::string>{"refuse", "announce detach"})) << "not before the front end";
    ASSERT_TRUE(coordinator_.acknowledge(stages_.token));
    settle();
    EXPECT_EQ(stages_.calls.back(), "commands");
    advance(999ms);
    EXPECT_EQ(stages_.calls.back(), "commands") << "the calls have a second";
    if (c.finish) {
      released.set(true);
      settle();
    } else {
      // 999 ms and this one make the full 1000 ms, at which the drain is given up.
      advance(1ms);
    }
    ASSERT_TRUE(timed_out_.has_value());
    EXPECT_EQ(*timed_out_, c.timed_out);
    // Both cases expect the same list: a drain that was cut delays the continuity flush but does
    // not cancel it.
    EXPECT_EQ(stages_.calls, (std::vector<std::string>{"refuse", "announce detach", "commands", "continuity",
                                                       "lifecycle", "terminals", "teardown"}));
  }
}

// The acknowledgement alone takes 6000 ms, more than the five seconds of the whole run. The next
// two stages still get their own 500 ms and 1500 ms, and the teardown gets 250 ms instead of
// nothing, so the run ends at 8250 ms.
TEST_F(QuitRun, TheTeardownGetsAQuarterSecondWhenTheBudgetIsSpent) {
  QuitCoordinator::Options options;
  options.deadlines.acknowledgement = 6000ms;
  // A second coordinator, because the fixture's has the default deadlines. It shares the fixture's
  // clock, so `advance` moves its waits too.
  QuitCoordinator slow(clock_, options);
  stages_.hang = true;
  boost::asio::co_spawn(io_, slow.run(stages_, AppExitIntent::Detach),
                        [this](std::exception_ptr, std::vector<std::string> out) { timed_out_ = std::move(out); });
  settle();
  advance(6000ms);
  advance(500ms);
  advance(1500ms);
  advance(249ms);
  EXPECT_FALSE(timed_out_.has_value());
  advance(1ms);
  ASSERT_TRUE(timed_out_.has_value());
  EXPECT_EQ(timed_out_->back(), "teardown");
}

TEST_F(QuitRun, AFrontEndThatWasNotToldIsNotWaitedFor) {
  stages_.announced = false;
  start(AppExitIntent::Detach);
  ASSERT_TRUE(timed_out_.has_value());
  // Skipping the wait is not a timeout, so "renderer" is not listed.
  EXPECT_TRUE(timed_out_->empty());
}

// A claim succeeds from Idle only: the second fails because the first holds, the third because the
// exit has begun.
TEST(QuitCoordinatorPhase, OnlyOneClaimWins) {
  QuitCoordinator coordinator(std::make_shared<core::ManualClock>(), {});
  EXPECT_EQ(coordinator.phase(), QuitPhase::Idle);
  EXPECT_TRUE(coordinator.claim());
  EXPECT_FALSE(coordinator.claim());
  coordinator.mark_exiting();
  EXPECT_FALSE(coordinator.claim());
  EXPECT_EQ(coordinator.phase(), QuitPhase::Exiting);
}

TEST(QuitWatchdog, EndsTheProcessWhenTheQuitOverrunsUnlessDisarmed) {
  auto clock = std::make_shared<core::ManualClock>();
  std::promise<int> fired;
  auto ended = fired.get_future();
  {
    // The exit function is replaced, so an overrun hands its code to the test instead of ending
    // the test process.
    QuitCoordinator coordinator(clock, {.deadlines = {}, .exit = [&](int code) { fired.set_value(code); }});
    // The 9 is the exit code to end with; it comes back through the future below.
    coordinator.arm_watchdog(9);
    while (clock->pending_waits() == 0) std::this_thread::yield();  // the watchdog's thread is waiting
    clock->advance(5999ms);
    EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
    clock->advance(1ms);
    // The manual clock has reached the 6000 ms bound, but the watchdog's thread still needs real
    // time to run; the minute is only an upper limit, as the wait returns once the code arrives.
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(ended.get(), 9);
  }
  // A plain bool is enough: the thread that could write it is joined before it is read.
  bool fired_again = false;
  {
    QuitCoordinator coordinator(clock, {.deadlines = {}, .exit = [&](int) { fired_again = true; }});
    coordinator.arm_watchdog(0);
    while (clock->pending_waits() == 0) std::this_thread::yield();
    coordinator.disarm_watchdogs();  // joined here
    // The full bound passes after the disarming, so a watchdog still waiting would fire here.
    clock->advance(6s);
  }
  EXPECT_FALSE(fired_again);
}

// The threads of this process with that name, waited for (at most a
// minute) until there are `expected` of them.
std::size_t threads_named(std::string_view name, std::size_t expected) {
  // Real time, not the manual clock, because threads start and end on their own schedule.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::size_t found = 0;
    std::error_code error;
    // Linux lists each thread of the process as a folder here, with its name in `comm`. With the
    // error code, a folder that can't be opened gives an empty walk instead of an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string text;
      // A thread may end between the listing and this read; the read then fails and the thread is
      // not counted. Linux keeps at most 15 characters of a thread name, so a longer `name` would
      // never match.
      if (std::getline(comm, text) && text == name) ++found;
    }
    // After the minute the last count is returned as it is, so the caller's check fails with the
    // real number.
    if (found == expected || std::chrono::steady_clock::now() > give_up) return found;
    std::this_thread::yield();
  }
}

TEST(QuitWatchdog, ItsThreadLivesOnlyWhileItIsArmed) {
  auto clock = std::make_shared<core::ManualClock>();
  QuitCoordinator coordinator(clock, {.deadlines = {}, .exit = [](int) { ADD_FAILURE() << "fired"; }});
  EXPECT_EQ(threads_named("vl-quit-watch", 0), 0u) << "no quit, no watchdog thread";
  coordinator.arm_watchdog(0);
  while (clock->pending_waits() == 0) std::this_thread::yield();
  EXPECT_EQ(threads_named("vl-quit-watch", 1), 1u);
  coordinator.disarm_watchdogs();
  // Checked without a loop: the wait must already be gone when `disarm_watchdogs` returns.
  EXPECT_EQ(clock->pending_waits(), 0u);
  EXPECT_EQ(threads_named("vl-quit-watch", 0), 0u) << "a disarmed watchdog's thread is gone";
}

TEST(QuitRequest, WithoutACoordinatorTheShellExitsAtOnce) {
  AppState state;
  testing::FakeAppHandle app;
  request_quit(state, app, AppExitIntent::External, 4, true);
  // Comparing the whole list shows that the app was told to exit exactly once, with the code
  // passed in.
  EXPECT_EQ(app.exit_codes, std::vector<int>{4});
}

TEST(QuitConfirmation, TheMessageCountsWhatIsRunning) {
  // The counts are agents, terminals and tasks, in that order, and a zero count is left out of the
  // sentence. The verb follows the sum: {1, 0, 0} gives "is" and "it", while {1, 0, 1} adds up to
  // two and gives "are" and "them".
  const std::vector<std::pair<RunningWork, std::optional<std::string>>> table = {
      {{0, 0, 0}, std::nullopt},
      {{1, 0, 0}, "1 agent is still running. Quitting Velmora stops it."},
      {{0, 1, 0}, "1 terminal is still running. Quitting Velmora stops it."},
      {{2, 1, 0}, "2 agents and 1 terminal are still running. Quitting Velmora stops them."},
      {{1, 0, 1}, "1 agent and 1 task are still running. Quitting Velmora stops them."},
      {{0, 12, 0}, "12 terminals are still running. Quitting Velmora stops them."},
      {{1, 3, 2}, "1 agent, 3 terminals and 2 tasks are still running. Quitting Velmora stops them."},
  };
  for (const auto& [work, message] : table) EXPECT_EQ(work.confirmation_message(false), message);
  EXPECT_EQ((RunningWork{1, 3, 2}).confirmation_message(true),
            "1 agent, 3 terminals and 2 tasks are still running. Updating Velmora stops them.");
}

TEST(QuitConfirmation, NothingRunningNeedsNoDialogAndASecondConfirmationIsDeclined) {
  AppState state;
  testing::FakeAppHandle app;
  testing::LogCapture log;
  EXPECT_TRUE(vz::testing::run_to_completion(confirm_quit(state, app, AppExitIntent::Detach)));
  EXPECT_TRUE(app.dialogs_.questions.empty());
  EXPECT_TRUE(log.contains("event=quit_guard.quit intent=Detach confirmed=true"));
  // That this succeeds also shows that the first confirmation left the guard free.
  ASSERT_TRUE(state.quit_guard().try_begin());  // a confirmation is open
  EXPECT_FALSE(vz::testing::run_to_completion(confirm_quit(state, app, AppExitIntent::Detach)));
  state.quit_guard().end();
}

// A task execution in progress, with nothing else running: a quit and an
// update's restart both ask, counting it under the coordinator's state
// lock, and ask nothing once it was stopped.
class QuitWithATaskRunning : public tasks::execution::testing::CoordinatorTest {
 protected:
  // The answer is written through a reference, so `answer` and the two fakes must outlive the
  // coroutine; a value in `answer` also marks that the confirmation has ended.
  static boost::asio::awaitable<void> confirming(AppState& state, shell::AppHandle& app, bool update,
                                                 std::optional<bool>& answer) {
    if (update) {
      answer = co_await confirm_update_restart(state, app);
    } else {
      answer = co_await confirm_quit(state, app, AppExitIntent::Detach);
    }
  }
  // The question the confirmation asked (none when it answered without
  // one), answered `yes`, and the confirmation's answer.
  std::pair<std::optional<shell::ConfirmRequest>, std::optional<bool>> confirm(bool update, bool yes) {
    std::optional<bool> answer;
    // Emptied so that the entry at 0 below belongs to this confirmation and not to an earlier one.
    app_.dialogs_.questions.clear();
    spawn(confirming(state_, app_, update, answer));
    // Stops at whichever comes first, an answer given without a question or an open question that
    // waits for one.
    EXPECT_TRUE(run_until([&] { return answer.has_value() || !app_.dialogs_.questions.empty(); }));
    if (answer) return {std::nullopt, answer};
    std::optional<shell::ConfirmRequest> asked = app_.dialogs_.questions.at(0).first;
    // Plays the user's click: the confirmation resumes with it and then fills `answer`.
    app_.dialogs_.questions.at(0).second(yes);
    EXPECT_TRUE(run_until([&] { return answer.has_value(); }));
    return {asked, answer};
  }

  AppState state_;
  testing::FakeAppHandle app_;
};

TEST_F(QuitWithATaskRunning, TheTaskIsCountedAndAskedAbout) {
  ASSERT_TRUE(state_.register_state(
      std::make_shared<tasks::commands::TaskExecutionState>(inner().shared_from_this(), runtime_handle())));
  // A planning step of ten minutes keeps the execution in progress for the whole test.
  runtime().script([](auto& script) { script.planning.delay = 10min; });
  const auto task = new_task("Ship the release", "");
  ASSERT_TRUE(execute(start_request(task, "start-1")).has_value());
  ASSERT_TRUE(run_until([&] { return runtime().count("plan") == 1; })) << "the attempt is preparing";

  const auto [quit, quitting] = confirm(false, false);
  ASSERT_TRUE(quit.has_value()) << "a running task is asked about";
  EXPECT_EQ(quit->title, "Are you sure you want to quit Velmora?");
  EXPECT_EQ(quit->text, "1 task is still running. Quitting Velmora stops it.");
  EXPECT_EQ(quitting, false) << "cancelled";
  const auto [update, updating] = confirm(true, true);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->title, "Update and restart?");
  EXPECT_EQ(update->text, "1 task is still running. Updating Velmora stops it.");
  EXPECT_EQ(updating, true);

  ASSERT_TRUE(control(task["id"].get<std::string>(), "stop", "stop-1").has_value());
  // The stop command can return before the execution has ended, so the count is awaited; asking
  // earlier could still find the task running.
  ASSERT_TRUE(run_until([&] { return run(inner().active_count()) == 0; }));
  const auto [none, answered] = confirm(false, false);
  EXPECT_FALSE(none.has_value()) << "a stopped task is not running";
  // The `yes` passed in was false, so this true is the confirmation's own answer and not a click.
  EXPECT_EQ(answered, true);
}

TEST(ShellQuitStages, TheAnnouncementGoesToTheMainWindowOnly) {
  AppState state;
  testing::FakeAppHandle app;
  ShellQuitStages stages(state, app);
  const core::Uuid token = core::Uuid::v4();
  EXPECT_FALSE(stages.announce(token, AppExitIntent::Update)) << "no main window";
  app.add_window("main");
  EXPECT_TRUE(stages.announce(token, AppExitIntent::Update));
  // Exactly one event, so the announcement made before there was a window sent nothing.
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0].window, "main");
  EXPECT_EQ(app.emitted[0].event, "app://prepare-quit");
  // The whole text is compared, which fixes the order of the fields as well as their values.
  EXPECT_EQ(app.emitted[0].payload.dump(),
            R"({"schemaVersion":1,"token":")" + token.to_string() + R"(","intent":"update"})");
}

// No quit is under way here, so acceptance means that the request is well formed, not that it
// ended a wait.
TEST(AppQuitReady, ReadsTheRequestAndStopsTheWaitOfTheQuitItNames) {
  const core::Uuid token = core::Uuid::v4();
  struct Case {
    std::string request;
    std::optional<std::string> code;  // nullopt: accepted
  };
  // Each of these reads as a request, either as an object or as a list of values in order; those
  // with a code are refused only afterwards, by `app_quit_ready`.
  const std::vector<Case> cases = {
      {R"({"schemaVersion":1,"token":")" + token.to_string() + R"("})", std::nullopt},
      {R"([1,")" + token.to_string() + R"("])", std::nullopt},
      {R"({"schemaVersion":2,"token":")" + token.to_string() + R"("})", "unsupported_schema"},
      {R"({"schemaVersion":1,"token":"00000000-0000-0000-0000-000000000000"})", "invalid_request"},
  };
  AppState state;
  auto coordinator = std::make_shared<QuitCoordinator>(state.shared_clock(), QuitCoordinator::Options{});
  for (const auto& c : cases) {
    auto json = core::parse_json(c.request);
    ASSERT_TRUE(json.has_value()) << c.request;
    auto request = read_app_quit_ready_request(*json);
    ASSERT_TRUE(request.has_value()) << c.request;
    auto answer = app_quit_ready(coordinator, *request);
    EXPECT_EQ(answer ? std::nullopt : std::optional<std::string>(answer.error().code), c.code) << c.request;
  }
  // These fail earlier, in the reading itself: a missing token, a token that is no UUID, and a
  // field that is not known.
  for (const char* refused : {R"({"schemaVersion":1})", R"({"schemaVersion":1,"token":"x"})",
                              R"({"schemaVersion":1,"token":"00000000-0000-0000-0000-000000000000","extra":1})"}) {
    auto json = core::parse_json(refused);
    ASSERT_TRUE(json.has_value()) << refused;
    EXPECT_FALSE(read_app_quit_ready_request(*json).has_value()) << refused;
  }
}

}  // namespace
}  // namespace vz::app

namespace vz::app {
namespace {

// The lifecycle record each way of ending leaves, over a real main database.
class QuitLifecycleRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    persistence_ = std::make_shared<persistence::PersistenceService>(std::move(*database));
    // The stages are given only the state, so the database has to be registered there; the fixture
    // keeps its own pointer for reading the record back.
    state_.register_state(persistence_);
  }
  std::optional<persistence::app_lifecycle::AppLifecycleRecord> taken() {
    auto record = vz::testing::run_to_completion(persistence::app_lifecycle::take_app_lifecycle(*persistence_));
    EXPECT_TRUE(record.has_value());
    // A failed read has been reported by the check above and is then passed on as no record.
    return record.value_or(std::nullopt);
  }
  std::string version() const { return version_text(app_.context().package.version); }

  // Declared first and so destroyed last, after the objects that hold the database file open.
  vz::testing::TempDir dir_;
  AppState state_;
  testing::FakeAppHandle app_;
  std::shared_ptr<persistence::PersistenceService> persistence_;
};

TEST_F(QuitLifecycleRecord, TheOrderlyQuitLeavesTheCleanRecordOfItsIntent) {
  for (AppExitIntent intent : {AppExitIntent::EndSessions, AppExitIntent::Detach, AppExitIntent::Restart}) {
    ShellQuitStages stages(state_, app_);
    // The stage is run directly, without a coordinator, so the record is its work alone.
    vz::testing::run_to_completion(stages.record_lifecycle(intent));
    auto record = taken();
    ASSERT_TRUE(record.has_value()) << name(intent);
    EXPECT_TRUE(record->clean);
    EXPECT_EQ(record->intent, intent);
    EXPECT_EQ(record->app_version, version());
    EXPECT_FALSE(record->in_process_ended) << "no terminal runs";
    EXPECT_EQ(record->agents_kept_running, 0);
  }
}

TEST_F(QuitLifecycleRecord, ABareExitLeavesTheUncleanRecord) {
  QuitCoordinator coordinator(state_.shared_clock(), QuitCoordinator::Options{});
  // Returns no awaitable: the record is there for `taken` right after the call, and the
  // coordinator has moved to Exiting, from where no later claim succeeds.
  bounded_native_flush(state_, app_, coordinator, AppExitIntent::External);
  auto record = taken();
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->clean);
  EXPECT_EQ(record->intent, AppExitIntent::External);
  EXPECT_EQ(record->app_version, version());
  EXPECT_EQ(coordinator.phase(), QuitPhase::Exiting);
}

}  // namespace
}  // namespace vz::app
