// unity-build: excluded (defines kHome, as boot_frame_test.cpp does)
// The command surface end to end: a page in a real web view calls commands
// of the program's catalog through the real bridge and the dispatcher.

#include <set>

#include <gtest/gtest.h>

#include "app/commands/command_catalog.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "app/test_support/shell_harness.hpp"
#include "tests/support/temp_dir.hpp"
#include "web/embedded_frontend.hpp"

namespace vz::web {
const AssetMapDescriptor& shell_fixture_frontend();
}

namespace vz::app::commands {
namespace {

using app::testing::iterate_until;
using app::testing::run_in_page;
using app::testing::run_shell;
using app::testing::webview_of;

[[maybe_unused]] ::testing::Environment* const kHome =
    ::testing::AddGlobalTestEnvironment(new app::testing::WebViewHome);

// The fixture pages' policy: the shipped directives, with frames of the
// page's own origin allowed so that the test can put a frame inside it.
constexpr std::string_view kFixturePolicy =
    "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'";

// The program's dispatcher, with a record of what reached it.
class RecordingDispatcher final : public shell::CommandHandler {
 public:
  explicit RecordingDispatcher(SharedRuntime& runtime) : dispatcher_(runtime) {}
  bool handle(shell::CommandCall call, shell::CommandResponder respond) override {
    arguments.push_back(call.arguments);
    return dispatcher_.handle(std::move(call), std::move(respond));
  }
  std::vector<std::string> arguments;

 private:
  Dispatcher dispatcher_;
};

class CommandSurfacePage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context =
        web::build_shell_context(web::shell_fixture_frontend(), web::embedded_window_icon(), main_window_commands());
    ASSERT_TRUE(context.has_value());
    context->security.production_policy = std::string(kFixturePolicy);
    telemetry::TelemetryStartup startup;
    startup.app_data_dir = dir_.path();
    startup.hub = &hub_;
    auto built = shell::ShellBuilder()
                     .command_handler(dispatcher_)
                     .manage(telemetry::start_telemetry(std::move(startup)))
                     .on_page_load([pages = loaded_](shell::AppHandle&, const shell::PageLoadEvent& event) {
                       if (event.phase == shell::PageLoadPhase::Finished) pages->insert(event.webview_label);
                     })
                     .build(std::move(*context));
    if (built) shell_ = std::move(*built);
  }
  void TearDown() override {
    shell_.reset();
    runtime_.shutdown();
    domain::install_failure_reporter(nullptr);
  }

  // Opens the main window and runs `script` in its page.
  core::Json run_page(const std::string& script) {
    core::Json answer;
    run_shell(*shell_, [&](shell::AppHandle& app) {
      auto window = app.create_window(*app.context().window("main"));
      ASSERT_TRUE(window.has_value());
      ASSERT_TRUE(iterate_until([&] { return loaded_->contains("main"); }));
      if (auto result = run_in_page(webview_of(**window), script, std::chrono::seconds(60))) answer = *result;
    });
    return answer;
  }

  vz::testing::TempDir dir_;
  telemetry::Hub hub_;
  SharedRuntime runtime_;
  std::shared_ptr<RecordingDispatcher> dispatcher_ = std::make_shared<RecordingDispatcher>(runtime_);
  std::shared_ptr<std::set<std::string>> loaded_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
};

TEST_F(CommandSurfacePage, TheMainWindowsPageCallsThroughTheBridge) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  const core::Json results = run_page(R"JS(
    const shell = window.__VZ_SHELL__;
    const settle = (promise) => promise.then((ok) => ({ ok }), (error) => ({ error }));
    return {
      preferences: await settle(shell.invoke("telemetry_preferences")),
      saved: await settle(shell.invoke("telemetry_set_preferences", { preferences: { diagnostics: true, analytics: false } })),
      again: await settle(shell.invoke("telemetry_preferences", { ignored: 1 })),
      unbuilt: await settle(shell.invoke("list_routines", { request: { schemaVersion: 1 } })),
      worktrees: await settle(shell.invoke("list_manual_worktrees", { request: {} })),
      missing: await settle(shell.invoke("list_routines", {})),
      unknown: await settle(shell.invoke("list_routine", { request: {} })),
      maximized: await settle(shell.invoke("plugin:window|is_maximized")),
    };
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  const auto member = [&](const char* pointer) {
    return nlohmann::json::parse(results.value(core::Json::json_pointer(pointer), core::Json()).dump());
  };
  EXPECT_EQ(member("/preferences"), nlohmann::json::parse(R"({"ok":{"diagnostics":true,"analytics":true}})"));
  EXPECT_EQ(member("/saved"), nlohmann::json::parse(R"({"ok":{"diagnostics":true,"analytics":false}})"));
  EXPECT_EQ(member("/again"), nlohmann::json::parse(R"({"ok":{"diagnostics":true,"analytics":false}})"));
  EXPECT_EQ(member("/unbuilt"), nlohmann::json::parse(
                                    R"({"error":{"code":"unavailable",
                                        "message":"This build of Velmora does not have that feature yet."}})"));
  EXPECT_EQ(member("/worktrees/error/code"), "unavailable");
  EXPECT_EQ(member("/missing/error/message"), "The request could not be read.");
  EXPECT_EQ(member("/unknown/error/code"), "invalid_request") << "a name outside the catalog is never admitted";
  EXPECT_EQ(member("/maximized/ok"), false);
  EXPECT_EQ(vz::testing::read_file(dir_ / "telemetry-preferences.json"), R"({"diagnostics":true,"analytics":false})");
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
  if (frame["hasHandler"] == true) {
    EXPECT_EQ(frame["direct"]["error"]["code"], "invalid_request") << frame.dump();
  }
  for (const std::string& arguments : dispatcher_->arguments) {
    EXPECT_EQ(arguments.find("\"from\""), std::string::npos) << "a frame's call reached the dispatcher";
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "telemetry-preferences.json"));
}

}  // namespace
}  // namespace vz::app::commands
