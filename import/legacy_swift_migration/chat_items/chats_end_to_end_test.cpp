// The chat items carried end to end: a fixture profile and chat archive of
// the older application, a run with the migration on, and a second run of
// the chat items that adds nothing.

#include <fmt/format.h>

#include "import/legacy_swift_migration/chat_items/chats_test_support.hpp"
#include "persistence/chat/chat_thread_grid.hpp"
#include "persistence/persistence_test_support.hpp"

namespace vz::import::legacy_swift_migration::testing {
namespace {

constexpr std::array kChatItems{MigrationItem::Chats, MigrationItem::ArchivedChats, MigrationItem::ThreadGrid};

class ChatsEndToEnd : public ChatsFixture {
 protected:
  // Fills the sources with three threads in the archive file, two archived chats and a grid. A
  // failed ASSERT in here only returns from this method, so the tests call it inside
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void arrange() {
    project("code/app");
    write("agents.json", fmt::format(R"([{{"id": "{}", "name": "Ada", "engine": "gemini"}}])", kOlderAda));
    write("workspaces.json", R"([{"path": "~/code/app"}])");
    {
      // The inner block ends the archive object's life before the service is run on the file.
      ArchiveFile archive(archive_path());
      archive.add_thread(1, 3, 2, R"({"places": ["~/code/app"], "pinned": true})");
      archive.add_thread(2, 2, 1, fmt::format(R"({{"profileID": "{}", "workspacePath": "~/code/app"}})", kOlderAda));
      archive.add_thread(3, 1, 1, R"({"status": "running"})");
    }
    sources_->archive = archive_path();
    // One chat was archived in 2023 and one in 2020; the test expects the first to be carried and
    // the second to count as expired.
    sources_->archived = std::vector<core::Json>{
        {{"archivedAt", "2023-11-14T00:00:00Z"}, {"thread", older_thread(4)}},
        {{"archivedAt", "2020-01-01T00:00:00Z"}, {"thread", older_thread(5)}}};
    // The order is 2, 1, 3 with the focus on 3. With chat 2 left out, the test expects 1, 3 and
    // the same focus.
    sources_->grid = chats::ThreadGridSource{core::parse_json(fmt::format(R"({{"focusedThreadID": "{}"}})", thread_uuid(3))).value(),
                                             {uuid_of(thread_uuid(2)), uuid_of(thread_uuid(1)), uuid_of(thread_uuid(3))}};
    ASSERT_TRUE(write_private_atomically(service_->journal_path(), write_journal(Journal::fresh())));
  }
  // Loads the journal afresh at each call and gives a copy, so one taken earlier does not follow
  // later runs.
  Journal journal() { return service_->load_journal().value().value(); }
  // Gives 0 when the item has no count for the reason.
  std::uint32_t reason(MigrationItem item, MigrationReason reason) {
    for (const ReasonCount& count : journal().record(item).reasons) {
      if (count.reason == reason) return count.count;
    }
    return 0;
  }
};

TEST_F(ChatsEndToEnd, CarryTheFixtureChatsAndAddNothingOnASecondRun) {
  ASSERT_NO_FATAL_FAILURE(arrange());
  ASSERT_TRUE(run(service_->run(RunMode::Startup)).has_value());
  const Journal carried = journal();
  const ItemRecord chats = carried.record(MigrationItem::Chats);
  EXPECT_EQ(chats.status, ItemStatus::Migrated);
  EXPECT_EQ(chats.migrated, 3u);
  const core::Uuid app = carried.workspace_ids.at(workspace_key((home_ / "code/app").string()));
  EXPECT_EQ(stored(1)->workspace_id, app);
  EXPECT_TRUE(stored(1)->pinned);
  EXPECT_EQ(stored(2)->profile_id, carried.agent_ids.at(uuid_of(kOlderAda)));
  EXPECT_EQ(stored(2)->task_workspace_id, app);
  // The fixture wrote this thread as running, and it is carried with an error status.
  EXPECT_EQ(stored(3)->status, domain::ChatThreadStatus::Error);
  const ItemRecord archived = carried.record(MigrationItem::ArchivedChats);
  EXPECT_EQ(archived.status, ItemStatus::Migrated);
  EXPECT_EQ(archived.migrated, 1u);
  EXPECT_EQ(reason(MigrationItem::ArchivedChats, MigrationReason::ArchiveExpired), 1u);
  EXPECT_EQ(persistence::testing::scalar(**database().lock(), "SELECT count(*) FROM archived_chat_threads"), 1);
  // Three threads from the archive file and the one archived chat that had not expired.
  EXPECT_EQ(carried.carried_chats.size(), 4u);
  // The Agent chat is left out of the grid; the focus stays on its chat.
  EXPECT_EQ(carried.record(MigrationItem::ThreadGrid).status, ItemStatus::Partial);
  const auto grid = persistence::load_thread_grid(database()).value().value;
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->thread_ids, (std::vector<core::Uuid>{uuid_of(thread_uuid(1)), uuid_of(thread_uuid(3))}));
  EXPECT_EQ(grid->focused_thread_id, uuid_of(thread_uuid(3)));

  Journal again = journal();
  // Only the three chat items are set back to pending. The carried chat ids stay in the journal,
  // and a thread whose id is found there counts as migrated and already present without a write.
  for (MigrationItem item : kChatItems) again.items[item].status = ItemStatus::Pending;
  ASSERT_TRUE(service_->store_journal(again).has_value());
  ASSERT_TRUE(run(service_->run(RunMode::Startup)).has_value());
  EXPECT_EQ(journal().record(MigrationItem::Chats).status, ItemStatus::Migrated);
  EXPECT_EQ(reason(MigrationItem::Chats, MigrationReason::AlreadyPresent), 3u);
  EXPECT_EQ(reason(MigrationItem::ArchivedChats, MigrationReason::AlreadyPresent), 1u);
  EXPECT_EQ(journal().record(MigrationItem::ThreadGrid).status, ItemStatus::Skipped);
  EXPECT_EQ(reason(MigrationItem::ThreadGrid, MigrationReason::RustDataExists), 1u);
  // The count is still three: the second run inserted no thread.
  EXPECT_EQ(persistence::testing::scalar(**database().lock(), "SELECT count(*) FROM chat_threads"), 3);
}

TEST_F(ChatsEndToEnd, CarryNothingWithTheMigrationOff) {
  ASSERT_NO_FATAL_FAILURE(arrange());
  // The service is replaced after arrange, which still needs the first one for its journal path.
  service_ = LegacySwiftMigration::create({.app_data = app_data_, .enabled = false, .source = std::nullopt,
                                           .executor = io_.get_executor(), .clock = clock_,
                                           .preferences = preferences_,
                                           .arms = std::make_shared<profile::ProfileArms>(context_), .owner = {}});
  ASSERT_TRUE(run(service_->run(RunMode::Startup)).has_value());
  EXPECT_EQ(persistence::testing::scalar(**database().lock(), "SELECT count(*) FROM chat_threads"), 0);
  // staged_to stays unset, so no archive was staged either.
  EXPECT_FALSE(sources_->staged_to);
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing
