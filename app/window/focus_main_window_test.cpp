/*
 * Checks which requests reach a fake application's windows, and in what order. Each case builds a
 * fresh `FakeAppHandle`, calls one function and compares the recorded requests, so an empty list
 * proves that the windows were left alone. Where logging matters, a `LogCapture` is set up before
 * the call.
 */
#include "app/window/focus_main_window.hpp"

#include <gtest/gtest.h>

#include "app/test_support/fake_app_handle.hpp"

namespace vz::app {
namespace {

using testing::FakeAppHandle;
using testing::LogCapture;

// `refuse` names the request the fake turns down, empty for none. `requests` includes the refused
// one, because the fake records a request even when it refuses it: refusing "show" still expects
// "main:show", but no "main:focus".
struct FocusCase {
  std::string name;
  std::string refuse;
  std::vector<std::string> requests;
  bool warned;
};

TEST(FocusMainWindow, AsksInOrderAndStopsAtTheFirstRefusedRequest) {
  const std::vector<FocusCase> cases = {
      {"all accepted", "", {"main:unminimize", "main:show", "main:focus"}, false},
      {"unminimize refused", "unminimize", {"main:unminimize"}, true},
      {"show refused", "show", {"main:unminimize", "main:show"}, true},
      {"focus refused", "focus", {"main:unminimize", "main:show", "main:focus"}, true},
  };
  for (const FocusCase& c : cases) {
    FakeAppHandle app;
    app.add_window("main")->refuse = c.refuse;
    LogCapture log;
    focus_main_window(app, StartupFailedFlag(), "startup.reactivation_focus_failed");
    EXPECT_EQ(*app.requests, c.requests) << c.name;
    // A warned case needs both the level and the caller's own event name in the log.
    EXPECT_EQ(log.contains("WARN") && log.contains("event=startup.reactivation_focus_failed"), c.warned) << c.name;
  }
}

TEST(FocusMainWindow, LeavesWindowsAloneAfterAFailedStartOrWithoutAMainWebView) {
  FakeAppHandle failed;
  failed.add_window("main");
  StartupFailedFlag flag;
  flag.set();
  focus_main_window(failed, flag, "x.y");
  EXPECT_TRUE(failed.requests->empty());

  FakeAppHandle without_main;
  without_main.add_window("settings");
  focus_main_window(without_main, StartupFailedFlag(), "x.y");
  EXPECT_TRUE(without_main.requests->empty());

  FakeAppHandle shared_window;
  // The window's own label is still "main" here; the second label alone makes the function return.
  shared_window.add_window("main")->webviews_ = {"main", "browser-pane"};
  focus_main_window(shared_window, StartupFailedFlag(), "x.y");
  EXPECT_TRUE(shared_window.requests->empty()) << "a window that also holds another web view is not the main window";
}

TEST(FocusMainWindow, SecondLaunchIsLoggedEvenWhenStartFailed) {
  FakeAppHandle app;
  app.add_window("main");
  StartupFailedFlag flag;
  flag.set();
  LogCapture log;
  focus_main_window_for_second_launch(app, flag);
  EXPECT_TRUE(log.contains("event=startup.second_launch_refused"));
  EXPECT_TRUE(app.requests->empty());
}

TEST(RaiseMainWindow, AsksForAllThreeRequestsWhateverTheyAnswerAndLogsNothing) {
  // The same three requests are expected in every round, unlike in the table above, where a
  // refusal cuts the list short.
  for (const std::string refuse : {"", "unminimize", "show", "focus"}) {
    FakeAppHandle app;
    app.add_window("main")->refuse = refuse;
    LogCapture log;
    raise_main_window(app);
    EXPECT_EQ(*app.requests, (std::vector<std::string>{"main:unminimize", "main:show", "main:focus"})) << refuse;
    EXPECT_FALSE(log.contains("WARN")) << refuse;
  }
  FakeAppHandle without_main;
  without_main.add_window("settings");
  raise_main_window(without_main);
  EXPECT_TRUE(without_main.requests->empty());
}

}  // namespace
}  // namespace vz::app
