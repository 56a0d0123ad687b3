/*
 * Runs the chat items over a real database, with sources the test fills and a clock it moves by
 * hand, then compares the tally, the stored rows and the journal. Cases set `sources_` and go
 * through `migrate`; the pacing case drives `store_converted` directly to control the time between
 * threads. `journal_` lives through a whole case, so a second run remembers the ids of the first.
 * Clearing its `carriedChats` in between makes the store, not the journal, detect the duplicates.
 */
#include "import/legacy_swift_migration/chat_items/chats_item.hpp"

#include <ctime>

#include <fmt/format.h>

#include "import/legacy_swift_migration/chat_items/chats_test_support.hpp"
#include "persistence/chat/chat_shelf.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::import::legacy_swift_migration::testing {
namespace {

using Reason = MigrationReason;
using Reasons = std::map<Reason, std::uint32_t>;

class ChatItems : public ChatsFixture {
 protected:
  // A failed outcome is reported and replaced by an empty tally, so the case goes on to its other
  // checks without reading a missing value.
  Tally tally_of(const ItemOutcome& outcome) {
    EXPECT_TRUE(outcome.has_value());
    return outcome ? *outcome : Tally{};
  }
  // Returns the one integer a query yields, which need not be a count: `archived_at` reads a time
  // with it.
  std::int64_t count(const std::string& sql) {
    auto reader = database().read_lock();
    auto query = (*reader)->prepare(sql);
    return query->single_int64().value();
  }
  // The journal as the last checkpoint left it on disk.
  std::set<core::Uuid> checkpointed() {
    // A journal that is missing or cannot be loaded gives an empty set, so empty here means that
    // no carried id has reached the disk.
    auto loaded = service_->load_journal();
    return loaded && *loaded ? (*loaded)->carried_chats : std::set<core::Uuid>{};
  }
};

TEST_F(ChatItems, CarryAStagedArchiveNewestFirstAndAddNothingOnARerun) {
  const core::Uuid ada = add_agent(kOlderAda);
  {
    // The enclosing block closes the database before `migrate` copies it as a plain file.
    ArchiveFile archive(archive_path());
    archive.add_thread(1, 10, 2);
    archive.add_thread(2, 30, 1, fmt::format(R"({{"profileID": "{}"}})", kOlderAda));
    archive.add_thread(3, 20, 1, R"({"provider": "gemini"})");
    archive.add_thread(4, 5, 0);
    archive.add_thread(5, 1, 1, fmt::format(R"({{"profileID": "{}"}})", kOlderGone));
    // One byte more than 268,435,456, the thread payload limit used further down. `zeroblob` lets
    // SQLite produce the value without the test building it.
    archive.exec("INSERT INTO chat_threads VALUES ('huge', 0, zeroblob(268435457))");
  }
  sources_->archive = archive_path();
  sources_->document = "not even JSON";  // never read while an archive is staged
  const Tally tally = tally_of(migrate(MigrationItem::Chats));
  // Threads 1, 2 and 5 are stored. Thread 5 names an agent with no counterpart here, so it becomes
  // a general chat and `OwnerMissing` is only a note.
  EXPECT_EQ(tally.migrated, 3u);
  // The unsupported provider and the oversized row. Thread 4 has no items and is counted nowhere.
  EXPECT_EQ(tally.skipped, 2u);
  EXPECT_EQ(tally.reasons,
            (Reasons{{Reason::ProviderUnsupported, 1}, {Reason::OwnerMissing, 1}, {Reason::SourceTooLarge, 1}}));
  EXPECT_EQ(tally.status(), ItemStatus::Partial);
  EXPECT_EQ(stored(1)->items.size(), 2u);
  EXPECT_EQ(stored(2)->profile_id, ada);
  EXPECT_TRUE(stored(5)->is_general());
  EXPECT_FALSE(stored(3));
  EXPECT_FALSE(stored(4));
  EXPECT_EQ(journal_.carried_chats,
            (std::set<core::Uuid>{uuid_of(thread_uuid(1)), uuid_of(thread_uuid(2)), uuid_of(thread_uuid(5))}));
  // The staging folder went with the item.
  ASSERT_TRUE(sources_->staged_to);
  EXPECT_FALSE(std::filesystem::exists(sources_->staged_to->parent_path()));

  const Tally again = tally_of(migrate(MigrationItem::Chats));
  EXPECT_EQ(again.migrated, 3u);
  EXPECT_EQ(again.reasons.at(Reason::AlreadyPresent), 3u);
  // Remembered ids are not offered to the store; a thread stored here but
  // not remembered is left as stored.
  journal_.carried_chats.clear();
  // With the ids forgotten, all three threads are offered to the store again; it keeps its rows
  // and the journal learns the ids anew.
  const Tally third = tally_of(migrate(MigrationItem::Chats));
  EXPECT_EQ(third.migrated, 3u);
  EXPECT_EQ(third.reasons.at(Reason::AlreadyPresent), 3u);
  EXPECT_EQ(journal_.carried_chats.size(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 3);
}

TEST_F(ChatItems, EndAtOnceWhenTheArchiveCannotBeStagedOrOpened) {
  const std::vector<std::pair<std::function<void()>, Reason>> cases = {
      {[this] { sources_->staging_failure = Reason::NotEnoughSpace; }, Reason::NotEnoughSpace},
      {[this] { ArchiveFile archive(archive_path(), "'2'"); }, Reason::SourceFutureVersion},
      {[this] {
         ArchiveFile archive(archive_path());
         archive.add({"x", 1, std::nullopt});
       },
       Reason::SourceInvalid},
  };
  sources_->archive = archive_path();
  // A pane thread that could be carried, there to show that the item ends before it reaches the
  // panes.
  sources_->panes = std::vector<chats::ThreadPaneSource>{{.thread = older_thread(1)}};
  for (const auto& [arrange, reason] : cases) {
    // Each round starts without a file, since `ArchiveFile` creates its tables and would fail on
    // those of the round before.
    std::filesystem::remove(archive_path());
    sources_->staging_failure.reset();
    arrange();
    EXPECT_EQ(failure_of(migrate(MigrationItem::Chats)), reason);
  }
  EXPECT_FALSE(stored(1));
}

TEST_F(ChatItems, ReadTheDocumentNewestFirstThenThePanes) {
  const core::Uuid app = core::Uuid::v4();
  journal_.workspace_ids[workspace_key(home_.string() + "/code/app")] = app;
  // Twice each id: the row read first is stored, the later one was carried.
  const std::vector<core::Json> rows = {
      older_thread(1, 1, R"({"title": "older", "updatedAt": "2025-05-01T00:00:00Z"})"),
      older_thread(2, 1, R"({"title": "undated", "updatedAt": "not a time"})"),
      older_thread(1, 1, R"({"title": "newer", "updatedAt": "2025-06-01T00:00:00Z"})"),
      older_thread(2, 1, R"({"title": "dated", "updatedAt": "1970-01-01T00:00:00.001Z"})"),
      older_thread(3, 1, R"({"title": "first", "updatedAt": "1960-01-01T00:00:00Z"})"),
      older_thread(3, 1, R"({"title": "second", "updatedAt": null})")};
  // Thread 1 keeps its later time. For thread 2 an unreadable time ranks below one millisecond
  // after the epoch. For thread 3, with a time before 1970 against null, the row listed first
  // wins.
  sources_->document = core::write_json(core::Json(rows));
  sources_->panes = std::vector<chats::ThreadPaneSource>{
      {.workspace_id = "~/code/app", .thread = older_thread(5, 1, R"({"places": ["~/code/site"]})"), .has_draft = true},
      {.workspace_id = "~/code/unknown", .thread = older_thread(6, 1, R"({"places": ["~/code/app"]})")},
      {.thread = older_thread(1)}};
  const Tally tally = tally_of(migrate(MigrationItem::Chats));
  // Six document rows and three panes. Five ids are new; the other four are the second rows of
  // threads 1, 2 and 3 and the pane that repeats thread 1.
  EXPECT_EQ(tally.migrated, 9u);
  EXPECT_EQ(tally.reasons, (Reasons{{Reason::DraftNotKept, 1}, {Reason::AlreadyPresent, 4}}));
  // No reason here stands for a lost thread, yet the status is `Partial`: a note can be enough to
  // lower it.
  EXPECT_EQ(tally.status(), ItemStatus::Partial);
  EXPECT_EQ(stored(1)->title, "newer");
  EXPECT_EQ(stored(2)->title, "dated");
  EXPECT_EQ(stored(3)->title, "first");
  // The pane's own workspace decides, with `~` resolved against the home folder, and not the
  // thread's `places`.
  EXPECT_EQ(stored(5)->workspace_id, app);
  // An unknown pane workspace leaves the thread without one, although its `places` name a folder
  // that is mapped.
  EXPECT_FALSE(stored(6)->workspace_id);

  // Valid JSON, but an object where an array is required, so the whole item fails.
  sources_->document = "{}";
  EXPECT_EQ(failure_of(migrate(MigrationItem::Chats)), Reason::SourceInvalid);
}

TEST_F(ChatItems, SkipEveryThreadAfterTheStoreIsFull) {
  std::vector<core::Json> rows;
  // The rows share one `updatedAt` and are therefore read in list order, which puts the small
  // thread 1 ahead of the long thread 2.
  for (int n = 1; n <= 4; ++n) rows.push_back(older_thread(n, n == 2 ? 40 : 1));
  rows.push_back(core::Json("not a thread"));
  sources_->document = core::write_json(core::Json(rows));
  // Room for the first thread, not for the long second one.
  Tally ignored;
  const auto first = std::get<domain::ChatThread>(chats::convert_thread(rows[0], {}, std::nullopt, ignored));
  // Measured on the converted thread, as the limit applies to what is stored and not to the older
  // JSON. The 200 spare bytes are far too few for 40 items.
  const auto room = static_cast<std::int64_t>(domain::write_chat_thread_json(first).size()) + 200;
  const Tally tally = tally_of(
      migrate(MigrationItem::Chats, {.max_thread_payload_bytes = 268'435'456, .max_live_payload_bytes = room}));
  EXPECT_EQ(tally.migrated, 1u);
  // Threads 2, 3 and 4 and the string. Once the store is full, even a row that is no thread counts
  // as `TargetFull` and not as `ThreadSkipped`.
  EXPECT_EQ(tally.skipped, 4u);
  EXPECT_EQ(tally.reasons, (Reasons{{Reason::TargetFull, 4}}));
  EXPECT_TRUE(stored(1));
  EXPECT_FALSE(stored(3));
}

TEST_F(ChatItems, CheckpointTheCarriedIdsAtMostOnceASecond) {
  Tally tally;
  bool full = false;
  // The first second is counted from here, so a thread carried at once is not yet checkpointed.
  chats::CheckpointPacer pacer(service_, journal_);
  const auto context = chat_context();
  const auto carry = [&](int n) {
    run(chats::store_converted(
        std::get<domain::ChatThread>(chats::convert_thread(older_thread(n), {}, std::nullopt, tally)), Tally{}, tally,
        pacer, full, context));
  };
  carry(1);
  EXPECT_TRUE(checkpointed().empty());
  clock_->advance(std::chrono::milliseconds(999));
  carry(2);
  EXPECT_TRUE(checkpointed().empty());
  clock_->advance(std::chrono::milliseconds(1));
  carry(3);
  // At 1,000 ms the write is due and takes in the two ids that were waiting as well as the new
  // one.
  EXPECT_EQ(checkpointed().size(), 3u);
  carry(4);
  // The interval has begun again, so the fourth id is in memory only.
  EXPECT_EQ(checkpointed().size(), 3u);
  EXPECT_EQ(journal_.carried_chats.size(), 4u);
  EXPECT_EQ(tally.migrated, 4u);
}

TEST_F(ChatItems, StopRememberingAtFortyThousandIds) {
  // Fills the journal to its cap before the item runs.
  for (int n = 0; n < 40'000; ++n) journal_.carried_chats.insert(core::Uuid::v4());
  sources_->document = core::write_json(core::Json(std::vector<core::Json>{older_thread(1)}));
  clock_->advance(std::chrono::seconds(5));
  const Tally tally = tally_of(migrate(MigrationItem::Chats));
  EXPECT_EQ(tally.migrated, 1u);
  EXPECT_TRUE(stored(1));
  // The cap limits what is remembered, not what is carried: the chat is stored, but a rerun would
  // have to rely on the store to recognise it.
  EXPECT_FALSE(journal_.carried_chats.contains(uuid_of(thread_uuid(1))));
  // No id was added, so there was nothing to checkpoint.
  EXPECT_FALSE(std::filesystem::exists(service_->journal_path()));
}

TEST_F(ChatItems, FindNothingWhereTheOlderApplicationKeptNoChats) {
  // A null source in the context selects `NativeChatSources`.
  sources_ = nullptr;
  for (const MigrationItem item : {MigrationItem::Chats, MigrationItem::ArchivedChats, MigrationItem::ThreadGrid}) {
    const Tally tally = tally_of(migrate(item));
    EXPECT_EQ(tally.status(), ItemStatus::NotPresent) << name(item);
    EXPECT_EQ(tally.migrated + tally.skipped, 0u);
  }
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0);
}

class ArchivedChats : public ChatItems {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000'000;
  // Sets the wall clock, against which archive ages are measured; the checkpoint interval uses the
  // monotonic one.
  ArchivedChats() { clock_->set_unix_ms(kNow); }
  // Formats UTC with milliseconds, for times from the epoch on: 1,797,408,000,001 ends in `.001Z`.
  // The fraction matters to the case that lies one millisecond inside the age limit.
  static std::string timestamp(std::int64_t unix_ms) {
    const std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", parts.tm_year + 1900, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, unix_ms % 1000);
  }
  core::Json entry(int n, std::int64_t archived_at_ms, std::optional<core::Json> thread = std::nullopt) {
    return {{"archivedAt", timestamp(archived_at_ms)}, {"thread", thread ? *thread : older_thread(n)}};
  }
  // Needs thread `n` to be on the shelf, since the query must yield a row.
  std::int64_t archived_at(int n) {
    return count("SELECT archived_at_unix_ms FROM archived_chat_threads WHERE id = '" + thread_uuid(n) + "'");
  }
};

TEST_F(ArchivedChats, ShelveWhatIsYoungerThanThirtyDays) {
  sources_->archived = std::vector<core::Json>{entry(1, kNow - chats::kArchiveAgeLimitMs),
                                               entry(2, kNow - chats::kArchiveAgeLimitMs + 1),
                                               entry(3, kNow + 60'000),
                                               core::Json::object(),
                                               {{"archivedAt", "yesterday"}, {"thread", older_thread(4)}},
                                               {{"archivedAt", timestamp(kNow)}},
                                               entry(5, kNow, older_thread(5, 1, R"({"provider": "aider"})")),
                                               entry(6, kNow, older_thread(6, 0))};
  const Tally tally = tally_of(migrate(MigrationItem::ArchivedChats));
  // Entry 2 is one millisecond inside the limit, and entry 3 lies a minute ahead of the clock.
  EXPECT_EQ(tally.migrated, 2u);
  // The empty object, the unreadable time, the missing thread and the unsupported provider. Entry
  // 1 is noted as expired, and entry 6 has no items and goes uncounted.
  EXPECT_EQ(tally.skipped, 4u);
  EXPECT_EQ(tally.reasons,
            (Reasons{{Reason::ArchiveExpired, 1}, {Reason::ThreadSkipped, 3}, {Reason::ProviderUnsupported, 1}}));
  EXPECT_EQ(archived_at(2), kNow - chats::kArchiveAgeLimitMs + 1);
  EXPECT_EQ(archived_at(3), kNow);
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0);

  journal_.carried_chats.clear();
  const Tally again = tally_of(migrate(MigrationItem::ArchivedChats));
  EXPECT_EQ(again.migrated, 2u);
  EXPECT_EQ(again.reasons.at(Reason::AlreadyPresent), 2u);
  EXPECT_EQ(journal_.carried_chats.size(), 2u);
}

TEST_F(ArchivedChats, EndMigratedWhenEveryEntryExpired) {
  // Zero is a valid time, as only negative ones are refused, so the first entry is expired and not
  // skipped.
  sources_->archived = std::vector<core::Json>{entry(1, 0), entry(2, kNow - chats::kArchiveAgeLimitMs)};
  const Tally tally = tally_of(migrate(MigrationItem::ArchivedChats));
  EXPECT_EQ(tally.status(), ItemStatus::Migrated);
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), 0);
}

TEST_F(ArchivedChats, ShelveAChatOfACarriedAgentUnderThatAgent) {
  // Must come before the run, because the conversion works on copies of the journal's maps taken
  // when the item starts.
  const core::Uuid ada = add_agent(kOlderAda);
  sources_->archived =
      std::vector<core::Json>{entry(1, kNow, older_thread(1, 1, fmt::format(R"({{"profileID": "{}"}})", kOlderAda)))};
  const Tally tally = tally_of(migrate(MigrationItem::ArchivedChats));
  EXPECT_EQ(tally.migrated, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads WHERE profile_id = '" + ada.to_string() + "'"), 1);
}

}  // namespace
}  // namespace vz::import::legacy_swift_migration::testing
