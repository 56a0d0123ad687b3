// One instance per user: later launches are refused and bring the running
// instance's window forward.

#include <gtest/gtest.h>

#include "tests/desktop/desktop_harness.hpp"

namespace vz::desktop_testing {
namespace {

// Compared with the whole of standard error, so the closing newline counts and one extra line of
// output fails the test.
constexpr std::string_view kAlreadyRunning = "Velmora Zenth is already running.\n";
constexpr std::string_view kRefusedArguments =
    "Velmora Zenth is already running and does not accept command-line arguments.\n"
    "A program was started as Velmora Zenth by mistake. If it is a Python virtual environment, its python links to "
    "the Velmora AppImage: recreate the environment with /usr/bin/python3.\n";

class SecondLaunch : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so the bodies may start programs without
  // checking the display and the bus again.
  void SetUp() override {
    if (const std::string reason = environment.unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  }
  // Google Test builds a new fixture for each test, so an instance left by one test is not met by
  // the next.
  DesktopEnvironment environment;
};

struct LaunchCase {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  int status;
  bool reaches_running_instance;
};

TEST_F(SecondLaunch, IsRefusedAndOnlyAPlainLaunchReachesTheRunningInstance) {
  auto running = environment.start_ready();
  // Arguments give status 64, except `--appimage-extract-and-run` alone, which counts as a plain
  // launch. The last case cannot reach the bus: it is still refused with status 0, but the running
  // instance hears nothing.
  const std::vector<LaunchCase> cases = {
      {{"--project"}, {}, 64, false},
      {{"--appimage"}, {}, 64, false},
      {{"--appimage-extract", "-v"}, {}, 64, false},
      {{}, {}, 0, true},
      {{"--appimage-extract-and-run"}, {}, 0, true},
      {{}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}, 0, false},
  };
  // The running instance's output accumulates over the cases, so each wait asks for the running
  // total: 1 record after the fourth case, 2 after the fifth.
  std::size_t reached = 0;
  for (const LaunchCase& c : cases) {
    auto second = environment.start(c.arguments, c.environment);
    const auto status = second->wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_EQ(second->err_text(), c.status == 0 ? kAlreadyRunning : kRefusedArguments);
    EXPECT_EQ(second->out_text(), "") << "a refused launch logs nothing";
    if (c.reaches_running_instance) {
      ++reached;
      EXPECT_TRUE(running->wait_for_output("event=startup.second_launch_refused", 10s, reached));
    }
  }
  // Catches a record from a launch that should not have reached the instance: the total would be 3
  // instead of 2.
  EXPECT_EQ(running->count_output("event=startup.second_launch_refused"), reached);
  EXPECT_EQ(running->count_output("second_launch_focus_failed"), 0u);
}

TEST_F(SecondLaunch, ACrashedInstanceLeavesNoStaleLock) {
  auto crashed = environment.start_ready();
  crashed->kill(SIGKILL);
  // Waiting for the end first keeps the next start from meeting a process that is still dying.
  EXPECT_EQ(crashed->wait(30s), -SIGKILL);
  auto next = environment.start_ready();
  EXPECT_EQ(next->count_output("event=startup.ready"), 1u);
}

TEST_F(SecondLaunch, AskpassModeNeverReachesTheLockOrTheShell) {
  auto running = environment.start_ready();
  // A prompt past the askpass limit ends the helper at once with status 1.
  auto helper = environment.start({std::string(8193, 'x')}, {"VELMORA_SSH_ASKPASS=1"});
  // Status 1 tells the helper's own failure from a refused launch, which ends with 0 or 64.
  EXPECT_EQ(helper->wait(60s), 1);
  EXPECT_EQ(helper->out_text(), "");
  EXPECT_EQ(helper->err_text(), "") << "not refused as a second launch";
  EXPECT_EQ(running->count_output("second_launch_refused"), 0u);
}

TEST_F(SecondLaunch, AskpassModeNeedsExactlyOne) {
  auto program = environment.start_ready({}, {"VELMORA_SSH_ASKPASS=0"});
  EXPECT_EQ(program->count_output("event=startup.ready"), 1u) << "any other value starts the application";
}

}  // namespace
}  // namespace vz::desktop_testing
