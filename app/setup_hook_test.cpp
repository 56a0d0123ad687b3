/*
 * Runs window creation and the whole setup hook against a fake shell that records each request in
 * order. The first tests call create_main_window_once directly and check its result; the hook
 * returns nothing, so its tests read the outcome from the startup flag, the hooks, the log and the
 * recorded requests. Failures are arranged through the fake's switches before the call.
 */
#include "app/setup_hook.hpp"

#include <gtest/gtest.h>

#include "app/test_support/fake_app_handle.hpp"

namespace vz::app {
namespace {

using testing::FakeAppHandle;
using testing::LogCapture;

TEST(CreateMainWindow, BuildsTheMainWindowFromItsDefinitionOnce) {
  FakeAppHandle app;
  ASSERT_TRUE(create_main_window_once(app));
  // The with_webview request is the probe that the new web view answers; creation succeeds only
  // after it.
  EXPECT_EQ(*app.requests, (std::vector<std::string>{"create:main", "main:with_webview"}));
  // Emptied so that anything the second call requests would stand out.
  app.requests->clear();
  ASSERT_TRUE(create_main_window_once(app));
  EXPECT_TRUE(app.requests->empty()) << "an existing main window is not created again";
}

TEST(CreateMainWindow, FailuresAreBrowserRuntimeStartupErrors) {
  struct Case {
    std::string name;
    std::function<void(FakeAppHandle&)> arrange;
    // True only for the last case: the other two return before the web view is probed, and the log
    // line belongs to that probe.
    bool logs_missing_webview;
  };
  const std::vector<Case> cases = {
      {"no definition labelled main", [](FakeAppHandle& app) { app.mutable_context().windows.clear(); }, false},
      {"the shell refuses the window", [](FakeAppHandle& app) { app.refuse_window_creation = true; }, false},
      {"the web view does not answer", [](FakeAppHandle& app) { app.new_webviews_answer = false; }, true},
  };
  for (const Case& c : cases) {
    // A fresh handle for each case, since a window left by an earlier one would make creation
    // return early with success.
    FakeAppHandle app;
    c.arrange(app);
    LogCapture log;
    auto result = create_main_window_once(app);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), domain::AppErrorKind::Startup) << c.name;
    EXPECT_EQ(result.error().stage(), domain::StartupStage::BrowserRuntime) << c.name;
    EXPECT_FALSE(result.error().step().has_value()) << c.name;
    EXPECT_EQ(log.contains("event=startup.main_webview_missing"), c.logs_missing_webview) << c.name;
  }
}

TEST(SetupHook, SuccessLogsReadyWithBothDurationsAndRecordsThem) {
  FakeAppHandle app;
  StartupFailedFlag flag;
  std::vector<std::string> recorded;
  bool telemetry_started = false;
  StartupHooks hooks;
  hooks.start_telemetry = [&](shell::AppHandle&) { telemetry_started = true; };
  hooks.record_duration = [&](std::string_view id, std::chrono::nanoseconds) { recorded.emplace_back(id); };
  LogCapture log;
  make_setup_hook(flag, std::chrono::steady_clock::now(), hooks)(app);
  EXPECT_TRUE(telemetry_started);
  EXPECT_FALSE(flag.is_set());
  // The order is fixed too: the setup's own duration is recorded before the one counted from the
  // program's start.
  EXPECT_EQ(recorded, (std::vector<std::string>{"startup.setup_application", "startup.ready"}));
  ASSERT_EQ(log.count("event=startup.ready"), 1u);
  EXPECT_TRUE(log.contains("elapsed_ms=") && log.contains("setup_elapsed_ms="));
}

TEST(SetupHook, FailureIsReportedSetsTheFlagAndHidesTheMainWindow) {
  FakeAppHandle app;
  app.new_webviews_answer = false;  // the window exists but its web view never answers
  StartupFailedFlag flag;
  std::optional<domain::StartupStage> captured;
  StartupHooks hooks;
  hooks.capture_startup_failure = [&](std::optional<domain::StartupStage> stage, std::optional<domain::StartupStep>) {
    captured = stage;
  };
  LogCapture log;
  make_setup_hook(flag, std::chrono::steady_clock::now(), hooks)(app);
  // The hook holds its own copy of the flag, so this also shows that copies share one state.
  EXPECT_TRUE(flag.is_set());
  EXPECT_EQ(captured, domain::StartupStage::BrowserRuntime);
  EXPECT_TRUE(log.contains("event=startup.failed stage=browser_runtime"));
  // The error carries a stage but no step, and the field is then left out of the log line instead
  // of being written empty.
  EXPECT_FALSE(log.contains("step="));
  EXPECT_FALSE(log.contains("event=startup.ready"));
  // The window was created before its web view failed to answer, so there is one to hide, and
  // hiding it is the last request.
  EXPECT_EQ(app.requests->back(), "main:hide");
}

}  // namespace
}  // namespace vz::app
