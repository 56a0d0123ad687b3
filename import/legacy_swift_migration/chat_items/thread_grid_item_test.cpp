/*
 * Stores a fixed set of chats in the fixture's database, feeds candidate lists through the
 * migration, and compares both the returned tally and the grid that ends up stored. Chats go by
 * small numbers that thread_uuid turns into ids, so expectations read as lists of numbers. Numbers
 * without a stored chat, such as 98 and 99, play the missing ones. The last test calls adoption
 * directly, without the item.
 */
#include "import/legacy_swift_migration/chat_items/thread_grid_item.hpp"

#include <fmt/format.h>

#include "import/legacy_swift_migration/chat_items/chats_test_support.hpp"
#include "persistence/chat/chat_thread_grid.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/import/document_adoption.hpp"
#include "persistence/persistence_test_support.hpp"

namespace vz::import::legacy_swift_migration::testing {
namespace {

using Reason = MigrationReason;
using Reasons = std::map<Reason, std::uint32_t>;

class ThreadGrid : public ChatsFixture {
 protected:
  // Chats 1 to 8 are general, two more than a grid takes, and chat 20 belongs to the Agent. The
  // Agent is added first because store_chat writes its id into that thread.
  ThreadGrid() {
    agent_ = add_agent("0a000000-0000-4000-8000-000000000001");
    for (int n = 1; n <= 8; ++n) store_chat(n, false);
    store_chat(20, true);
  }
  void store_chat(int n, bool agent) {
    domain::ChatThread thread = domain::ChatThread::new_general(domain::AgentEngine::ClaudeCode, std::nullopt, 1);
    thread.id = id(n);
    if (agent) thread.profile_id = agent_;
    domain::ChatItem item;
    item.id = "a";
    item.kind = domain::ChatItemKind::User;
    item.text = "hi";
    thread.items.push_back(std::move(item));
    ASSERT_TRUE(persistence::replace_chat_thread_checked(database(), thread.id, std::nullopt, thread,
                                                         persistence::ArchivedThreads::Ignore)
                    .value());
  }
  static core::Uuid id(int n) { return uuid_of(thread_uuid(n)); }
  // An empty focus leaves the key out of the grid altogether, which is a different case from a
  // value that fails to parse.
  ItemOutcome place(std::vector<int> candidates, std::string focused = "") {
    std::vector<core::Uuid> ids;
    for (int n : candidates) ids.push_back(id(n));
    core::Json grid = core::Json::object();
    if (!focused.empty()) grid["focusedThreadID"] = focused;
    sources_->grid = chats::ThreadGridSource{std::move(grid), std::move(ids)};
    return migrate(MigrationItem::ThreadGrid);
  }
  std::optional<domain::ThreadGridDocument> grid() {
    auto loaded = persistence::load_thread_grid(database()).value();
    return loaded.value;
  }
  std::vector<core::Uuid> ids(std::vector<int> numbers) {
    std::vector<core::Uuid> out;
    for (int n : numbers) out.push_back(id(n));
    return out;
  }

  core::Uuid agent_;
};

TEST_F(ThreadGrid, PlaceTheGeneralChatsThatExistInGridOrder) {
  struct Case {
    std::string name;
    std::vector<int> candidates;
    std::string focused;
    std::vector<int> placed;
    int focus;
    Reasons reasons;
    ItemStatus status;
  };
  // In "eight" the wanted focus is chat 8, past the cap of six, so the focus lands on 1; chats 7
  // and 8 leave no reason because the walk stops before looking at them. The Agent chat case drops
  // 20 and falls back to 3, the first one carried.
  const std::vector<Case> cases = {
      {"repeats", {1, 2, 1, 3}, "", {1, 2, 3}, 1, {}, ItemStatus::Migrated},
      {"eight", {1, 2, 3, 4, 5, 6, 7, 8}, thread_uuid(8), {1, 2, 3, 4, 5, 6}, 1, {}, ItemStatus::Migrated},
      {"missing first", {99, 1, 2}, thread_uuid(2), {1, 2}, 2, {{Reason::ThreadNotCarried, 1}}, ItemStatus::Partial},
      {"focus on an Agent chat", {20, 3, 4}, thread_uuid(20), {3, 4}, 3, {{Reason::ThreadNotCarried, 1}},
       ItemStatus::Partial},
      {"upper-case focus", {5, 6}, "7E000000-0000-4000-8000-000000000006", {5, 6}, 6, {}, ItemStatus::Migrated},
      {"focus not a UUID", {5, 6}, "six", {5, 6}, 5, {}, ItemStatus::Migrated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, and a grid left by the case before would win over the new one
    // and turn the outcome into a skip.
    persistence::testing::exec(**database().lock(), "DELETE FROM documents WHERE key = 'thread-grid'");
    const ItemOutcome outcome = place(c.candidates, c.focused);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->migrated, 1u);
    EXPECT_EQ(outcome->reasons, c.reasons);
    EXPECT_EQ(outcome->status(), c.status);
    ASSERT_TRUE(grid());
    EXPECT_EQ(grid()->thread_ids, ids(c.placed));
    EXPECT_EQ(grid()->focused_thread_id, id(c.focus));
  }
}

TEST_F(ThreadGrid, WriteNothingWhenNoCandidateIsAGeneralChatHere) {
  const ItemOutcome outcome = place({20, 98, 99});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->skipped, 1u);
  // Three candidates give one note each, and the closing skip records the same reason again, which
  // makes four.
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::ThreadNotCarried, 4}}));
  EXPECT_EQ(outcome->status(), ItemStatus::Partial);
  EXPECT_FALSE(grid());
}

TEST_F(ThreadGrid, KeepTheGridThisApplicationHas) {
  ASSERT_TRUE(persistence::save_thread_grid(database(), {.schema_version = 1, .thread_ids = ids({7}), .focused_thread_id = id(7)}));
  // The whole stored text is compared, so a change to any part of the document would show, not
  // only one to the chats or the focus.
  const auto before = persistence::testing::text_scalar(**database().lock(), "SELECT document_json FROM documents WHERE key = 'thread-grid'");
  const ItemOutcome outcome = place({1, 2});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->status(), ItemStatus::Skipped);
  EXPECT_EQ(outcome->reasons, (Reasons{{Reason::RustDataExists, 1}}));
  EXPECT_EQ(persistence::testing::text_scalar(**database().lock(), "SELECT document_json FROM documents WHERE key = 'thread-grid'"),
            before);
}

// The item returns early when nothing is carried and so never hands adoption an empty list; only a
// direct call reaches this refusal.
TEST_F(ThreadGrid, RefuseToAdoptAnInvalidGrid) {
  const auto adopted = persistence::adopt_thread_grid(database(), {.schema_version = 1, .thread_ids = {}, .focused_thread_id = id(1)});
  ASSERT_FALSE(adopted.has_value());
  EXPECT_EQ(adopted.error().sentence(), "The thread layout is invalid.");
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing
