// The archive shelf on a real main database file, with the time read from a
// manual clock so that thirty days pass without waiting.

#include "persistence/chat/chat_shelf.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence {
namespace {

using chat_testing::agent_thread;
using chat_testing::chat_id;
using chat_testing::general_thread;
using chat_testing::with_reply;
using vz::testing::error_of;

// The retention as a duration, so that clock_.advance() takes exactly the milliseconds the shelf
// compares against.
constexpr auto kThirtyDays = std::chrono::milliseconds(kArchiveRetentionMs);

// Runs the shelf functions against the fixture's real database at the manual clock's time. The
// helpers come in two kinds: archived(), restore(), purge() and listed() go through the public
// functions, while shelf_revision(), shelf_rows() and put_shelved() reach the table directly, to
// check a result without running a clean-up or to plant a row that archive_chat would not write.
class ChatShelf : public chat_testing::ChatStoreFile {
 protected:
  std::int64_t now() const { return clock_.now_unix_ms(); }

  // Stores the thread live and archives it now; the shelf revision.
  std::string archived(const domain::ChatThread& thread) {
    // The thread has to be live first, because archive_chat moves only a live thread equal to the
    // one passed in.
    store(thread);
    auto done = archive_chat(database(), thread, live_revision(thread), now());
    EXPECT_EQ(chat_testing::outcome(done), "true");
    // archive_chat answers only true or false, so the new shelf revision is read back from the
    // row.
    return shelf_revision(thread.id);
  }
  std::string live_revision(const domain::ChatThread& thread) { return chat_payload_revision(thread).value(); }
  std::string shelf_revision(const core::Uuid& id) {
    return text("SELECT revision FROM archived_chat_threads WHERE id = '" + id.to_string() + "'");
  }
  // The clock's present time decides whether the entry has expired, so a test ages an entry by
  // advancing the clock before this call. Smaller limits can be passed to reach the quota of the
  // live store.
  DbResult<bool> restore(const core::Uuid& id, std::optional<core::Uuid> scope, const std::string& revision,
                         const ArchiveShelfLimits& limits = kArchiveShelfLimits) {
    return finish_archived_chat(database(), id, scope, revision, now(), FinishArchived::Restore, limits);
  }
  DbResult<bool> purge(const core::Uuid& id, std::optional<core::Uuid> scope, const std::string& revision) {
    return finish_archived_chat(database(), id, scope, revision, now(), FinishArchived::Purge);
  }
  // Not a pure read: each call first deletes expired entries of the scope. Tests that need to see
  // an expired row in place must count rows before they list. A failed listing is reported and
  // yields an empty vector, so the test goes on.
  std::vector<ArchivedChatEntry> listed(std::optional<core::Uuid> scope = std::nullopt) {
    auto listing = list_archived_chats(database(), scope, now());
    EXPECT_TRUE(listing.has_value()) << listing.error().to_string();
    return listing ? listing->entries : std::vector<ArchivedChatEntry>{};
  }
  // A snapshot of every row and column in id order, for before-and-after comparison. The payload
  // is in hex so that a single changed byte shows, and an empty shelf gives an empty string
  // instead of NULL.
  std::string shelf_rows() {
    return text(
        "SELECT COALESCE(group_concat(id || ' ' || COALESCE(profile_id, '-') || ' ' || schema_version || ' ' || "
        "archived_at_unix_ms || ' ' || revision || ' ' || hex(payload), char(10)), '') "
        "FROM (SELECT * FROM archived_chat_threads ORDER BY id)");
  }
  // A shelf row as another build or damage could have left it.
  void put_shelved(std::string_view id, std::optional<std::string_view> scope, std::int64_t version,
                   std::int64_t archived_at, std::string_view payload) {
    // The lock is held for this one insert and released on return, so calls can be repeated inside
    // a transaction opened beforehand on the same connection.
    auto guard = database_->lock();
    auto insert = (*guard)->prepare("INSERT INTO archived_chat_threads VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(insert.has_value());
    // Every planted row gets the same revision, 64 times the letter a, so a test can present a
    // matching one without reading it back.
    ASSERT_TRUE(insert->bind_all(id, scope, version, archived_at, std::string(64, 'a'), Blob{payload}).has_value());
    auto done = insert->run();
    ASSERT_TRUE(done.has_value()) << done.error().detail();
  }

  // Time stands still unless a test moves it, so two archivings in a row carry the same archive
  // time.
  core::ManualClock clock_;
};

TEST_F(ChatShelf, AChatGoesOntoTheShelfAndComesBackUnchanged) {
  const domain::ChatThread thread = with_reply(general_thread(chat_id(1), 2'000, "Plans for the week"));
  store(thread);
  // Taken before archiving, to prove at the end that the round trip keeps the stored bytes and not
  // just an equal thread.
  const std::string live_payload = text("SELECT hex(payload) FROM chat_threads");
  const std::int64_t archived_at = now();
  ASSERT_EQ(chat_testing::outcome(archive_chat(database(), thread, live_revision(thread), archived_at)), "true");
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0);
  expect_consistent_totals();

  // A day passes so that the archive time in the listing can be told apart from the time of the
  // listing itself.
  clock_.advance(std::chrono::hours(24));
  const std::vector<ArchivedChatEntry> entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, thread.id);
  EXPECT_EQ(entries[0].profile_id, std::nullopt);
  EXPECT_EQ(entries[0].title, "Plans for the week");
  EXPECT_EQ(entries[0].archived_at_unix_ms, archived_at);
  EXPECT_EQ(entries[0].expires_at_unix_ms, archived_at + kArchiveRetentionMs);
  EXPECT_EQ(entries[0].revision, shelf_revision(thread.id));
  // Compared as whole text, which fixes the key order and requires an explicit null for a general
  // chat's profile.
  EXPECT_EQ(core::write_json(to_json(entries[0])),
            R"({"schemaVersion":1,"id":")" + thread.id.to_string() +
                R"(","profileId":null,"title":"Plans for the week","revision":")" + entries[0].revision +
                R"(","archivedAtUnixMs":)" + std::to_string(archived_at) + R"(,"expiresAtUnixMs":)" +
                std::to_string(archived_at + kArchiveRetentionMs) + "}");
  EXPECT_EQ(chat_testing::outcome(archived_chat_exists(database(), thread.id)), "true");

  ASSERT_EQ(chat_testing::outcome(restore(thread.id, std::nullopt, entries[0].revision)), "true");
  // Back with its own update time and the very same payload.
  EXPECT_EQ(loaded(thread.id), thread);
  EXPECT_EQ(text("SELECT hex(payload) FROM chat_threads"), live_payload);
  EXPECT_EQ(count("SELECT updated_at_unix_ms FROM chat_threads"), thread.updated_at_unix_ms);
  EXPECT_EQ(shelf_rows(), "");
  expect_consistent_totals();
}

TEST_F(ChatShelf, AnEntryExpiresExactlyThirtyDaysAfterItWasArchived) {
  struct Case {
    std::chrono::milliseconds later;
    bool on_shelf;
  };
  // The two sides of the boundary. After 2,591,999,999 ms the cut-off lies 1 ms before the archive
  // time and the entry stays; after 2,592,000,000 ms the cut-off equals the archive time and the
  // entry is expired.
  for (const Case& c : {Case{kThirtyDays - std::chrono::milliseconds(1), true}, Case{kThirtyDays, false}}) {
    SCOPED_TRACE(c.later.count());
    // Gives each case its own id: the remainders 999 and 0 become chats 1000 and 1.
    const domain::ChatThread thread = general_thread(chat_id(c.later.count() % 1000 + 1));
    const std::string revision = archived(thread);
    clock_.advance(c.later);
    EXPECT_EQ(listed().size(), c.on_shelf ? 1u : 0u);
    // Purge and restore agree with the listing; only an expired entry has
    // been cleaned away by then.
    EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), c.on_shelf ? 1 : 0);
    if (!c.on_shelf) {
      EXPECT_EQ(chat_testing::outcome(archived_chat_exists(database(), thread.id)), "false");
      continue;
    }
    // Also empties the shelf for the second case, which expects a row count of zero.
    EXPECT_EQ(chat_testing::outcome(purge(thread.id, std::nullopt, revision)), "true");
  }
}

TEST_F(ChatShelf, AnExpiredEntryCanNeitherBeRestoredNorPurgedAndLingersUntilItsScopeIsCleaned) {
  const domain::ChatThread thread = general_thread(chat_id(1));
  const std::string revision = archived(thread);
  clock_.advance(kThirtyDays);
  // Both calls present the right id, scope and revision, so age alone makes them answer false.
  EXPECT_EQ(chat_testing::outcome(restore(thread.id, std::nullopt, revision)), "false");
  EXPECT_EQ(chat_testing::outcome(purge(thread.id, std::nullopt, revision)), "false");
  // The existence check ignores age, so it still sees the expired row that the two calls above
  // treated as absent.
  EXPECT_EQ(chat_testing::outcome(archived_chat_exists(database(), thread.id)), "true");
  // A refused finish rolls its clean-up back with it; another scope's
  // listing leaves the entry alone.
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  EXPECT_TRUE(listed(agent).empty());
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), 1);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), 0);
  // Expiry deletes the chat for good; it does not return to the live threads.
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0);
}

TEST_F(ChatShelf, ARestoreOrPurgeMustPresentTheRevisionOfTheArchivingTheWindowListed) {
  const domain::ChatThread thread = general_thread(chat_id(1));
  const std::string first = archived(thread);
  ASSERT_EQ(chat_testing::outcome(restore(thread.id, std::nullopt, first)), "true");
  // Same content at the same clock time, so only the random part of the shelf revision can make
  // the second differ from the first.
  ASSERT_EQ(chat_testing::outcome(archive_chat(database(), thread, live_revision(thread), now())), "true");
  const std::string second = shelf_revision(thread.id);
  EXPECT_NE(first, second) << "each archiving draws a new revision";
  EXPECT_EQ(second.size(), 64u);

  // Both tables are captured, since a wrongly accepted restore would change the live side as well
  // as the shelf.
  const std::string before = shelf_rows() + chat_tables();
  EXPECT_EQ(chat_testing::outcome(restore(thread.id, std::nullopt, first)), "false");
  EXPECT_EQ(chat_testing::outcome(purge(thread.id, std::nullopt, first)), "false");
  // The revision is the current one here, but the scope is a profile the chat does not belong to,
  // and that alone is enough to refuse.
  EXPECT_EQ(chat_testing::outcome(purge(thread.id, chat_id(7), second)), "false");
  EXPECT_EQ(shelf_rows() + chat_tables(), before);
  EXPECT_EQ(chat_testing::outcome(purge(thread.id, std::nullopt, second)), "true");
  EXPECT_EQ(chat_testing::outcome(purge(thread.id, std::nullopt, second)), "false");
  EXPECT_EQ(shelf_rows(), "");
}

TEST_F(ChatShelf, OnlyTheLiveThreadAsTheCallerSawItIsArchived) {
  const domain::ChatThread seen = general_thread(chat_id(1));
  store(seen);
  const domain::ChatThread changed = with_reply(seen);
  // Moves the live thread on, so that `seen` and its revision are now out of date, as if another
  // window had added the reply.
  ASSERT_EQ(chat_testing::outcome(replace(seen.id, seen, changed)), "true");
  const std::string before = chat_tables();
  EXPECT_EQ(chat_testing::outcome(archive_chat(database(), seen, live_revision(seen), now())), "false");
  EXPECT_EQ(chat_tables(), before);
  EXPECT_EQ(shelf_rows(), "");
  // Never stored, which stands for a thread deleted before the archive request arrived.
  const domain::ChatThread gone = general_thread(chat_id(2));
  EXPECT_EQ(chat_testing::outcome(archive_chat(database(), gone, live_revision(gone), now())), "false");
  EXPECT_EQ(shelf_rows(), "");
}

TEST_F(ChatShelf, ALiveThreadOfTheSameIdKeepsTheEntryOnTheShelf) {
  const domain::ChatThread thread = general_thread(chat_id(1), 2'000, "Archived");
  const std::string revision = archived(thread);
  const domain::ChatThread newer = general_thread(chat_id(1), 3'000, "Live again");
  // Storing a live thread succeeds although the shelf holds the same id. The conflict surfaces
  // only at the restore, which must overwrite neither side.
  store(newer);
  const std::string before = shelf_rows() + chat_tables();
  EXPECT_EQ(chat_testing::outcome(restore(thread.id, std::nullopt, revision)), "false");
  EXPECT_EQ(shelf_rows() + chat_tables(), before);
  EXPECT_EQ(loaded(thread.id), newer);
}

TEST_F(ChatShelf, AnAgentsChatsHaveAShelfOfTheirOwn) {
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  const domain::ChatThread mine = agent_thread(chat_id(1), agent);
  const std::string revision = archived(mine);
  archived(general_thread(chat_id(2)));

  ASSERT_EQ(listed(agent).size(), 1u);
  EXPECT_EQ(listed(agent)[0].id, mine.id);
  EXPECT_EQ(listed(agent)[0].profile_id, agent);
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].id, chat_id(2));
  // The id and revision are right but the general scope is not the entry's own, so the Agent's
  // chat is not found.
  EXPECT_EQ(chat_testing::outcome(restore(mine.id, std::nullopt, revision)), "false");

  // With its Agent gone the chat cannot come back, and stays on the shelf
  // until it is purged or expires.
  exec("DELETE FROM agents WHERE id = '" + agent.to_string() + "'");
  const std::string before = shelf_rows();
  EXPECT_EQ(error_of(restore(mine.id, agent, revision)).sentence(), "The agent no longer exists.");
  EXPECT_EQ(shelf_rows(), before);
  EXPECT_EQ(count("SELECT count(*) FROM chat_threads"), 0);
  EXPECT_EQ(chat_testing::outcome(purge(mine.id, agent, revision)), "true");
  // The row left over is the general chat archived at the start.
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), 1);
}

TEST_F(ChatShelf, TheQuotaCountsEveryScope) {
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  const domain::ChatThread general = general_thread(chat_id(1));
  archived(general);
  // Only one chat is on the shelf at this point, so the query yields the shelf's whole size.
  const std::int64_t shelved = count("SELECT length(payload) FROM archived_chat_threads");
  const domain::ChatThread theirs = agent_thread(chat_id(2), agent);
  store(theirs);
  // The second chat is not shelved yet, so its size comes from the same preparation that produces
  // a stored payload.
  const auto payload = static_cast<std::int64_t>(
      prepare_chat_thread_input(theirs.id, theirs, EmptyThread::Refuse).value()->payload.size());

  ArchiveShelfLimits limits;
  // One byte short of both chats together. With payloads of 300 and 320 bytes the limit would be
  // 619 and refuse the second, while 620 admits it, so the bound is inclusive. The first chat
  // belongs to another scope, which shows that the scopes share one quota.
  limits.max_shelf_bytes = shelved + payload - 1;
  const std::string before = chat_tables() + shelf_rows();
  EXPECT_EQ(error_of(archive_chat(database(), theirs, live_revision(theirs), now(), limits)).sentence(),
            "Archived chats exceeded the storage limit.");
  EXPECT_EQ(chat_tables() + shelf_rows(), before);
  limits.max_shelf_bytes = shelved + payload;
  EXPECT_EQ(chat_testing::outcome(archive_chat(database(), theirs, live_revision(theirs), now(), limits)), "true");
}

TEST_F(ChatShelf, AChatOverTheShelfsBoundStaysLiveWithASentenceOfItsOwn) {
  domain::ChatThread large = general_thread(chat_id(1));
  // The text alone fills the bound, so the JSON around it pushes the payload over. The live store
  // still accepts it, which is what lets the chat stay in the history.
  large.items[0].text = std::string(static_cast<std::size_t>(kMaxArchivedChatPayloadBytes), 'x');
  store(large);
  const std::string before = chat_tables();
  EXPECT_EQ(error_of(archive_chat(database(), large, live_revision(large), now())).sentence(),
            "This chat is too large to archive. It stays in your history, where you can still delete it.");
  EXPECT_EQ(chat_tables(), before);
  EXPECT_EQ(shelf_rows(), "");
  expect_consistent_totals();
}

TEST_F(ChatShelf, ARestoreNeedsRoomInTheLiveStore) {
  const domain::ChatThread thread = general_thread(chat_id(1));
  const std::string revision = archived(thread);
  // A second live chat makes the live total non-zero, so the check must add the returning payload
  // to what is already there.
  store(general_thread(chat_id(2)));
  ArchiveShelfLimits limits;
  // One byte less than the live payloads and the archived one together. The refused restore leaves
  // the entry and its revision intact, so the same call succeeds once the limit grows by one byte.
  limits.live.max_live_payload_bytes = count("SELECT sum(length(payload)) FROM chat_threads") +
                                       count("SELECT length(payload) FROM archived_chat_threads") - 1;
  EXPECT_EQ(error_of(restore(thread.id, std::nullopt, revision, limits)).sentence(), "The chat archive is too large.");
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), 1);
  limits.live.max_live_payload_bytes += 1;
  EXPECT_EQ(chat_testing::outcome(restore(thread.id, std::nullopt, revision, limits)), "true");
}

TEST_F(ChatShelf, ADamagedEntryIsLeftOutOfTheListingAndCanNeitherBeRestoredNorPurged) {
  const domain::ChatThread good = general_thread(chat_id(1), 2'000, "Good");
  archived(good);
  // Used under the id of chat 5 further down. The mismatch does not count as damage there, because
  // the clean-up deletes that row by age before the listing reads it.
  const std::string payload = domain::write_chat_thread_json(general_thread(chat_id(2)));
  // An id with letters is needed, since upper case would not alter one made of digits alone.
  const std::string upper = chat_testing::upper_case_text(chat_testing::lettered_id(3));
  put_shelved(chat_id(2).to_string(), std::nullopt, 1, now(), "not a chat");
  // The payload is a good chat, so the upper-case spelling of the id is the damage here.
  put_shelved(upper, std::nullopt, 1, now(),
              domain::write_chat_thread_json(general_thread(chat_testing::lettered_id(3))));
  put_shelved(chat_id(4).to_string(), std::nullopt, 2, now(), "a newer build's form");
  // An expired entry, which the listing cleans although other rows fail.
  put_shelved(chat_id(5).to_string(), std::nullopt, 1, now() - kArchiveRetentionMs, payload);

  auto listing = list_archived_chats(database(), std::nullopt, now());
  ASSERT_TRUE(listing.has_value()) << listing.error().to_string();
  ASSERT_EQ(listing->entries.size(), 1u);
  EXPECT_EQ(listing->entries[0].title, "Good");
  // The unreadable payload and the upper-case id. The row of schema version 2 is counted apart, as
  // newer data and not as damage.
  EXPECT_EQ(listing->skipped, 2);
  EXPECT_EQ(listing->newer, 1);
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads WHERE id = '" + chat_id(5).to_string() + "'"), 0);
  // Only the newer entry leaves a notice; the two damaged ones add none.
  const std::vector<RecoveryNotice> notices = database().held_notices().take();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, "future_archived_chats");

  // Matches the revision put_shelved writes, so both calls find their row and fail on its content
  // instead of answering false.
  const std::string revision(64, 'a');
  EXPECT_EQ(error_of(purge(chat_id(2), std::nullopt, revision)).kind(), domain::AppErrorKind::Serialization);
  EXPECT_EQ(error_of(restore(chat_id(4), std::nullopt, revision)).kind(), domain::AppErrorKind::UnsupportedSchema);
  // Five rows were on the shelf and only the expired one is gone; the refused purge and restore
  // removed nothing.
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), 4);
}

TEST_F(ChatShelf, ACleanUpRemovesAtMostAHundredExpiredEntriesOfItsScopeOldestFirst) {
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  // Not a readable chat, which is harmless here because these entries are expired and never reach
  // the listing.
  const std::string payload = "{}";
  const std::int64_t expired = now() - kArchiveRetentionMs;
  {
    // One transaction around all the inserts. The guard is dropped at the end of the block because
    // put_shelved takes the lock itself for each row.
    auto guard = database_->lock();
    vz::persistence::testing::exec(**guard, "BEGIN");
  }
  // A higher number means an older entry: chat 1 expired just now and chat 102 is 101 ms older. A
  // batch of 100, oldest first, therefore removes chats 102 down to 3.
  for (int i = 0; i < 102; ++i) put_shelved(chat_id(i + 1).to_string(), std::nullopt, 1, expired - i, payload);
  put_shelved(chat_id(200).to_string(), agent.to_string(), 1, expired, payload);
  // Older than all the others, so it would be the first to go if the clean-up did not look at the
  // schema version.
  put_shelved(chat_id(201).to_string(), std::nullopt, 2, expired - 1'000, payload);
  exec("COMMIT");

  // Empty although two expired rows remain, because the listing filters by the cut-off and does
  // not rely on the clean-up having removed everything.
  EXPECT_TRUE(listed().empty());
  // The two newest of the general scope's expired entries are left for the
  // next clean-up; the Agent's and the newer build's entries are not touched.
  EXPECT_EQ(text("SELECT group_concat(id, ' ') FROM (SELECT id FROM archived_chat_threads ORDER BY id)"),
            chat_id(1).to_string() + " " + chat_id(2).to_string() + " " + chat_id(200).to_string() + " " +
                chat_id(201).to_string());
  // The second listing runs another clean-up, which takes chats 1 and 2.
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(count("SELECT count(*) FROM archived_chat_threads"), 2);
}

TEST_F(ChatShelf, AnEntryArchivedAtTheEndOfTimeExpiresAtTheEndOfTime) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  // One millisecond before the largest time, so adding thirty days would overflow; the expiry must
  // stop at the maximum instead.
  clock_.set_unix_ms(kLast - 1);
  const domain::ChatThread thread = general_thread(chat_id(1));
  archived(thread);
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].expires_at_unix_ms, kLast);
  // The same at the other end: five above the minimum, less thirty days, must stop at the minimum
  // and not wrap round to a far future cut-off.
  EXPECT_EQ(archive_expiry_cutoff(std::numeric_limits<std::int64_t>::min() + 5),
            std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace vz::persistence
