// The Agent chat commands end to end: a page in a real web view opens an
// Agent's draft, changes its model and plan, renames it, orders the tabs,
// lists, archives and deletes through the real bridge and the program's
// dispatcher, and stages a pasted blob on the draft.

#include <gtest/gtest.h>

#include "app/test_support/chat_page_fixture.hpp"
#include "app/test_support/shell_harness.hpp"
#include "chat/service/chat_revision.hpp"
#include "domain/agent/agent_profile.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::app::chat_commands {
namespace {

// Seeds one Agent profile and one stored chat before the page runs, so the script begins with a
// history of one and adds the second tab itself. The script sends its commands in sequence and
// returns every reply under its own name in a single JSON object; the checks run on that object
// afterwards. They therefore see each reply as it stood at that moment, not the final state of the
// store.
class AgentChatCommandsPage : public app::testing::ChatPageTest {
 protected:
  void SetUp() override {
    ChatPageTest::SetUp();
    // A fatal assertion in the base set-up returns only from that function, so this check keeps
    // the seeding below from running on services that were never made ready.
    if (HasFatalFailure()) return;
    // The profile's engine is deliberately not the "codex" provider the script later switches the
    // draft to.
    auto profile = domain::AgentProfile::create(agent_, "Scout", domain::AgentEngine::ClaudeCode, "", 1'000);
    ASSERT_TRUE(profile.has_value());
    ASSERT_TRUE(persistence::create_agent_profile(services_->persistence.database(), *profile).has_value());
    domain::ChatThread stored;
    // The script spells this id out again as `storedId`; the two must stay equal, or its load and
    // archive calls name a chat that was never stored.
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
    store_chat(stored);
  }

  // Repeated as `agentId` in the script, whose raw string cannot refer to this member, so change
  // both together.
  core::Uuid agent_ = *core::Uuid::parse("00000000-0000-4000-8000-000000000900");
};

TEST_F(AgentChatCommandsPage, ThePageWorksThroughAnAgentsTabStrip) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // The edits form a chain: the plan change sends the revision returned by the model change, and
  // the rename sends the one returned by the plan change. Moving or dropping a step means rewiring
  // the `expectedRevision` after it. The archive comes before the draft's deletion, and the
  // history counts below depend on that order.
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
  // The stored chat and the draft make two. This is fatal because the lines below index both
  // entries.
  ASSERT_EQ(summaries.size(), 2u) << results["listed"].dump();
  EXPECT_EQ(summaries[0]["id"], results["threadId"]);
  // Positions are zero-based indexes into the `threadIds` sent: the stored chat was first and gets
  // 0, the draft second and gets 1. The draft is still listed first, so the summaries do not come
  // in tab order.
  EXPECT_EQ(summaries[0]["tabOrder"], 1.0);
  EXPECT_EQ(summaries[1]["tabOrder"], 0.0);
  EXPECT_EQ(results["stored"]["ok"]["tabOrder"], 0.0);
  EXPECT_EQ(results["archived"]["ok"]["deleted"], true);
  // Archiving takes the stored chat out of the two summaries, which leaves the draft; deleting the
  // draft then leaves an empty array.
  EXPECT_EQ(results["archived"]["ok"]["history"]["summaries"].size(), 1u);
  EXPECT_EQ(results["deleted"]["ok"]["history"]["summaries"], core::Json::array());
  EXPECT_EQ(results["placed"]["ok"]["tabOrder"], 1.0);
  // This delete sent the revision from the rename, which the reordering had since replaced. The
  // refusal leaves the draft in place, so the next delete, with the freshly loaded revision, can
  // succeed.
  EXPECT_EQ(results["stale"]["error"]["code"], "chat_conflict");
  EXPECT_EQ(results["gone"]["error"]["code"], "chat_not_found");
}

}  // namespace
}  // namespace vz::app::chat_commands
