/*
 * Tests the summary listing against a real database file. Threads are stored through the store or
 * put in as raw rows, the summary, total and metadata tables are then damaged with SQL, and each
 * listing is compared with what should survive: its order, its counts, its read-only flag or its
 * error. Later tests read picked threads along with the listing, with and without known marks. The
 * last one goes through PersistenceService instead of the fixture.
 */
#include "persistence/chat/chat_summary_listing.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/log.hpp"
#include "persistence/chat/chat_store_test_support.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence::chat_testing {
namespace {

using domain::AppErrorKind;
using domain::ChatThread;
using vz::testing::error_of;

// Counts the log lines of one event for the life of the object.
class ListingLogCount {
 public:
  // The sink captures `this`, so the object must stay where it was built. The "event=" prefix
  // keeps a line that merely mentions the name in another field from counting.
  explicit ListingLogCount(std::string event) : event_("event=" + std::move(event)) {
    core::set_log_sink([this](std::string_view line) { count_ += line.find(event_) != std::string::npos ? 1 : 0; });
  }
  // Without this the sink would go on calling into a destroyed object. It sets an empty sink and
  // does not bring back an earlier one, so two counters must not overlap.
  ~ListingLogCount() { core::set_log_sink({}); }
  int count() const { return count_; }

 private:
  std::string event_;
  int count_ = 0;
};

class ChatSummaryListing : public ChatStoreFile {
 protected:
  // A failed listing is reported as a test failure and replaced by an empty one, so callers can
  // use the result without checking it.
  ChatSummaryArchiveLoad list(const ChatSummaryScope& scope) {
    auto load = load_chat_summaries(database(), scope);
    if (!load) {
      ADD_FAILURE() << "listing failed: " << load.error().to_string();
      return {};
    }
    return std::move(*load);
  }
  // Keeps the listing's order, so comparing with a vector of ids checks both the selection and the
  // sorting.
  std::vector<core::Uuid> ids(const ChatSummaryScope& scope) {
    std::vector<core::Uuid> listed;
    for (const auto& summary : list(scope).summaries) listed.push_back(summary.thread_id);
    return listed;
  }
};

TEST_F(ChatSummaryListing, EachScopeListsItsChatsNewestFirst) {
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  // A store without chats gives an empty listing, not an error.
  EXPECT_EQ(list(GeneralChats{}).summaries.size(), 0u);

  ChatThread in_workspace = general_thread(chat_id(1), 5'000);
  in_workspace.workspace_id = chat_id(800);
  ChatThread pinned = general_thread(chat_id(2), 4'000);
  pinned.pinned = true;
  ChatThread routine = agent_thread(chat_id(3), agent, 6'000);
  routine.routine_id = chat_id(700);
  store(in_workspace);
  store(pinned);
  store(routine);
  store(agent_thread(chat_id(4), agent, 3'000));
  // Equal times list by thread id.
  store(general_thread(chat_id(6), 4'000));
  // Stored after chat 6 but expected before it, so the order of insertion cannot pass for the tie
  // rule.
  store(general_thread(chat_id(5), 4'000));

  // Chat 1 leads with 5,000. The other three share 4,000 and follow by id.
  EXPECT_EQ(ids(GeneralChats{}), (std::vector{chat_id(1), chat_id(2), chat_id(5), chat_id(6)}));
  // The routine chat 3 belongs to its Agent's list. With a single Agent, both Agent scopes must
  // give the same answer.
  EXPECT_EQ(ids(AgentChats{agent}), (std::vector{chat_id(3), chat_id(4)}));
  EXPECT_EQ(ids(AllAgentChats{}), (std::vector{chat_id(3), chat_id(4)}));
  // An Agent without chats, here one that was never added, lists nothing and raises no error.
  EXPECT_EQ(ids(AgentChats{chat_id(901)}), std::vector<core::Uuid>{});

  const ChatSummaryArchiveLoad general = list(GeneralChats{});
  // The indexes rely on the order asserted above: chat 1 first, then the pinned chat 2.
  EXPECT_EQ(general.summaries[0].workspace_id, chat_id(800));
  EXPECT_TRUE(general.summaries[1].pinned);
  EXPECT_EQ(general.skipped_threads, 0);
  EXPECT_EQ(general.older_threads_not_listed, 0);
  EXPECT_FALSE(general.read_only);
  EXPECT_EQ(list(AgentChats{agent}).summaries[0].routine_id, chat_id(700));
}

// A chat's workspace read from its summary row alone; a chat without a row
// or with a row that breaks a rule is unknown (its caller reads the chat).
TEST_F(ChatSummaryListing, AChatsWorkspaceIsReadFromItsSummary) {
  ChatThread in_workspace = general_thread(chat_id(1), 5'000);
  in_workspace.workspace_id = chat_id(800);
  store(in_workspace);
  store(general_thread(chat_id(2), 4'000));
  // The payload cannot be read as a thread, so this row stands for a stored chat without a
  // summary.
  put_row(chat_id(3).to_string(), std::nullopt, 5, "not json");
  store(general_thread(chat_id(4), 4'000));
  // Damages only the summary. 'W' is no canonical id, so the row check refuses the whole row
  // although the stored thread is intact.
  exec("UPDATE chat_thread_summaries SET workspace_id = 'W' WHERE thread_id = '" + chat_id(4).to_string() + "'");
  struct Case {
    const char* chat;
    core::Uuid thread_id;
    ChatSummaryWorkspace::Kind kind;
    std::optional<core::Uuid> workspace_id;
  };
  const Case cases[] = {
      {"in a workspace", chat_id(1), ChatSummaryWorkspace::Kind::Found, chat_id(800)},
      {"in none", chat_id(2), ChatSummaryWorkspace::Kind::Found, std::nullopt},
      {"without a summary", chat_id(3), ChatSummaryWorkspace::Kind::Unknown, std::nullopt},
      {"with a damaged summary", chat_id(4), ChatSummaryWorkspace::Kind::Unknown, std::nullopt},
      {"never stored", chat_id(5), ChatSummaryWorkspace::Kind::Unknown, std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = load_chat_summary_workspace(database(), c.thread_id);
    // Unknown is an ordinary answer, so even the damaged and the missing chats must return a
    // value.
    ASSERT_TRUE(found.has_value()) << c.chat;
    EXPECT_EQ(found->kind, c.kind) << c.chat;
    EXPECT_EQ(found->workspace_id, c.workspace_id) << c.chat;
  }
}

TEST_F(ChatSummaryListing, ThreadsWithoutASummaryAreCountedInEveryScope) {
  // The row has no profile, yet the Agent scope must count it too: 1 thread less 0 summaries, plus
  // 0 bad rows, is 1 whatever the scope.
  put_row(chat_id(1).to_string(), std::nullopt, 5, "not json");
  for (const ChatSummaryScope& scope : {ChatSummaryScope{GeneralChats{}}, ChatSummaryScope{AllAgentChats{}}}) {
    EXPECT_EQ(list(scope).skipped_threads, 1);
  }
}

// A damaged row used to fail the whole listing; now it is left out,
// counted, and logged once per listing.
TEST_F(ChatSummaryListing, ABadRowIsSkippedAndCountedAndTheRestStillList) {
  // Each scope gets two chats, so exactly one is left when the other is damaged.
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  store(general_thread(chat_id(1), 3'000));
  store(general_thread(chat_id(2), 2'000));
  store(agent_thread(chat_id(3), agent, 2'500));
  store(agent_thread(chat_id(4), agent, 2'400));
  // Chats 1 and 3 are the newest of their scopes (3,000 against 2,000 and 2,500 against 2,400).
  // The bad row is therefore met first, and the listing has to go on past it.
  const std::string general = "thread_id = '" + chat_id(1).to_string() + "'";
  const std::string agents = "thread_id = '" + chat_id(3).to_string() + "'";
  struct Case {
    const char* damage;
    std::string sql;
    ChatSummaryScope scope;
    core::Uuid still_listed;
  };
  // The title cases cover both paths of the title check: char(7) and char(127) are refused byte by
  // byte, while char(133) and the 0xff byte reach the full checks. 9e999 is too large for a
  // double, and SQLite stores it as infinity.
  const std::vector<Case> cases = {
      {"title with a control character", "SET title = 'a' || char(7) || 'b' WHERE " + general, GeneralChats{},
       chat_id(2)},
      {"C1 control in the title", "SET title = 'a' || char(133) WHERE " + general, GeneralChats{}, chat_id(2)},
      {"delete character in the title", "SET title = 'a' || char(127) WHERE " + general, GeneralChats{}, chat_id(2)},
      {"title not UTF-8", "SET title = CAST(x'61ff62' AS TEXT) WHERE " + general, GeneralChats{}, chat_id(2)},
      {"infinite tab order", "SET tab_order = 9e999 WHERE " + general, GeneralChats{}, chat_id(2)},
      {"workspace id in upper case", "SET workspace_id = upper('" + chat_id(8).to_string() + "a') WHERE " + general,
       GeneralChats{}, chat_id(2)},
      {"pinned Agent chat", "SET pinned = 1 WHERE " + agents, AllAgentChats{}, chat_id(4)},
      {"Agent chat with a workspace", "SET workspace_id = '" + chat_id(8).to_string() + "' WHERE " + agents,
       AllAgentChats{}, chat_id(4)},
      {"routine id not a UUID", "SET routine_id = 'nightly' WHERE " + agents, AgentChats{agent}, chat_id(4)},
  };
  // The listing reads on a reader, so each damage is committed and undone.
  exec("CREATE TEMP TABLE saved_summaries AS SELECT * FROM chat_thread_summaries");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    exec("UPDATE chat_thread_summaries " + c.sql);
    // Created anew for each case, after the damage, so it counts the lines of one listing only.
    ListingLogCount log("chat.summary_row_skipped");
    const ChatSummaryArchiveLoad load = list(c.scope);
    ASSERT_EQ(load.summaries.size(), 1u);
    EXPECT_EQ(load.summaries[0].thread_id, c.still_listed);
    // Four threads, four summary rows and one bad row: 4 - 4 + 1 = 1. The damage keeps the row in
    // place, so the thread does not count as missing its summary as well.
    EXPECT_EQ(load.skipped_threads, 1);
    EXPECT_EQ(log.count(), 1);
    // Puts the whole table back, so no damage reaches the next case. A temporary table is visible
    // only to the connection that created it, so saving and restoring both go through exec.
    exec("DELETE FROM chat_thread_summaries; INSERT INTO chat_thread_summaries SELECT * FROM saved_summaries");
  }

  // A title beyond ASCII that breaks no rule lists as it is.
  exec("UPDATE chat_thread_summaries SET title = 'Caf\xc3\xa9 \xe2\x98\x95' WHERE " + general);
  // The title has characters of two and three bytes, so it takes the full checks and must come
  // back byte for byte.
  const ChatSummaryArchiveLoad load = list(GeneralChats{});
  ASSERT_EQ(load.summaries.size(), 2u);
  EXPECT_EQ(load.summaries[0].title, "Caf\xc3\xa9 \xe2\x98\x95");
  EXPECT_EQ(load.skipped_threads, 0);
}

TEST_F(ChatSummaryListing, TheNewestNineThousandFourHundredEightyEightListAndTheRestAreCounted) {
  {
    // The enclosing block gives the lock back before the listing starts.
    auto guard = database().lock();
    Connection& writer = **guard;
    // One transaction around all the inserts saves a commit for each row.
    vz::persistence::testing::exec(writer, "BEGIN");
    // Goes around the store's own checks for speed, while the triggers on chat_threads still write
    // the summaries and totals that the listing reads.
    auto insert = writer.prepare("INSERT INTO chat_threads VALUES (?1, NULL, ?2, ?3)");
    ASSERT_TRUE(insert.has_value());
    // One more than the limit, the smallest number that leaves a chat out.
    for (std::int64_t n = 1; n <= 9'489; ++n) {
      // The time grows with n, so chat 9,489 is the newest and chat 1 the oldest.
      const ChatThread thread = general_thread(chat_id(n), 10'000 + n);
      ASSERT_TRUE(insert->bind_all(thread.id, thread.updated_at_unix_ms, Blob{domain::write_chat_thread_json(thread)})
                      .has_value());
      ASSERT_TRUE(insert->run().has_value());
      // A statement that has run must be reset before it can be bound and run again.
      insert->reset();
    }
    vz::persistence::testing::exec(writer, "COMMIT");
  }
  ChatSummaryArchiveLoad load = list(GeneralChats{});
  ASSERT_EQ(load.summaries.size(), 9'488u);
  EXPECT_EQ(load.summaries.front().thread_id, chat_id(9'489));
  // Ending at chat 2 shows that the one left out is chat 1, the oldest.
  EXPECT_EQ(load.summaries.back().thread_id, chat_id(2));
  // A chat beyond the limit is not a skipped one: 9,489 threads less 9,489 summaries is 0.
  EXPECT_EQ(load.skipped_threads, 0);
  EXPECT_EQ(load.older_threads_not_listed, 1);
  // Rows of other scopes are not older chats of this one.
  EXPECT_EQ(list(AllAgentChats{}).older_threads_not_listed, 0);
}

TEST_F(ChatSummaryListing, ANewerArchiveListsNothingReadOnly) {
  store(general_thread(chat_id(1)));
  // Would count as one skipped thread if the listing went on to the totals, so the 0 expected
  // below shows that it stopped at the version.
  put_row(chat_id(2).to_string(), std::nullopt, 5, "not json");
  // 2 is the lowest version that the listing treats as newer.
  exec("UPDATE chat_archive_metadata SET value = '2' WHERE key = 'schema_version'");
  for (const ChatSummaryScope& scope : {ChatSummaryScope{GeneralChats{}}, ChatSummaryScope{AgentChats{chat_id(900)}},
                                        ChatSummaryScope{AllAgentChats{}}}) {
    const ChatSummaryArchiveLoad load = list(scope);
    EXPECT_TRUE(load.read_only);
    EXPECT_TRUE(load.summaries.empty());
    EXPECT_EQ(load.skipped_threads, 0);
  }
}

TEST_F(ChatSummaryListing, AStoreThatCannotBeTrustedFailsTheListing) {
  store(general_thread(chat_id(1)));
  // The right totals are taken down before any damage, so they can be written back after each
  // case.
  const std::string totals = "UPDATE chat_archive_totals SET thread_count = 1, payload_bytes = " +
                             std::to_string(count("SELECT payload_bytes FROM chat_archive_totals"));
  // INSERT OR REPLACE, because one case deletes the key and a plain UPDATE would then change
  // nothing.
  const std::string built = "INSERT OR REPLACE INTO chat_archive_metadata VALUES ('summary_projection_version', '1')";
  struct Case {
    const char* damage;
    const char* sql;
  };
  // The first two cases break the projection version, the last two the totals. With thread_count
  // 0, the one stored summary is already more than the recorded threads.
  const Case cases[] = {
      {"projection not yet rebuilt",
       "UPDATE chat_archive_metadata SET value = '0' WHERE key = 'summary_projection_version'"},
      {"projection version missing", "DELETE FROM chat_archive_metadata WHERE key = 'summary_projection_version'"},
      {"more summaries than threads", "UPDATE chat_archive_totals SET thread_count = 0"},
      {"recorded total over the limit", "UPDATE chat_archive_totals SET payload_bytes = 536870913"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    exec(c.sql);
    EXPECT_EQ(error_of(load_chat_summaries(database(), GeneralChats{})).kind(), AppErrorKind::PersistedDataInvalid);
    // Repairs both tables whichever was damaged, so the cases do not depend on each other.
    exec(totals + "; " + built);
    // Listing works again after the repair, which ties the error above to the damage of this case.
    EXPECT_EQ(list(GeneralChats{}).summaries.size(), 1u);
  }
}

// The listing with the threads it picks, read in the same transaction.
TEST_F(ChatSummaryListing, TheThreadsPickedFromAListingAreReadWithIt) {
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  const ChatThread older = agent_thread(chat_id(1), agent, 3'000);
  // The reply adds an item and 1 ms, so this chat is updated at 4,001.
  const ChatThread newer = with_reply(agent_thread(chat_id(2), agent, 4'000));
  store(older);
  store(newer);
  // The newest chat of all, but a general one: it must not be offered to a picker that works on
  // the Agents' chats.
  store(general_thread(chat_id(3), 5'000));
  std::vector<core::Uuid> offered;
  // `offered` is captured by reference and grows with each call, so it is compared right after the
  // first load.
  auto pick_newest_and_a_stranger = [&offered](const ChatSummaryArchiveLoad& listing) {
    for (const auto& summary : listing.summaries) offered.push_back(summary.thread_id);
    // Taking front() needs a listing that is not empty, which the two stored Agent chats provide.
    // Chat 404 is never stored.
    return std::vector{listing.summaries.front().thread_id, chat_id(404)};
  };
  auto loaded = load_chat_summaries_with_threads(database(), AllAgentChats{}, pick_newest_and_a_stranger);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(offered, (std::vector{chat_id(2), chat_id(1)})) << "the picker sees the listing";
  ASSERT_EQ(loaded->threads.size(), 1u) << "a picked thread that is not stored is left out";
  // Compares the whole thread, so the added reply must have been read too.
  EXPECT_EQ(loaded->threads.front(), newer);
  EXPECT_EQ(loaded->listing.summaries.size(), 2u);

  // A picked thread that does not read fails the whole, as its load would.
  exec("UPDATE chat_threads SET updated_at_unix_ms = 9000 WHERE id = '" + chat_id(2).to_string() + "'");
  // The row now says 9,000 while its payload still says 4,001. The error takes the place of the
  // listing as well, so a caller never gets part of a result.
  EXPECT_EQ(error_of(load_chat_summaries_with_threads(database(), AllAgentChats{}, pick_newest_and_a_stranger)).kind(),
            AppErrorKind::PersistedDataInvalid);

  // Nothing is picked from a newer archive.
  exec("UPDATE chat_archive_metadata SET value = '2' WHERE key = 'schema_version'");
  // Set only if the picker is called, which an empty thread list alone would not rule out.
  bool asked = false;
  auto read_only = load_chat_summaries_with_threads(database(), AllAgentChats{}, [&asked](const auto&) {
    asked = true;
    return std::vector{chat_id(1)};
  });
  // Succeeds although chat 2 is still damaged, because no thread is read from a read-only archive.
  ASSERT_TRUE(read_only.has_value()) << read_only.error().to_string();
  EXPECT_TRUE(read_only->listing.read_only);
  EXPECT_TRUE(read_only->threads.empty());
  EXPECT_FALSE(asked);
}

// A picked thread whose row still carries the mark the caller knew is
// checked as a read checks it but not read again; any other row is read.
TEST_F(ChatSummaryListing, APickedThreadStillCarryingItsMarkIsCheckedButNotReadAgain) {
  const core::Uuid agent = chat_id(900);
  add_agent(agent);
  const ChatThread thread = with_reply(agent_thread(chat_id(2), agent, 4'000), "reply one");
  store(thread);
  const auto pick = [&](const ChatSummaryArchiveLoad&) { return std::vector{thread.id}; };
  const auto load = [&](const KnownChatThreads& known) {
    return load_chat_summaries_with_threads(database(), AllAgentChats{}, pick, known);
  };
  // With no known marks the thread has to be read in full, and its mark comes back for the next
  // call.
  auto first = load({});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_EQ(first->threads.size(), 1u);
  EXPECT_EQ(first->threads.front(), thread);
  ASSERT_EQ(first->marks.size(), 1u);
  EXPECT_TRUE(first->unchanged.empty());
  const KnownChatThreads known{{thread.id, first->marks.front()}};

  // With its own mark the thread moves from `threads` to `unchanged`, so a caller has to look at
  // both lists.
  auto again = load(known);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_TRUE(again->threads.empty());
  EXPECT_EQ(again->unchanged, std::vector{thread.id});

  KnownChatThreads other = known;
  // Flips a single bit of the digest and leaves the rest of the mark alone, so the digest by
  // itself must force a new read.
  other.begin()->second.payload_digest[0] ^= 1;
  auto reread = load(other);
  ASSERT_TRUE(reread.has_value());
  ASSERT_EQ(reread->threads.size(), 1u) << "a mark of other bytes";
  // The row did not change, so reading it again must give the same mark as before.
  EXPECT_EQ(reread->marks.front(), first->marks.front());

  // The same length and time by hand, other bytes: read again.
  const std::string where = " WHERE id = '" + thread.id.to_string() + "'";
  // Both texts are nine characters long and the time column is not touched, so only the digest can
  // reveal the edit. The casts are there because replace() works on text and the payload is a
  // blob.
  exec("UPDATE chat_threads SET payload = CAST(replace(CAST(payload AS TEXT), 'reply one', 'reply two') AS BLOB)" +
       where);
  auto edited = load(known);
  ASSERT_TRUE(edited.has_value()) << edited.error().to_string();
  ASSERT_EQ(edited->threads.size(), 1u);
  EXPECT_EQ(edited->threads.front().items.back().text, "reply two");
  EXPECT_NE(edited->marks.front(), first->marks.front());
  // The mark of the edited row. The old one would cause a full read and so not test the path for
  // unchanged rows.
  const KnownChatThreads now{{thread.id, edited->marks.front()}};

  // The checks beside the payload's still run on a marked row: its Agent
  // unreadable, its time changed.
  exec("UPDATE agents SET engine_json = 'not json' WHERE id = '" + agent.to_string() + "'");
  // Compares the error with that of an unmarked load instead of naming a kind: knowing the mark
  // must not change how the failure is reported.
  EXPECT_EQ(error_of(load(now)).kind(), error_of(load({})).kind());
  exec("UPDATE agents SET engine_json = '\"codex\"' WHERE id = '" + agent.to_string() + "'");
  // Shows that the Agent is readable again, so the next failure comes from the time alone.
  ASSERT_TRUE(load(now).has_value());
  exec("UPDATE chat_threads SET updated_at_unix_ms = 9000" + where);
  // The payload still matches the mark, yet the load must fail because the column says 9,000 and
  // the payload 4,001.
  EXPECT_EQ(error_of(load(now)).kind(), AppErrorKind::PersistedDataInvalid) << "its time no longer the payload's";
}

TEST(ChatSummaryListingService, TheNilAgentIsRefusedBeforeTheDatabase) {
  vz::testing::TempDir dir;
  // Declared before the service and so destroyed after it, because the service uses the pool.
  core::BlockingPool pool{1};
  auto service = PersistenceService::open(dir / "velmora-zenth.sqlite3", pool);
  ASSERT_TRUE(service.has_value());
  // A default Uuid is the nil id. This call meets the coroutine's own test, the next one the test
  // in the blocking function.
  EXPECT_EQ(error_of(vz::testing::run_to_completion(load_agent_chat_summaries(*service, core::Uuid()))).sentence(),
            "Agent identifiers must not be empty.");
  EXPECT_EQ(error_of(load_chat_summaries(service->database(), AgentChats{})).sentence(),
            "Agent identifiers must not be empty.");
  // The service still answers after the refusals, and a new database lists no chats.
  auto general = vz::testing::run_to_completion(load_general_chat_summaries(*service));
  ASSERT_TRUE(general.has_value());
  EXPECT_TRUE(general->summaries.empty());
}

}  // namespace
}  // namespace vz::persistence::chat_testing
