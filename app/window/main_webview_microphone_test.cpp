// The setup step's microphone policy against a shell without a display: the
// trusted origin it derives from the configuration, and each way its
// installation on the main web view fails.

#include "app/window/main_webview_microphone.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/startup/startup_hooks.hpp"
#include "app/test_support/fake_app_handle.hpp"

namespace vz::app {
namespace {

using platform::webview_microphone::WebKitOrigin;
using testing::FakeAppHandle;
using testing::LogCapture;

web::WindowConfig& main_config(FakeAppHandle& app) {
  for (web::WindowConfig& config : app.mutable_context().windows) {
    if (config.label == "main") return config;
  }
  throw std::logic_error("no main window");
}

TEST(MicrophonePolicyOrigin, IsTheEmbeddedFrontEndsOriginForAPageTheShellServes) {
  const WebKitOrigin app_origin{.scheme = "velmora", .host = "localhost", .port = 0};
  struct Case {
    std::string name;
    std::function<void(FakeAppHandle&)> arrange;
    std::optional<WebKitOrigin> origin;
  };
  const std::vector<Case> cases = {
      {"the index page", [](FakeAppHandle&) {}, app_origin},
      {"another page of the front end", [](FakeAppHandle& app) { main_config(app).page = "settings/other.html"; },
       app_origin},
      {"an outside page", [](FakeAppHandle& app) { main_config(app).page = "https://example.com/"; }, std::nullopt},
      {"a page on another host", [](FakeAppHandle& app) { main_config(app).page = "//example.com/index.html"; },
       std::nullopt},
      {"a front end served from a URL",
       [](FakeAppHandle& app) { app.mutable_context().build.frontend_folder = "http://localhost:1420"; }, std::nullopt},
      {"no main window", [](FakeAppHandle& app) { app.mutable_context().windows.clear(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeAppHandle app;
    c.arrange(app);
    EXPECT_EQ(configured_microphone_origin(app.context()), c.origin) << c.name;
  }
}

TEST(MicrophonePolicyInstall, ConnectsTheTrustedOriginOnTheMainWebView) {
  FakeAppHandle app;
  app.add_window("main");
  std::vector<WebKitOrigin> connected;
  StartupHooks hooks;
  hooks.connect_microphone_policy = [&](shell::NativeWebView&, WebKitOrigin origin) {
    connected.push_back(std::move(origin));
    return true;
  };
  ASSERT_TRUE(install_main_webview_microphone_policy(app, hooks.connect_microphone_policy));
  EXPECT_EQ(connected, (std::vector<WebKitOrigin>{{.scheme = "velmora", .host = "localhost", .port = 0}}));

  FakeAppHandle without_window;
  connected.clear();
  EXPECT_TRUE(install_main_webview_microphone_policy(without_window, hooks.connect_microphone_policy))
      << "no main web view, no policy";
  EXPECT_TRUE(connected.empty());
}

TEST(MicrophonePolicyInstall, EachFailureIsAMicrophonePolicyStartupErrorWithItsStage) {
  struct Case {
    std::string name;
    std::function<void(FakeAppHandle&, testing::FakeWindow&, StartupHooks&)> arrange;
    std::string stage;
  };
  const std::vector<Case> cases = {
      {"an outside page", [](FakeAppHandle& app, auto&, auto&) { main_config(app).page = "https://example.com/"; },
       "configured_origin"},
      {"the request is refused", [](auto&, testing::FakeWindow& window, auto&) { window.refuse = "with_webview"; },
       "request"},
      {"the web view never answers", [](auto&, testing::FakeWindow& window, auto&) { window.webview_answers = false; },
       "completion"},
      {"the handler cannot be connected",
       [](auto&, auto&, StartupHooks& hooks) {
         hooks.connect_microphone_policy = [](shell::NativeWebView&, WebKitOrigin) { return false; };
       },
       "install"},
  };
  for (const Case& c : cases) {
    FakeAppHandle app;
    auto window = app.add_window("main");
    StartupHooks hooks;
    c.arrange(app, *window, hooks);
    LogCapture log;
    auto installed = install_main_webview_microphone_policy(app, hooks.connect_microphone_policy);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().stage(), domain::StartupStage::MicrophonePolicy) << c.name;
    EXPECT_FALSE(installed.error().step().has_value()) << c.name;
    EXPECT_TRUE(log.contains("event=webkit.media_policy_failed")) << c.name;
    EXPECT_TRUE(log.contains("stage=" + c.stage)) << c.name;
  }
}

}  // namespace
}  // namespace vz::app
