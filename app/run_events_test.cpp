/*
 * Drives the run-event handler with hand-made events against a fake application handle, so no
 * display or event loop is needed. Each test builds its own handler, sends events in order and
 * reads what the fake recorded: window requests, dialogs and exit codes. The handler remembers
 * earlier events, so the order of the sends is part of what is tested.
 */
#include "app/run_events.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "app/instance_lock.hpp"
#include "app/test_support/fake_app_handle.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

using testing::FakeAppHandle;
using testing::LogCapture;

// Takes the event by value so that a temporary can be passed; what the handler writes into it is
// lost here, so a test that reads the event back calls the handler directly.
void send(shell::RunEventHandler& handler, shell::AppHandle& app, shell::RunEvent event) { handler(app, event); }

TEST(RunEvents, FinalExitReleasesTheInstanceLock) {
  vz::testing::TempDir dir;
  InstanceLock lock = acquire_instance_lock(dir.path());
  ASSERT_EQ(lock.outcome, LockOutcome::Held);
  FakeAppHandle app;
  auto handler = make_run_event_handler(StartupFailedFlag(), std::move(lock.descriptor), {});
  // A second attempt is refused even from the same process, which lets the test probe the lock
  // without starting another program.
  EXPECT_EQ(acquire_instance_lock(dir.path()).outcome, LockOutcome::HeldElsewhere);
  send(handler, app, shell::ExitEvent{0});
  EXPECT_EQ(acquire_instance_lock(dir.path()).outcome, LockOutcome::Held) << "a restarted program is not refused";
}

TEST(RunEvents, ExitRequestsGoAheadWithoutAQuitCoordinator) {
  FakeAppHandle app;
  auto handler = make_run_event_handler(StartupFailedFlag(), {}, {});
  shell::RunEvent request = shell::ExitRequestedEvent{.code = 3};
  handler(app, request);
  EXPECT_FALSE(std::get<shell::ExitRequestedEvent>(request).prevented);
}

TEST(RunEvents, ARepeatedReadyIsAReactivationThatFocusesTheMainWindow) {
  FakeAppHandle app;
  app.add_window("main");
  auto handler = make_run_event_handler(StartupFailedFlag(), {}, {});
  LogCapture log;
  send(handler, app, shell::ReadyEvent{});
  // The first ready event is the normal start and must leave the window alone; only the second
  // counts as a reactivation.
  EXPECT_TRUE(app.requests->empty());
  EXPECT_FALSE(log.contains("startup.reactivated"));
  send(handler, app, shell::ReadyEvent{});
  EXPECT_TRUE(log.contains("event=startup.reactivated"));
  EXPECT_EQ(*app.requests, (std::vector<std::string>{"main:unminimize", "main:show", "main:focus"}));
  EXPECT_TRUE(app.dialogs_.shown.empty());
}

TEST(RunEvents, AfterAFailedStartReadyShowsTheFailureDialogAndDismissalExitsWithOne) {
  FakeAppHandle app;
  StartupFailedFlag flag;
  flag.set();
  bool flushed = false;
  StartupHooks hooks;
  hooks.flush_telemetry = [&] { flushed = true; };
  auto handler = make_run_event_handler(flag, {}, hooks);
  send(handler, app, shell::ReadyEvent{});
  ASSERT_EQ(app.dialogs_.shown.size(), 1u);
  const auto& shown = app.dialogs_.shown.front();
  EXPECT_EQ(shown.kind, shell::MessageKind::Error);
  EXPECT_EQ(shown.title, "Velmora could not start");
  EXPECT_EQ(shown.text,
            "Velmora could not start. Please try again. If this keeps happening, contact Velmora support and mention "
            "a startup failure.");
  EXPECT_TRUE(app.exit_codes.empty()) << "the dialog does not block; nothing ends before it is dismissed";
  // Stands for the user closing the dialog; telemetry is flushed and status 1 requested from this
  // callback.
  shown.dismiss();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(app.exit_codes, std::vector<int>{1});
}

}  // namespace
}  // namespace vz::app
