// The archive shelf and transcript search end to end: a page in a real web
// view calls the five commands through the real bridge and the program's
// dispatcher, over a real main database.

#include <gtest/gtest.h>

#include "app/test_support/chat_page_fixture.hpp"
#include "app/test_support/shell_harness.hpp"
#include "libs/core/clock.hpp"
#include "persistence/chat/chat_shelf.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::app::chat_commands {
namespace {

// Builds a chat with one assistant message and no profile, which makes it a general chat. The id
// must be a valid UUID, since the parse is dereferenced unchecked. updated decides the place in
// the search results: the live chat passes 3'000 to come before those left at 2'000.
domain::ChatThread page_chat(const char* id, const char* title, const char* text, std::int64_t updated = 2'000) {
  domain::ChatThread thread;
  thread.id = *core::Uuid::parse(id);
  thread.provider = domain::AgentEngine::ClaudeCode;
  thread.title = title;
  domain::ChatItem item;
  item.id = "item-1";
  item.kind = domain::ChatItemKind::Assistant;
  item.text = text;
  item.created_at_unix_ms = 1'000;
  thread.items.push_back(std::move(item));
  thread.created_at_unix_ms = 1'000;
  thread.updated_at_unix_ms = updated;
  return thread;
}

// Chats reach the shelf straight through the store, so the page's commands are tested against a
// shelf they did not fill themselves.
class ArchiveSearchPage : public app::testing::ChatPageTest {
 protected:
  void archive(const domain::ChatThread& thread) {
    // The chat has to be stored as live before it can be archived, and the revision is computed
    // from the same value that was just stored. value_or(false) turns both a store error and a
    // refused archive into a test failure. The ASSERT leaves this helper alone, not the calling
    // test.
    store_chat(thread);
    ASSERT_TRUE(persistence::archive_chat(services_->persistence.database(), thread,
                                          persistence::chat_payload_revision(thread).value(),
                                          state_.clock().now_unix_ms())
                    .value_or(false));
  }
};

// One archived chat is restored and the other purged, so the shelf ends empty and the search
// afterwards shows where each went.
TEST_F(ArchiveSearchPage, ThePageWorksTheShelfAndSearchesTranscripts) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  archive(page_chat("00000000-0000-4000-8000-000000000001", "Kept", "an old release plan"));
  archive(page_chat("00000000-0000-4000-8000-000000000002", "Dropped", "scratch"));
  store_chat(page_chat("00000000-0000-4000-8000-000000000003", "Live", "the release is on Friday", 3'000));

  // settle() turns a rejected call into an error value, so an expected refusal does not end the
  // script. about() copies id and revision from the listing, as the window would. The unconfirmed
  // purge comes first with the same revision as the confirmed one, so the later success also shows
  // that the refusal left the entry as it was. The query "Release" has a capital that the stored
  // texts lack, so a match needs a search that ignores case.
  const core::Json results = app::testing::run_in_main_window(*shell_, *loaded_, R"JS(
    const shell = window.__VZ_SHELL__;
    const settle = (promise) => promise.then((ok) => ({ ok }), (error) => ({ error }));
    const v1 = { supportedSchemaVersion: 1 };
    const r = {};
    r.listed = await settle(shell.invoke("list_archived_chats", { request: v1 }));
    const byTitle = (title) => r.listed.ok.find((entry) => entry.title === title);
    const kept = byTitle("Kept"), dropped = byTitle("Dropped");
    const about = (entry, extra) => ({ request: { ...v1, threadId: entry.id, expectedRevision: entry.revision, ...extra } });
    r.restored = await settle(shell.invoke("restore_archived_chat", about(kept)));
    r.unconfirmed = await settle(shell.invoke("purge_archived_chat", about(dropped)));
    r.purged = await settle(shell.invoke("purge_archived_chat", about(dropped, { confirmedByBuilder: true })));
    r.after = await settle(shell.invoke("list_archived_chats", { request: v1 }));
    const search = { ...v1, requestId: "00000000-0000-4000-8000-0000000000aa", query: "Release", limit: 20 };
    r.found = await settle(shell.invoke("search_transcripts", { request: search }));
    r.cancel = await settle(shell.invoke("cancel_transcript_search",
      { request: { ...v1, requestId: search.requestId } }));
    return r;
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  ASSERT_TRUE(results["listed"]["ok"].is_array()) << results["listed"].dump();
  // The live chat is not counted: three are stored, two of them on the shelf.
  EXPECT_EQ(results["listed"]["ok"].size(), 2u);
  EXPECT_EQ(results["restored"], core::Json::parse(R"({"ok":null})")) << results["restored"].dump();
  EXPECT_EQ(results["unconfirmed"]["error"]["message"], "Permanent deletion requires confirmation.");
  EXPECT_EQ(results["purged"], core::Json::parse(R"({"ok":null})")) << results["purged"].dump();
  EXPECT_EQ(results["after"], core::Json::parse(R"({"ok":[]})"));
  // The restored chat is searched with the live one, newest first.
  const core::Json& found = results["found"]["ok"];
  // "an old release plan" and "the release is on Friday" match. The purged chat is gone, and its
  // text "scratch" would not have matched.
  ASSERT_EQ(found["results"].size(), 2u) << results["found"].dump();
  // Updated at 3'000, the live chat comes before the restored one at 2'000.
  EXPECT_EQ(found["results"][0]["snippet"], "the release is on Friday");
  EXPECT_EQ(found["results"][1]["title"], "Kept");
  EXPECT_EQ(found["cancelled"], false);
  // The search has already answered, so its request id names nothing to cancel. That is a plain
  // false and not an error.
  EXPECT_EQ(results["cancel"], core::Json::parse(R"({"ok":false})"));
}

}  // namespace
}  // namespace vz::app::chat_commands
