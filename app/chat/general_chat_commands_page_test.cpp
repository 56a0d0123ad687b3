// The general chat commands end to end: a page in a real web view makes a
// chat, renames, configures, pins, lists, archives and deletes chats
// through the real bridge and the program's dispatcher, and reads the
// Agent rail.

#include <gtest/gtest.h>

#include "app/test_support/chat_page_fixture.hpp"
#include "app/test_support/shell_harness.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::app::chat_commands {
namespace {

using GeneralChatCommandsPage = app::testing::ChatPageTest;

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
