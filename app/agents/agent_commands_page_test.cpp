// The Agent commands end to end: a page in a real web view calls them
// through the real bridge and the program's dispatcher, over a real main
// database file, and a sandboxed frame inside the page cannot edit an Agent.

#include <set>

#include <gtest/gtest.h>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/catalog_page.hpp"
#include "app/test_support/shell_harness.hpp"
#include "app/test_support/test_services.hpp"
#include "persistence/agents/agent_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::agent_commands_page {
namespace {

[[maybe_unused]] ::testing::Environment* const kAgentPageHome =
    ::testing::AddGlobalTestEnvironment(new app::testing::WebViewHome);

// The program's dispatcher, with the names of the commands that reached it.
// The page's objects keep the page's member order: compare them as sets.
nlohmann::json unordered_json(const core::Json& value) { return nlohmann::json::parse(value.dump()); }

class AgentCommandsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = app::testing::catalog_page_shell(dispatcher_, loaded_);
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
  }
  void TearDown() override {
    shell_.reset();
    state_.stop_runtime();
  }

  vz::testing::TempDir dir_;
  AppState state_;
  std::shared_ptr<app::testing::RecordingDispatcher> dispatcher_ =
      std::make_shared<app::testing::RecordingDispatcher>(state_);
  std::shared_ptr<std::set<std::string>> loaded_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<AppModules> services_;
};

TEST_F(AgentCommandsPage, ThePageMakesListsEditsAndArrangesAgents) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  const core::Json results = app::testing::run_in_main_window(*shell_, *loaded_, R"JS(
    const shell = window.__VZ_SHELL__;
    const settle = (promise) => promise.then((ok) => ({ ok }), (error) => ({ error }));
    const v1 = { supportedSchemaVersion: 1 };
    const create = (name, engine, extra) => settle(shell.invoke("create_agent", { request: {
      supportedSchemaVersion: 1, name, engine, purpose: "Keeps\r\nthe books", confirmedByBuilder: true, ...extra } }));
    const out = {};
    out.ada = await create("Ada", "codex", {});
    out.bo = await create("Bo", "claude-code", { avatar: { form: "hex", swatch: 3, eyes: "dot" } });
    const a = out.ada.ok.id, b = out.bo.ok.id;
    out.listed = await settle(shell.invoke("list_agent_profiles", { request: v1 }));
    out.loaded = await settle(shell.invoke("load_agent_profile", { request: { ...v1, agentId: b } }));
    const edit = { ...v1, agentId: a, name: "Ada Lovelace", engine: "gemini", brief: "Counts\rthe numbers",
                   defaultPlan: false, defaultProviderOptions: [], reflectionMode: "off",
                   allowAgentScheduling: false, allowAgentMessaging: true, confirmedByBuilder: true,
                   disabledPluginIDs: ["slack"] };
    out.updated = await settle(shell.invoke("update_agent_profile", { request: edit }));
    out.arranged = await settle(shell.invoke("list_agent_arrangement", { request: v1 }));
    out.moved = await settle(shell.invoke("move_agent", { request: { ...v1, agentId: b, toIndex: 0 } }));
    out.pinned = await settle(shell.invoke("set_agent_pinned", { request: { ...v1, agentId: a, pinned: true } }));
    out.resume = await settle(shell.invoke("agent_resume_preferences_get", { request: { schemaVersion: 1 } }));
    out.resumeSet = await settle(shell.invoke("agent_resume_preferences_set",
                                              { request: { schemaVersion: 1, alwaysResume: true } }));
    out.starters = await settle(shell.invoke("list_agent_starters", { request: { supportedCatalogVersion: 1 } }));

    // A sandboxed frame (an origin of its own) forges a whole, valid edit
    // straight to the bridge's handler, and looks for its parent's shell.
    const probe = await (await fetch("/frame-probe.js")).text();
    out.frame = await new Promise((resolve) => {
      setTimeout(() => resolve("no report from the frame"), 20000);
      window.addEventListener("message", (event) => { if (event.data && event.data.probe) resolve(event.data.probe); });
      const frame = document.createElement("iframe");
      frame.setAttribute("sandbox", "allow-scripts");
      frame.name = JSON.stringify({ cmd: "update_agent_profile", request: { ...edit, name: "Framed" } });
      frame.srcdoc = "<!doctype html><script>" + probe + "</script>";
      document.body.appendChild(frame);
    });
    out.after = await settle(shell.invoke("load_agent_profile", { request: { ...v1, agentId: a } }));
    return out;
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();

  const core::Json& ada = results["ada"]["ok"];
  const core::Json& bo = results["bo"]["ok"];
  ASSERT_TRUE(ada.is_object()) << results["ada"].dump();
  EXPECT_EQ(ada["purpose"], "Keeps\nthe books");
  EXPECT_EQ(unordered_json(bo["avatar"]), unordered_json(core::Json{{"form", "hex"}, {"swatch", 3}, {"eyes", "dot"}}));

  ASSERT_EQ(results["listed"]["ok"].size(), 2u) << results["listed"].dump();
  EXPECT_EQ(results["listed"]["ok"][0]["id"], ada["id"]);
  EXPECT_EQ(unordered_json(results["loaded"]["ok"]["avatar"]), unordered_json(bo["avatar"]));
  EXPECT_EQ(results["loaded"]["ok"]["brief"], "Keeps\nthe books");

  const core::Json& updated = results["updated"]["ok"];
  ASSERT_TRUE(updated.is_object()) << results["updated"].dump();
  EXPECT_EQ(updated["name"], "Ada Lovelace");
  EXPECT_EQ(updated["engine"], "gemini");
  EXPECT_EQ(updated["brief"], "Counts\nthe numbers");
  EXPECT_EQ(updated["disabledPluginIDs"], core::Json::array({"slack"}));
  EXPECT_EQ(updated["allowAgentScheduling"], false);

  const auto order = [&](const char* member) {
    std::vector<std::string> names;
    for (const core::Json& agent : results[member]["ok"]) {
      names.push_back(agent["name"].get<std::string>() + (agent["pinned"].get<bool>() ? "*" : "") + " " +
                      std::to_string(agent["order"].get<int>()));
    }
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(order("arranged"), (Names{"Ada Lovelace 0", "Bo 1"})) << results["arranged"].dump();
  EXPECT_EQ(order("moved"), (Names{"Bo 0", "Ada Lovelace 1"}));
  EXPECT_EQ(order("pinned"), (Names{"Ada Lovelace* 0", "Bo 0"}));

  EXPECT_EQ(unordered_json(results["resume"]["ok"]),
            unordered_json(core::Json{{"schemaVersion", 1}, {"alwaysResume", false}, {"readOnly", false}}));
  EXPECT_EQ(unordered_json(results["resumeSet"]["ok"]),
            unordered_json(core::Json{{"schemaVersion", 1}, {"alwaysResume", true}, {"readOnly", false}}));
  ASSERT_EQ(results["starters"]["ok"].size(), 5u) << results["starters"].dump();
  EXPECT_EQ(results["starters"]["ok"][0]["id"], "keep-a-memory");

  const core::Json& frame = results["frame"];
  ASSERT_TRUE(frame.is_object()) << results.dump();
  EXPECT_EQ(frame["hasShell"], false);
  EXPECT_EQ(frame["parentShell"], "blocked");
  if (frame["hasHandler"] == true) {
    EXPECT_EQ(frame["direct"]["error"]["code"], "invalid_request") << frame.dump();
  }
  EXPECT_EQ(std::count(dispatcher_->reached.begin(), dispatcher_->reached.end(), "update_agent_profile"), 1)
      << "only the page's own edit reached the dispatcher";
  EXPECT_EQ(results["after"]["ok"]["name"], "Ada Lovelace");
}

}  // namespace
}  // namespace vz::app::agent_commands_page
