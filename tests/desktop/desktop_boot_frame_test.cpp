// The desktop program as a user starts it: its main window and the boot
// frame the window shows until the application's screens mount.

#include <gtest/gtest.h>

#include "tests/desktop/desktop_harness.hpp"

namespace vz::desktop_testing {
namespace {

constexpr Rgb kCanvas{10, 10, 10};

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = environment.unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  }
  DesktopEnvironment environment;
};

std::optional<TopLevel> wait_for_main_window(const std::string& display) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::optional<TopLevel> window;
  while (!window && std::chrono::steady_clock::now() < deadline) {
    window = find_window(display, "Velmora");
    if (!window) std::this_thread::sleep_for(50ms);  // polling the X server, not a deadline of ours
  }
  return window;
}

TEST_F(DesktopProgram, OpensItsMainWindowCentredWithoutATitleBar) {
  const auto started = std::chrono::steady_clock::now();
  auto program = environment.start_ready();
  const auto window = wait_for_main_window(environment.display());
  ASSERT_TRUE(window.has_value()) << program->out_text();
  EXPECT_EQ(window->width, 1320);
  EXPECT_EQ(window->height, 820);
  EXPECT_EQ(window->x, (1600 - 1320) / 2);
  EXPECT_EQ(window->y, (1000 - 820) / 2);
  EXPECT_EQ(window->motif_decorations, 0) << "no native title bar or border";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 90s);
}

// The dark canvas comes first; the support line fades in only once start-up
// has looked stuck for four seconds, and the still mark stays away on a
// first (intro) launch.
TEST_F(DesktopProgram, ShowsTheDarkBootFrameAndTheSupportLineAfterFourSeconds) {
  const auto started = std::chrono::steady_clock::now();
  auto program = environment.start_ready();
  const auto window = wait_for_main_window(environment.display());
  ASSERT_TRUE(window.has_value()) << program->out_text();
  const int x = window->x;
  const int y = window->y;
  // The support block: centred text 48 pixels above the bottom edge.
  const int support_x = x + 300;
  const int support_y = y + window->height - 48 - 60;
  const int support_w = window->width - 600;
  const int support_h = 60;

  // Generous limits counted from readiness: a loaded machine can be slow to
  // start, and only the lower bound of four seconds matters here.
  std::optional<Screenshot> shot;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    shot = capture_screen(environment.display());
    if (shot && shot->at(x + window->width / 2, y + window->height / 2) == kCanvas) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(shot.has_value());
  ASSERT_EQ(shot->at(x + window->width / 2, y + window->height / 2), kCanvas);
  const auto canvas_seen = std::chrono::steady_clock::now() - started;
  if (canvas_seen < 3500ms) {
    EXPECT_EQ(shot->brightest(support_x, support_y, support_w, support_h), kCanvas.r)
        << "the support line is invisible during the first four seconds";
  }

  std::optional<Screenshot> with_support;
  deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto current = capture_screen(environment.display());
    if (current && current->brightest(support_x, support_y, support_w, support_h) >= 0xF0) {
      with_support = current;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  const auto support_seen = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(with_support.has_value()) << "the support line never appeared";
  EXPECT_GE(support_seen, 4000ms);
  with_support->save_png(VZ_SCREENSHOT_PATH);
  EXPECT_TRUE(with_support->uniform(x + window->width / 2 - 60, y + window->height / 2 - 74, 120, 120, kCanvas))
      << "no still mark on a first launch";
  EXPECT_TRUE(with_support->uniform(x, y, window->width, 40, kCanvas)) << "the top of the frame is bare canvas";
}

TEST_F(DesktopProgram, ClosingTheMainWindowEndsWithStatusZeroAndRemembersTheWindow) {
  auto program = environment.start_ready();
  const auto window = wait_for_main_window(environment.display());
  ASSERT_TRUE(window.has_value());
  ASSERT_TRUE(request_close(environment.display(), window->id));
  EXPECT_EQ(program->wait(60s), 0);
  const std::string saved = vz::testing::read_file(environment.app_data() / ".window-state.json");
  EXPECT_NE(saved.find("\"main\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"width\": 1320"), std::string::npos) << saved;
  auto again = environment.start_ready();
  EXPECT_TRUE(again->wait_for_output("event=startup.ready", 1s)) << "the lock was released with the loop";
}

TEST_F(DesktopProgram, WithoutADisplayTheRuntimeFailsWith101) {
  auto program = environment.start({}, {"DISPLAY", "WAYLAND_DISPLAY"});
  EXPECT_EQ(program->wait(60s), 101);
  EXPECT_NE(program->err_text().find("Velmora runtime failed"), std::string::npos) << program->err_text();
  auto next = environment.start_ready();
  EXPECT_EQ(next->count_output("event=startup.ready"), 1u) << "the failed start left no lock behind";
}

TEST_F(DesktopProgram, StartsWithoutASessionBus) {
  auto program = environment.start_ready({}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"});
  EXPECT_EQ(program->count_output("event=single_instance.bus_unavailable"), 1u) << program->out_text();
}

}  // namespace
}  // namespace vz::desktop_testing
