// The command surface end to end: a page in a real web view calls commands
// of the program's catalog through the real bridge and the dispatcher.

#include <set>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/commands/command_catalog.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "app/test_support/catalog_page.hpp"
#include "app/test_support/shell_harness.hpp"
#include "app/test_support/test_services.hpp"
#include "app/window/shell_live_settings.hpp"
#include "persistence/shell/bootstrap.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::commands {
namespace {

// Drives a page in a real web view and checks what its script gets back, together with what the
// calls left on disk and in the running settings. The fixture starts telemetry over a temporary
// folder, then builds the shell around a recording dispatcher; run_page opens the main window and
// returns the script's result as JSON. Services over a database are published only by the test
// that asks for them, and before its page runs. The tests need a display. The environment
// registered here belongs to GoogleTest, which sets it up before the first test and deletes it.
[[maybe_unused]] ::testing::Environment* const kSurfacePageHome =
    ::testing::AddGlobalTestEnvironment(new app::testing::WebViewHome);

// Members are destroyed in reverse order, so the shell goes first and the temporary folder last,
// after the state that may still have files in it.
class CommandSurfacePage : public ::testing::Test {
 protected:
  // Telemetry is registered before the shell exists, so the page's first call already finds it.
  void SetUp() override {
    telemetry::TelemetryStartup startup;
    startup.app_data_dir = dir_.path();
    startup.hub = state_.shared_telemetry_hub();
    startup.clock = state_.shared_clock();
    state_.set_telemetry(telemetry::start_telemetry(std::move(startup)));
    shell_ = app::testing::catalog_page_shell(dispatcher_, loaded_);
  }
  // The shell goes while the runtime is still up; stopping the runtime first would leave a live
  // page over a stopped one.
  void TearDown() override {
    shell_.reset();
    state_.stop_runtime();
  }

  // The setup step's services over a real main database file.
  std::shared_ptr<AppModules> start_services() {
    // A failed open gives nullptr instead of an assertion, because ASSERT macros cannot be used in
    // a function that returns a value; the caller asserts on the result.
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    if (!database) return nullptr;
    return app::testing::publish_test_services(state_, std::move(*database), dir_.path());
  }

  // Opens the main window and runs `script` in its page.
  core::Json run_page(const std::string& script) { return app::testing::run_in_main_window(*shell_, *loaded_, script); }

  vz::testing::TempDir dir_;
  AppState state_;
  // Built from state_, so it has to stay declared after it.
  std::shared_ptr<app::testing::RecordingDispatcher> dispatcher_ =
      std::make_shared<app::testing::RecordingDispatcher>(state_);
  // Shared between the shell, which gets the pointer in SetUp, and run_page, which passes the set
  // itself.
  std::shared_ptr<std::set<std::string>> loaded_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
};

TEST_F(CommandSurfacePage, TheMainWindowsPageCallsThroughTheBridge) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // settle turns a rejected call into an "error" member, so one refusal does not end the script.
  // The awaits run in the order written: "again" reads what "saved" has just stored.
  const core::Json results = run_page(R"JS(
    const shell = window.__VZ_SHELL__;
    const settle = (promise) => promise.then((ok) => ({ ok }), (error) => ({ error }));
    return {
      preferences: await settle(shell.invoke("telemetry_preferences")),
      saved: await settle(shell.invoke("telemetry_set_preferences", { preferences: { diagnostics: true, analytics: false } })),
      again: await settle(shell.invoke("telemetry_preferences")),
      undeclared: await settle(shell.invoke("telemetry_preferences", { ignored: 1 })),
      worktrees: await settle(shell.invoke("list_manual_worktrees", { request: {} })),
      missing: await settle(shell.invoke("telemetry_set_preferences", {})),
      unknown: await settle(shell.invoke("list_routine", { request: {} })),
      maximized: await settle(shell.invoke("plugin:window|is_maximized")),
    };
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  // A path that is absent gives null, which fails the comparison instead of throwing. Parsing the
  // dump again yields a plain nlohmann::json, whose objects compare without regard to key order.
  const auto member = [&](const char* pointer) {
    return nlohmann::json::parse(results.value(core::Json::json_pointer(pointer), core::Json()).dump());
  };
  // Nothing has been saved yet, so these are the defaults: both on.
  EXPECT_EQ(member("/preferences"), nlohmann::json::parse(R"({"ok":{"diagnostics":true,"analytics":true}})"));
  EXPECT_EQ(member("/saved"), nlohmann::json::parse(R"({"ok":{"diagnostics":true,"analytics":false}})"));
  EXPECT_EQ(member("/again"), nlohmann::json::parse(R"({"ok":{"diagnostics":true,"analytics":false}})"));
  EXPECT_EQ(member("/undeclared/error/message"), "The request could not be read.") << "an undeclared argument";
  EXPECT_EQ(member("/worktrees/error/code"), "state_not_registered") << "a built command, on a page without services";
  EXPECT_EQ(member("/missing/error/message"), "The preferences could not be read.") << "a missing argument";
  EXPECT_EQ(member("/unknown/error/code"), "invalid_request") << "a name outside the catalog is never admitted";
  EXPECT_EQ(member("/maximized/ok"), false);
  // The comparison is byte for byte, so key order and spacing count. The rejected call without
  // preferences came after the save and left the file as it was.
  EXPECT_EQ(vz::testing::read_file(dir_ / "telemetry-preferences.json"), R"({"diagnostics":true,"analytics":false})");
}

TEST_F(CommandSurfacePage, ThePageSavesTheShellStateThatTheNextFirstScreenLoads) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  std::shared_ptr<AppModules> services = start_services();
  ASSERT_TRUE(services);
  // The second request differs from the first only in its zoom, 20 instead of 110, so the refusal
  // can come from that field alone.
  const core::Json results = run_page(R"JS(
    const shell = window.__VZ_SHELL__;
    const settle = (promise) => promise.then((ok) => ({ ok }), (error) => ({ error }));
    const preferences = { schemaVersion: 1, workMode: "chat", route: { kind: "chat" }, sidebarVisible: true,
                          appearance: "light", zoomPercent: 110, usageMeter: { showPlanUsage: false } };
    return {
      saved: await settle(shell.invoke("save_shell_state", { request: { preferences } })),
      refused: await settle(shell.invoke("save_shell_state", { request: { preferences: { ...preferences, zoomPercent: 20 } } })),
    };
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  // Comparing the whole object also rules out extra members. A successful save answers null.
  EXPECT_EQ(nlohmann::json::parse(results.dump()), nlohmann::json::parse(R"({"saved":{"ok":null},
      "refused":{"error":{"code":"invalid_request","message":"Zoom must be between 60 and 200 percent."}}})"));
  // The accepted save also reaches the settings of the running program, with no restart.
  EXPECT_FALSE(services->live_settings->usage_meter.shows_plan_usage());
  EXPECT_EQ(services->live_settings->terminal_background.current(), domain::AppearanceMode::Light);
  // The load is an asynchronous operation, run to its end on a context of its own. Reading back
  // 110 shows that the refused 20 replaced nothing.
  boost::asio::io_context io;
  auto first_screen = vz::testing::run_to_completion(io, persistence::load_bootstrap(services->persistence));
  ASSERT_TRUE(first_screen.has_value());
  EXPECT_EQ(first_screen->preferences.work_mode, domain::WorkMode::Chat);
  EXPECT_EQ(first_screen->preferences.zoom_percent, 110);
  EXPECT_FALSE(first_screen->preferences.usage_meter.show_plan_usage);
}

TEST_F(CommandSurfacePage, ASubFrameGetsNothing) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // A sandboxed frame (an origin of its own) has no shell object and cannot
  // reach its parent's; a call it forges straight to the message handler
  // is refused before the dispatcher sees it.
  const core::Json frame = run_page(R"JS(
    const script = await (await fetch("/frame-probe.js")).text();
    return await new Promise((resolve) => {
      window.addEventListener("message", (event) => { if (event.data && event.data.probe) resolve(event.data.probe); });
      const frame = document.createElement("iframe");
      frame.setAttribute("sandbox", "allow-scripts");
      frame.name = "telemetry_set_preferences";
      frame.srcdoc = "<!doctype html><script>" + script + "</script>";
      document.body.appendChild(frame);
    });
  )JS");
  ASSERT_TRUE(frame.is_object()) << frame.dump();
  EXPECT_EQ(frame["hasShell"], false);
  EXPECT_EQ(frame["parentShell"], "blocked");
  // Where the frame has no message handler, there is no direct call to judge.
  if (frame["hasHandler"] == true) {
    EXPECT_EQ(frame["direct"]["error"]["code"], "invalid_request") << frame.dump();
  }
  for (const std::string& arguments : dispatcher_->arguments) {
    EXPECT_EQ(arguments.find("\"from\""), std::string::npos) << "a frame's call reached the dispatcher";
  }
  // The first test shows that a successful save creates this file, so its absence means no
  // preferences were written.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "telemetry-preferences.json"));
}

}  // namespace
}  // namespace vz::app::commands
