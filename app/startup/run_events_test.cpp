/*
 * Drives the run-event handler with hand-made events against a fake application and a manual
 * clock. Each test builds a handler for one situation, sends it events and looks at what is left
 * behind: the prevented mark on the request, the coordinator's phase, the exit codes and window
 * requests the fake recorded, or the lock's availability. The fixture starts without a quit
 * coordinator, so a test that needs one calls `register_coordinator` itself.
 */
#include "app/startup/run_events.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "app/lifecycle/keep_alive.hpp"
#include "app/lifecycle/quit_coordinator.hpp"
#include "app/startup/instance_lock.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "libs/core/clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

AppStateOptions with_clock(std::shared_ptr<const core::Clock> clock) {
  AppStateOptions options;
  options.clock = std::move(clock);
  return options;
}

using namespace std::chrono_literals;
using testing::FakeAppHandle;
using testing::LogCapture;

void send(shell::RunEventHandler& handler, shell::AppHandle& app, shell::RunEvent event) { handler(app, event); }

// The handler answers by changing the event in place, so the request is kept in a named variant
// and read back after the call.
bool prevented(shell::RunEventHandler& handler, shell::AppHandle& app, std::optional<int> code) {
  shell::RunEvent request = shell::ExitRequestedEvent{.code = code};
  handler(app, request);
  return std::get<shell::ExitRequestedEvent>(request).prevented;
}

class RunEvents : public ::testing::Test {
 protected:
  std::shared_ptr<QuitCoordinator> register_coordinator() {
    auto coordinator = std::make_shared<QuitCoordinator>(clock_, QuitCoordinator::Options{});
    state_.set_quit_coordinator(coordinator);
    return coordinator;
  }

  // Must stay declared before `state_`: members are initialized in declaration order, and `state_`
  // takes this clock in its initializer.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  AppState state_{with_clock(clock_)};
  FakeAppHandle app_;
};

TEST_F(RunEvents, FinalExitReleasesTheInstanceLock) {
  vz::testing::TempDir dir;
  InstanceLock lock = acquire_instance_lock(dir.path());
  ASSERT_EQ(lock.outcome, LockOutcome::Held);
  auto handler = make_run_event_handler(state_, StartupFailedFlag(), std::move(lock.descriptor), {});
  // The descriptor now belongs to the handler, and as long as it is held even this same process is
  // refused a second lock.
  EXPECT_EQ(acquire_instance_lock(dir.path()).outcome, LockOutcome::HeldElsewhere);
  send(handler, app_, shell::ExitEvent{0});
  EXPECT_EQ(acquire_instance_lock(dir.path()).outcome, LockOutcome::Held) << "a restarted program is not refused";
}

TEST_F(RunEvents, FinalExitShutsKeepAliveDownWhateverTheFlag) {
  vz::testing::TempDir dir;
  auto database = persistence::PersistenceService::open(dir / "main.sqlite3", state_.blocking_pool());
  ASSERT_TRUE(database.has_value());
  auto keep_alive = KeepAliveService::create(std::move(*database));
  state_.register_state(keep_alive);
  StartupFailedFlag failed;
  failed.set();
  auto handler = make_run_event_handler(state_, failed, {}, {});
  // The lane accepts a message before the exit, so the refusal afterwards can only come from the
  // shutdown. The flag is set here to show that a failed start does not skip that step.
  ASSERT_TRUE(keep_alive->lease().send(LaneMessage{LaneMessage::Hold{false}}));
  send(handler, app_, shell::ExitEvent{0});
  EXPECT_FALSE(keep_alive->lease().send(LaneMessage{LaneMessage::Hold{false}})) << "the lane is closed";
}

TEST_F(RunEvents, ExitRequestsGoAheadWithoutAQuitCoordinatorOrAfterAFailedStart) {
  auto handler = make_run_event_handler(state_, StartupFailedFlag(), {}, {});
  // No coordinator is registered yet, so nothing could carry out a staged quit and the request
  // must pass.
  EXPECT_FALSE(prevented(handler, app_, 3));
  register_coordinator();
  StartupFailedFlag failed;
  failed.set();
  auto after_failure = make_run_event_handler(state_, failed, {}, {});
  // The coordinator registered above is idle and would hold this request back; the flag is what
  // lets it through.
  EXPECT_FALSE(prevented(after_failure, app_, std::nullopt));
  // Neither request was turned into a quit of the application's own.
  EXPECT_TRUE(app_.exit_codes.empty());
}

TEST_F(RunEvents, ExitRequestsFollowTheQuitPhase) {
  auto coordinator = register_coordinator();
  auto handler = make_run_event_handler(state_, StartupFailedFlag(), {}, {});
  // Idle: the exit becomes a staged quit that exits with the requested code.
  EXPECT_TRUE(prevented(handler, app_, 7));
  // The staged quit does not finish inside the handler call, so the test waits for the exit, up to
  // a minute. The requested 7 has to survive the whole quit.
  EXPECT_EQ(app_.wait_for_exit(60s), 7);
  EXPECT_EQ(coordinator->phase(), QuitPhase::Exiting);
  // That exit, and any later one, goes ahead.
  EXPECT_FALSE(prevented(handler, app_, 7));

  auto quitting = std::make_shared<QuitCoordinator>(clock_, QuitCoordinator::Options{});
  // The fixture's coordinator has already reached Exiting, so the running-quit phase needs a
  // second state with a fresh coordinator.
  AppState other{with_clock(clock_)};
  other.set_quit_coordinator(quitting);
  // Claiming by hand takes the coordinator out of idle, as a quit does when it begins.
  ASSERT_TRUE(quitting->claim());
  auto during = make_run_event_handler(other, StartupFailedFlag(), {}, {});
  EXPECT_TRUE(prevented(during, app_, std::nullopt)) << "the running quit exits by itself";
  // The phase is looked at before the code, so even a restart request waits for the running quit.
  EXPECT_TRUE(prevented(during, app_, shell::kRestartExitCode));
}

TEST_F(RunEvents, ARestartWhileIdleFlushesBrieflyAndGoesAhead) {
  auto coordinator = register_coordinator();
  auto handler = make_run_event_handler(state_, StartupFailedFlag(), {}, {});
  EXPECT_FALSE(prevented(handler, app_, shell::kRestartExitCode));
  // The bounded flush leaves the phase at Exiting within the call, which also keeps the final exit
  // event from flushing a second time.
  EXPECT_EQ(coordinator->phase(), QuitPhase::Exiting);
  EXPECT_TRUE(app_.exit_codes.empty()) << "no staged quit";
}

TEST_F(RunEvents, ARepeatedReadyIsAReactivationThatFocusesTheMainWindow) {
  app_.add_window("main");
  auto handler = make_run_event_handler(state_, StartupFailedFlag(), {}, {});
  LogCapture log;
  send(handler, app_, shell::ReadyEvent{});
  // The first ready event after a good start only records that it was seen; the window is left
  // alone.
  EXPECT_TRUE(app_.requests->empty());
  EXPECT_FALSE(log.contains("startup.reactivated"));
  send(handler, app_, shell::ReadyEvent{});
  EXPECT_TRUE(log.contains("event=startup.reactivated"));
  // The order matters: a minimized or hidden window is brought back before it is given the focus.
  EXPECT_EQ(*app_.requests, (std::vector<std::string>{"main:unminimize", "main:show", "main:focus"}));
  EXPECT_TRUE(app_.dialogs_.shown.empty());
}

TEST_F(RunEvents, AfterAFailedStartReadyShowsTheFailureDialogAndDismissalExitsWithOne) {
  StartupFailedFlag flag;
  flag.set();
  bool flushed = false;
  StartupHooks hooks;
  // The handler receives a copy of the hooks, yet the lambda refers to the local `flushed`, so the
  // test sees the call.
  hooks.flush_telemetry = [&](AppState&) { flushed = true; };
  auto handler = make_run_event_handler(state_, flag, {}, hooks);
  send(handler, app_, shell::ReadyEvent{});
  ASSERT_EQ(app_.dialogs_.shown.size(), 1u);
  const auto& shown = app_.dialogs_.shown.front();
  EXPECT_EQ(shown.kind, shell::MessageKind::Error);
  EXPECT_EQ(shown.title, "Velmora could not start");
  EXPECT_EQ(shown.text,
            "Velmora could not start. Please try again. If this keeps happening, contact Velmora support and mention "
            "a startup failure.");
  EXPECT_TRUE(app_.exit_codes.empty()) << "the dialog does not block; nothing ends before it is dismissed";
  // Plays the user closing the dialog, which runs the callback: first the telemetry flush, then
  // the exit with status 1.
  shown.dismiss();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(app_.exit_codes, std::vector<int>{1});
}

}  // namespace
}  // namespace vz::app
