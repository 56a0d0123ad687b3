// The desktop program as a user starts it: its main window and the boot
// frame the window shows until the application's screens mount.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/desktop/desktop_harness.hpp"

namespace vz::desktop_testing {
namespace {

constexpr Rgb kCanvas{10, 10, 10};
// The top of the window: the menu bar and the application's title bar.
constexpr int kTitleBand = 64;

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

// The lifecycle record the last run left in the main database, or "".
std::string stored_lifecycle_record(const std::filesystem::path& app_data) {
  sqlite3* db = nullptr;
  const std::string path = (app_data / "velmora-zenth.sqlite3").string();
  std::string text;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT document_json FROM documents WHERE key = 'app-lifecycle'", -1, &query,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW) {
      text = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return text;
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

// The dark canvas comes first, without the still mark on a first (intro)
// launch; then the application mounts and draws its own title bar.
TEST_F(DesktopProgram, ShowsTheDarkBootFrameThenTheApplicationsTitleBar) {
  auto program = environment.start_ready();
  const auto window = wait_for_main_window(environment.display());
  ASSERT_TRUE(window.has_value()) << program->out_text();
  const int x = window->x;
  const int y = window->y;
  const int centre_x = x + window->width / 2;
  const int centre_y = y + window->height / 2;

  std::optional<Screenshot> canvas;
  std::optional<Screenshot> mounted;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!mounted && std::chrono::steady_clock::now() < deadline) {
    auto shot = capture_screen(environment.display());
    if (shot && !canvas && shot->at(centre_x, centre_y) == kCanvas) canvas = shot;
    // The title bar's "Velmora" is drawn in the palette's text colour, below
    // the menu bar, whose labels stay dimmer than that.
    if (shot && shot->brightest(x, y, 200, kTitleBand) >= 0xF0) mounted = shot;
    if (!mounted) std::this_thread::sleep_for(50ms);  // polling the X server, not a deadline of ours
  }
  ASSERT_TRUE(canvas.has_value()) << "the window showed the dark canvas";
  EXPECT_TRUE(canvas->uniform(centre_x - 60, centre_y - 74, 120, 120, kCanvas) ||
              canvas->brightest(x, y, 200, kTitleBand) >= 0xF0)
      << "no still mark on a first launch";
  ASSERT_TRUE(mounted.has_value()) << "the application never drew its title bar";
  mounted->save_png(VZ_SCREENSHOT_PATH);
  EXPECT_EQ(mounted->at(centre_x, centre_y), kCanvas) << "the first screen keeps the dark canvas";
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
  const std::string record = stored_lifecycle_record(environment.app_data());
  EXPECT_NE(record.find(R"({"schemaVersion":2,"clean":true,"intent":"detach")"), std::string::npos)
      << "the quit left its clean record: " << record;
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
