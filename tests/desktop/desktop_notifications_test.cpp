// A click on one of the program's desktop notifications brings its main
// window back, with python-dbusmock standing in for the desktop portal on
// the program's session bus; a look-alike signal from another client of
// the bus does not.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/desktop/desktop_harness.hpp"
#include "tests/support/fake_portal.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::desktop_testing {
namespace {

constexpr const char* kRecord = "0b6a2f44-51c8-4d0e-9a7e-3f1c2d4e5a6b";

bool run_xdotool(const std::string& display, const std::vector<std::string>& arguments) {
  vz::testing::ChildCommand command{.program = "xdotool", .arguments = arguments};
  command.environment.emplace_back("DISPLAY", display);
  command.output = vz::testing::ChildCommand::Output::Discarded;
  vz::testing::ChildProcess process(std::move(command));
  if (!process.started()) return false;
  const auto status = process.wait();
  return status && status->code == 0;
}

// Polls the X server until `done` holds or `limit` passed; `step` runs
// before each look.
template <typename Step, typename Done>
bool poll_x(Step step, Done done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    step();
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

TEST(DesktopNotifications, AClickOnTheBannerBringsTheHiddenMainWindowBack) {
  DesktopEnvironment environment;
  if (const std::string reason = environment.unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  vz::testing::TempDir dir;
  vz::testing::FakePortal portal;
  if (auto why = portal.start(dir.path() / "bus"); !why.empty()) GTEST_SKIP() << why;
  if (!run_xdotool(environment.display(), {"version"})) GTEST_SKIP() << "xdotool is not installed";
  auto program = environment.start_ready({}, {"DBUS_SESSION_BUS_ADDRESS=" + portal.address()});
  const std::string& display = environment.display();
  auto shown = [&] { return find_window(display, "Velmora").has_value(); };
  ASSERT_TRUE(poll_x([] {}, shown, 30s)) << program->out_text();
  const unsigned long window = find_window(display, "Velmora")->id;
  auto hide = [&] { return run_xdotool(display, {"windowunmap", "--sync", std::to_string(window)}); };

  // Clicks go on until the program's listener has subscribed.
  ASSERT_TRUE(hide());
  ASSERT_FALSE(shown());
  ASSERT_TRUE(poll_x([&] { portal.emit_action(kRecord, "open"); }, shown, 30s)) << program->out_text();
  std::this_thread::sleep_for(500ms);  // the clicks sent meanwhile are handled

  ASSERT_TRUE(hide());
  EXPECT_FALSE(poll_x([&] { portal.forge_action(kRecord, "open"); }, shown, 2s)) << "a forged click";
  EXPECT_FALSE(poll_x([&] { portal.emit_action(kRecord, "Open"); }, shown, 1s)) << "another action";
  EXPECT_TRUE(poll_x([&] { portal.emit_action(kRecord, "open"); }, shown, 10s));
  EXPECT_EQ(program->count_output("notification.portal_listener_unavailable"), 0u) << program->out_text();
}

}  // namespace
}  // namespace vz::desktop_testing
