// The Agent chat commands end to end: a page in a real web view opens an
// Agent's draft, changes its model and plan, renames it, orders the tabs,
// lists, archives and deletes through the real bridge and the program's
// dispatcher, and stages a pasted blob on the draft.

#include <set>

#include <gtest/gtest.h>

#include "app/app_services.hpp"
#include "app/app_state.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/test_support/catalog_page.hpp"
#include "app/test_support/shell_harness.hpp"
#include "app/test_support/test_services.hpp"
#include "chat/chat_revision.hpp"
#include "domain/agent/agent_profile.hpp"
#include "persistence/agent_store.hpp"
#include "persistence/chat_thread_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::chat_commands {
namespace {

[[maybe_unused]] ::testing::Environment* const kAgentChatPageHome =
    ::testing::AddGlobalTestEnvironment(new app::testing::WebViewHome);

constexpr std::string_view kAgentChatPageHelpers = R"JS(
  const shell = window.__VZ_SHELL__;
  const call = (name, request) => shell.invoke(name, { request }).then((ok) => ({ ok }), (error) => ({ error }));
)JS";

class AgentChatCommandsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = app::testing::catalog_page_shell(dispatcher_, loaded_);
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
    auto profile = domain::AgentProfile::create(agent_, "Scout", domain::AgentEngine::ClaudeCode, "", 1'000);
    ASSERT_TRUE(profile.has_value());
    ASSERT_TRUE(persistence::create_agent_profile(services_->persistence.database(), *profile).has_value());
    domain::ChatThread stored;
    stored.id = *core::Uuid::parse("00000000-0000-4000-8000-000000000001");
    stored.profile_id = agent_;
    stored.title = "Stored chat";
    domain::ChatItem item;
    item.id = "item-1";
    item.kind = domain::ChatItemKind::User;
    item.text = "hello";
    item.created_at_unix_ms = 1'000;
    stored.items.push_back(std::move(item));
    stored.created_at_unix_ms = 1'000;
    stored.updated_at_unix_ms = 2'000;
    ASSERT_TRUE(persistence::replace_chat_thread_checked(services_->persistence.database(), stored.id, std::nullopt,
                                                         stored, persistence::ArchivedThreads::Ignore)
                    .value_or(false));
  }
  void TearDown() override {
    shell_.reset();
    state_.stop_runtime();
  }

  core::Json run_page(const std::string& script) {
    return app::testing::run_in_main_window(*shell_, *loaded_, std::string(kAgentChatPageHelpers) + script);
  }

  vz::testing::TempDir dir_;
  AppState state_;
  std::shared_ptr<commands::Dispatcher> dispatcher_ = std::make_shared<commands::Dispatcher>(state_);
  std::shared_ptr<std::set<std::string>> loaded_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<AppServices> services_;
  core::Uuid agent_ = *core::Uuid::parse("00000000-0000-4000-8000-000000000900");
};

TEST_F(AgentChatCommandsPage, ThePageWorksThroughAnAgentsTabStrip) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  core::Json results = run_page(R"JS(
    const v = 1;
    const agentId = "00000000-0000-4000-8000-000000000900";
    const storedId = "00000000-0000-4000-8000-000000000001";
    const draft = await call("create_agent_chat", { supportedSchemaVersion: v, agentId });
    const threadId = draft.ok.id;
    const again = await call("create_agent_chat", [v, agentId]);
    const moved = await call("set_agent_chat_model",
      { supportedSchemaVersion: v, agentId, threadId, expectedRevision: again.ok.revision, provider: "codex",
        model: null });
    const planned = await call("set_agent_chat_plan",
      { supportedSchemaVersion: v, agentId, threadId, expectedRevision: moved.ok.revision, plan: true });
    const renamed = await call("rename_agent_chat_thread",
      { supportedSchemaVersion: v, agentId, threadId, expectedRevision: planned.ok.revision, title: "Tab one" });
    const pasted = await call("stage_chat_blob",
      { schemaVersion: v, threadId, displayName: "note.txt", mimeType: "text/plain", dataBase64: btoa("note") });
    const released = await call("release_chat_attachment",
      { schemaVersion: v, threadId, resourceId: pasted.ok && pasted.ok.resourceId });
    const reordered = await call("reorder_agent_chat_tabs",
      { supportedSchemaVersion: v, agentId, threadIds: [storedId, threadId] });
    const listed = await call("list_agent_chat_summaries", { supportedSchemaVersion: v, agentId });
    const stored = await call("load_agent_chat_thread", { supportedSchemaVersion: v, agentId, threadId: storedId });
    const archived = await call("archive_agent_chat_thread",
      { supportedSchemaVersion: v, agentId, threadId: storedId, expectedRevision: stored.ok.revision });
    // Its tab position gave the draft a new revision.
    const placed = await call("load_agent_chat_thread", { supportedSchemaVersion: v, agentId, threadId });
    const stale = await call("delete_agent_chat_thread",
      { supportedSchemaVersion: v, agentId, threadId, expectedRevision: renamed.ok.revision });
    const deleted = await call("delete_agent_chat_thread",
      { supportedSchemaVersion: v, agentId, threadId, expectedRevision: placed.ok.revision });
    const gone = await call("load_agent_chat_thread", { supportedSchemaVersion: v, agentId, threadId });
    return { draft, again, moved, planned, renamed, pasted, released, reordered, listed, stored, archived, placed,
             stale, deleted, gone, threadId };
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  EXPECT_EQ(results["again"]["ok"]["id"], results["threadId"]) << results.dump();
  EXPECT_EQ(results["moved"]["ok"]["provider"], "codex") << results.dump();
  EXPECT_EQ(results["planned"]["ok"]["plan"], true);
  EXPECT_EQ(results["renamed"]["ok"]["title"], "Tab one");
  EXPECT_EQ(results["pasted"]["ok"]["displayName"], "note.txt") << results["pasted"].dump();
  EXPECT_EQ(results["released"]["ok"], nullptr);
  EXPECT_EQ(results["reordered"]["ok"], nullptr) << results["reordered"].dump();
  core::Json& summaries = results["listed"]["ok"]["summaries"];
  ASSERT_EQ(summaries.size(), 2u) << results["listed"].dump();
  EXPECT_EQ(summaries[0]["id"], results["threadId"]);
  EXPECT_EQ(summaries[0]["tabOrder"], 1.0);
  EXPECT_EQ(summaries[1]["tabOrder"], 0.0);
  EXPECT_EQ(results["stored"]["ok"]["tabOrder"], 0.0);
  EXPECT_EQ(results["archived"]["ok"]["deleted"], true);
  EXPECT_EQ(results["archived"]["ok"]["history"]["summaries"].size(), 1u);
  EXPECT_EQ(results["deleted"]["ok"]["history"]["summaries"], core::Json::array());
  EXPECT_EQ(results["placed"]["ok"]["tabOrder"], 1.0);
  EXPECT_EQ(results["stale"]["error"]["code"], "chat_conflict");
  EXPECT_EQ(results["gone"]["error"]["code"], "chat_not_found");
}

}  // namespace
}  // namespace vz::app::chat_commands
