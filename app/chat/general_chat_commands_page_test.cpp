// The general chat commands end to end: a page in a real web view makes a
// chat, renames, configures, pins, lists, archives and deletes chats
// through the real bridge and the program's dispatcher, and reads the
// Agent rail.

#include <set>

#include <gtest/gtest.h>

#include "app/app_services.hpp"
#include "app/app_state.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/test_support/catalog_page.hpp"
#include "app/test_support/shell_harness.hpp"
#include "app/test_support/test_services.hpp"
#include "persistence/chat_thread_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::chat_commands {
namespace {

[[maybe_unused]] ::testing::Environment* const kChatPageHome =
    ::testing::AddGlobalTestEnvironment(new app::testing::WebViewHome);

constexpr std::string_view kChatPageHelpers = R"JS(
  const shell = window.__VZ_SHELL__;
  const call = (name, request) => shell.invoke(name, { request }).then((ok) => ({ ok }), (error) => ({ error }));
)JS";

class GeneralChatCommandsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = app::testing::catalog_page_shell(dispatcher_, loaded_);
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
  }
  void TearDown() override {
    shell_.reset();
    state_.stop_runtime();
  }

  core::Json run_page(const std::string& script) {
    return app::testing::run_in_main_window(*shell_, *loaded_, std::string(kChatPageHelpers) + script);
  }

  vz::testing::TempDir dir_;
  AppState state_;
  std::shared_ptr<commands::Dispatcher> dispatcher_ = std::make_shared<commands::Dispatcher>(state_);
  std::shared_ptr<std::set<std::string>> loaded_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<AppServices> services_;
};

TEST_F(GeneralChatCommandsPage, ThePageWorksThroughAChatsLife) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  const core::Json results = run_page(R"JS(
    const v = 1;
    const created = await call("create_general_chat", { supportedSchemaVersion: v, provider: "claude", fresh: true });
    const threadId = created.ok.id;
    const renamed = await call("rename_chat_thread",
      { supportedSchemaVersion: v, threadId, expectedRevision: created.ok.revision, title: "From the page" });
    const stale = await call("rename_chat_thread",
      { supportedSchemaVersion: v, threadId, expectedRevision: created.ok.revision, title: "Stale" });
    const secret = await call("rename_chat_thread",
      { supportedSchemaVersion: v, threadId, expectedRevision: renamed.ok.revision,
        title: "-----BEGIN OPENSSH PRIVATE KEY-----" });
    const configured = await call("update_chat_configuration",
      { supportedSchemaVersion: v, threadId, expectedRevision: renamed.ok.revision, provider: "codex",
        mode: "readOnly", plan: true, providerOptions: [{ id: "reasoningEffort", value: "low" }] });
    if (!configured.ok) return { configured };
    const pinned = await call("set_chat_thread_pinned",
      { supportedSchemaVersion: v, threadId, revision: configured.ok.revision, pinned: true });
    const misnamed = await call("set_chat_thread_pinned",
      { supportedSchemaVersion: v, threadId, expectedRevision: pinned.ok.revision, pinned: false });
    const loaded = await call("load_chat_thread", { supportedSchemaVersion: v, threadId, waitForTitle: true });
    const listed = await call("list_chat_summaries", { supportedSchemaVersion: v });
    const archived = await call("archive_chat_thread",
      { supportedSchemaVersion: v, threadId, expectedRevision: pinned.ok.revision });
    const other = await call("create_general_chat", { supportedSchemaVersion: v, provider: "codex" });
    const deleted = await call("delete_chat_thread",
      { supportedSchemaVersion: v, threadId: other.ok.id, expectedRevision: other.ok.revision });
    const gone = await call("load_chat_thread", { supportedSchemaVersion: v, threadId });
    const rail = await call("list_agent_rail_activity", { supportedSchemaVersion: v });
    return { renamed, stale, secret, configured, pinned, misnamed, loaded, listed, archived, deleted, gone, rail,
             threadId };
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  EXPECT_EQ(results["renamed"]["ok"]["title"], "From the page") << results.dump();
  EXPECT_EQ(results["stale"]["error"]["code"], "chat_conflict");
  EXPECT_EQ(results["secret"]["error"]["message"], "The chat title contains sensitive data.");
  EXPECT_EQ(results["configured"]["ok"]["provider"], "codex");
  EXPECT_EQ(results["configured"]["ok"]["plan"], true);
  EXPECT_EQ(results["pinned"]["ok"]["pinned"], true);
  EXPECT_EQ(results["misnamed"]["error"]["message"], "The request could not be read.");
  EXPECT_EQ(results["loaded"]["ok"]["revision"], results["pinned"]["ok"]["revision"]);
  ASSERT_EQ(results["listed"]["ok"]["summaries"].size(), 1u);
  EXPECT_EQ(results["listed"]["ok"]["summaries"][0]["id"], results["threadId"]);
  EXPECT_EQ(results["listed"]["ok"]["summaries"][0]["pinned"], true);
  EXPECT_EQ(results["archived"]["ok"]["deleted"], true);
  EXPECT_TRUE(results["archived"]["ok"]["history"]["summaries"].empty());
  EXPECT_EQ(results["deleted"]["ok"]["deleted"], true);
  EXPECT_EQ(results["deleted"]["ok"]["history"]["lastProvider"], "codex");
  EXPECT_EQ(results["gone"]["error"]["code"], "chat_not_found");
  EXPECT_EQ(results["rail"]["ok"], core::Json::array());
}

}  // namespace
}  // namespace vz::app::chat_commands
