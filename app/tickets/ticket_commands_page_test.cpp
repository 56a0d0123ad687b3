// The ticket commands end to end: a page in a real web view calls them
// through the real bridge and dispatcher on a real storage folder; the tool
// is staged from the velmora-tickets built beside this test program, and the
// configuration the page receives then starts it for real.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/catalog_page.hpp"
#include "app/test_support/shell_harness.hpp"
#include "tasks/tickets/ticket_state.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::tickets {
namespace {

using namespace vz::tasks::tickets;

namespace fs = std::filesystem;

[[maybe_unused]] ::testing::Environment* const kHome =
    ::testing::AddGlobalTestEnvironment(new app::testing::WebViewHome);

// Runs a configuration's command with `input` as its standard input and
// returns what it wrote, once it has ended.
std::string run_configured(const core::Json& server, const std::string& input) {
  vz::testing::ChildCommand command{.program = server["command"].get<std::string>()};
  for (const auto& word : server["args"]) command.arguments.push_back(word.get<std::string>());
  vz::testing::ChildProcess tool(std::move(command));
  if (!tool.started()) return "not started";
  tool.write(input);
  tool.close_input();
  std::string output = tool.read_to_end();
  if (tool.wait() != pty::TerminalExitStatus{.code = 0, .signal = std::nullopt}) return "failed";
  return output;
}

class TicketCommandsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    state_.set_tickets_folder(folder_);
    shell_ = app::testing::catalog_page_shell(dispatcher_, loaded_);
  }
  void TearDown() override {
    shell_.reset();
    state_.stop_runtime();
  }

  core::Json run_page(const std::string& script) { return app::testing::run_in_main_window(*shell_, *loaded_, script); }

  vz::testing::TempDir temp_;
  fs::path folder_ = temp_ / "data" / "Tickets";
  AppState state_;
  std::shared_ptr<commands::Dispatcher> dispatcher_ = std::make_shared<commands::Dispatcher>(state_);
  std::shared_ptr<std::set<std::string>> loaded_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
};

TEST_F(TicketCommandsPage, ThePageWorksTheBoardAndConnectsAnAgent) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  const core::Json results = run_page(R"JS(
    const shell = window.__VZ_SHELL__;
    const settle = (promise) => promise.then((ok) => ({ ok }), (error) => ({ error }));
    const call = (tool, args) => settle(shell.invoke("ticket_call", { request: { tool, arguments: args } }));
    const connect = (name) => settle(shell.invoke("ticket_connect", { request: { name, readOnly: false } }));
    const configure = (id) => settle(shell.invoke("ticket_configuration", { request: { id } }));
    const r = {};
    r.fresh = await settle(shell.invoke("ticket_snapshot"));
    r.saved = await call("save_issue", { idempotencyKey: "page-1", title: "Written from the page" });
    r.listed = await call("list_issues", {});
    r.unknownTool = await call("drop_table", {});
    r.connected = await connect("Page agent");
    const id = r.connected.ok ? r.connected.ok.mcpServers["velmora-tickets"].args[4] : "";
    r.configured = await configure(id.toUpperCase());
    r.other = await connect("Short-lived agent");
    const other = r.other.ok ? r.other.ok.mcpServers["velmora-tickets"].args[4] : "";
    r.revoked = await settle(shell.invoke("ticket_revoke", { request: { id: other } }));
    r.afterRevoke = await configure(other);
    return r;
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  EXPECT_FALSE(results["fresh"]["ok"].contains("receipts")) << results["fresh"].dump();
  EXPECT_EQ(results["fresh"]["ok"]["issues"], core::Json::array());
  EXPECT_EQ(results["saved"]["ok"]["id"], "ZTH-1") << results["saved"].dump();
  EXPECT_EQ(results["listed"]["ok"]["issues"][0]["title"], "Written from the page");
  EXPECT_EQ(results["unknownTool"]["error"]["code"], "invalid_request");
  EXPECT_EQ(results["configured"], results["connected"]) << "the id comes back in lower case";
  EXPECT_EQ(results["revoked"], core::Json::parse(R"({"ok":null})"));
  EXPECT_EQ(results["afterRevoke"]["error"]["code"], "connection_revoked");

  // The configuration starts the staged tool, which serves the same board.
  const core::Json server = results["connected"]["ok"]["mcpServers"]["velmora-tickets"];
  ASSERT_TRUE(server.is_object()) << results["connected"].dump();
  EXPECT_EQ(fs::path(server["command"].get<std::string>()).parent_path(), temp_ / "data" / "TicketMCP");
  EXPECT_EQ(server["args"][2], folder_.string());
  const std::string output = run_configured(
      server, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
              R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
              "\n"
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
              "\n"
              R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_issues","arguments":{}}})"
              "\n");
  EXPECT_NE(output.find(R"("id":2,"jsonrpc":"2.0","result")"), std::string::npos) << output;
  EXPECT_NE(output.find("Written from the page"), std::string::npos) << output;
}

}  // namespace
}  // namespace vz::app::tickets
