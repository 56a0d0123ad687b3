// Routine run receipts on a real main database file with a manual clock:
// claims that write the book, the chat and the receipt together, replays,
// one active run per Agent, failure settlements, the due scan and pruning.

#include "persistence/routines/routine_run_receipts.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "libs/core/log.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/routines/routine_store_test_support.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/session_with_tool.hpp"

namespace vz::persistence {
namespace {

using namespace routine_testing;
using chat_testing::chat_id;
using domain::Routine;
using domain::RoutineBook;

// The routine chat `thread` of Agent `agent` for routine `routine`.
domain::ChatThread routine_chat(std::int64_t thread, std::int64_t agent, std::int64_t routine) {
  // The status is Running from the start, so a chat that no settlement touches still reads
  // "running" in the stored payload.
  domain::ChatThread chat = chat_testing::agent_thread(chat_id(thread), agent_id(agent));
  chat.routine_id = routine_id(routine);
  chat.title = "Routine " + std::to_string(routine);
  chat.status = domain::ChatThreadStatus::Running;
  return chat;
}

// The routine after its due occurrence was claimed for chat `thread`.
Routine advanced(Routine routine, std::int64_t thread) {
  // The order of the time steps matters: the old next run is copied to the last run before it
  // moves one hour on. With a next run of N, the result is a last run of N and a next run of N +
  // 3,600,000; swapped, both would hold the later time.
  routine.last_run_thread_id = chat_id(thread);
  routine.last_run_at_unix_ms = routine.next_run_at_unix_ms;
  routine.next_run_at_unix_ms += 3'600'000;
  return routine;
}

// The claimed start that failed: its chat forgotten, the error kept.
Routine start_failed(Routine routine) {
  // The last and next run times stay as the claim advanced them, so a failed start does not make
  // the same occurrence due again.
  routine.last_run_thread_id.reset();
  routine.last_error = "The routine could not start.";
  return routine;
}

// Agent 1 starts each test with two routines and Agent 2 with none. Tests build a request from the
// stored book, pass it to the function under test, then read the tables back through SQL, so that
// a wrong write shows even when the returned value is right.
class RoutineReceipts : public RoutineStoreFile {
 protected:
  void SetUp() override {
    RoutineStoreFile::SetUp();
    add_agent(1);
    add_agent(2);
    store(1, book_of({routine(1, 1), routine(1, 2)}));
    // The sink holds a pointer to this fixture, which is why TearDown must replace it before the
    // fixture is destroyed.
    core::set_log_sink([this](std::string_view line) { log_.emplace_back(line); });
  }
  void TearDown() override { core::set_log_sink({}); }

  // Claims routine `n` of Agent 1 (books as stored) for chat `thread`.
  RoutineRunClaimRequest request(std::int64_t request, std::int64_t n, std::int64_t thread) {
    // The book is read when the request is built, not when it is claimed. A second request must
    // therefore be built after the first claim or settlement, or its observed book is already
    // stale.
    const RoutineBook observed = *load(1);
    std::vector<Routine> next;
    // Only routine `n` is advanced; the others are copied unchanged, so the two books differ in
    // just the claimed routine.
    for (const Routine& r : observed.routines()) next.push_back(r.id == routine_id(n) ? advanced(r, thread) : r);
    return {request_id(request),
            agent_id(1),
            routine_id(n),
            routine(1, n).next_run_at_unix_ms,
            observed,
            book_of(next),
            routine_chat(thread, 1, n)};
  }
  DbResult<RoutineRunClaim> claim(const RoutineRunClaimRequest& r) { return claim_routine_run(database(), r); }
  DbResult<bool> fail(const RoutineRunClaimRequest& r) {
    // The claim has already stored `r.next`, so that book is now the observed one. The book to
    // store is the same with the routine's chat cleared and its error set.
    std::vector<Routine> failed;
    for (const Routine& x : r.next.routines()) failed.push_back(x.id == r.routine_id ? start_failed(x) : x);
    return fail_claimed_routine_run(database(), r.request_id, r.agent_id, r.routine_id, r.chat.id, r.next,
                                    book_of(failed));
  }
  std::string receipt(std::int64_t request) {
    // Gives "state|thread|settled time", for example "claimed|<chat id>|open" while the run is
    // unsettled, and "failed|null|<time>" once its chat is gone. The outer COALESCE turns a
    // missing row into "none" instead of an empty result.
    return text(
        "SELECT COALESCE((SELECT state || '|' || COALESCE(thread_id, 'null') || '|' || "
        "COALESCE(settled_at_unix_ms, 'open') FROM routine_run_receipts WHERE request_id = '" +
        request_id(request).to_string() + "'), 'none')");
  }
  std::int64_t chats() { return count("SELECT count(*) FROM chat_threads"); }
  std::int64_t logged(std::string_view event) {
    // Counts lines that contain the text anywhere, so it serves for event names and for fields
    // such as "state=claimed".
    return std::count_if(log_.begin(), log_.end(),
                         [&](const std::string& line) { return line.find(event) != std::string::npos; });
  }

  // Agent 1's book as SetUp stores it, whatever it holds now.
  void store_fresh() {
    // A replacement must name the book it expects to find, so the current one is loaded first.
    // Tests that claim the same routine in a loop need this, because each claim moves its next run
    // an hour on.
    auto current = load(1);
    ASSERT_TRUE(current.has_value());
    ASSERT_TRUE(*replace(1, *current, book_of({routine(1, 1), routine(1, 2)})));
  }

  std::vector<std::string> log_;
};

TEST_F(RoutineReceipts, AClaimWritesTheBookTheChatAndTheReceiptAndReplaysWhateverItsState) {
  const RoutineRunClaimRequest first = request(1, 1, 10);
  auto claimed = claim(first);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string() << " " << sentence_of(claimed.error());
  EXPECT_EQ(std::get<RoutineRunClaimed>(*claimed).thread_id, chat_id(10));
  EXPECT_EQ(receipt(1), "claimed|" + chat_id(10).to_string() + "|open");
  EXPECT_EQ(*load(1), first.next);
  auto stored_chat = load_chat_thread(database(), chat_id(10));
  ASSERT_TRUE(stored_chat.has_value() && stored_chat->has_value());
  EXPECT_EQ((*stored_chat)->routine_id, routine_id(1));

  // The repeated request still carries the book from before the claim, which no longer matches the
  // stored one. It succeeds all the same, so a known request must be recognised before the
  // observed book is compared.
  const auto replayed = [&] {
    auto again = claim(first);
    ASSERT_TRUE(again.has_value()) << sentence_of(again.error());
    EXPECT_EQ(std::get<RoutineRunReplayed>(*again).thread_id, chat_id(10));
  };
  replayed();
  // The same replay is tried on a claimed, a started and a completed receipt; the state must not
  // change the answer.
  ASSERT_TRUE(*mark_routine_run_started(database(), request_id(1)));
  replayed();
  ASSERT_TRUE(*settle_routine_run_for_thread(database(), chat_id(10), true));
  replayed();
  EXPECT_EQ(*load(1), first.next) << "a replay writes nothing";

  // Only the chat differs here, while the next book still names chat 10. The answer is that the
  // request was used, not that the advance is invalid, so the reused id has to be detected first.
  RoutineRunClaimRequest other_chat = first;
  other_chat.chat = routine_chat(11, 1, 1);
  EXPECT_EQ(sentence_of(claim(other_chat).error()), "That routine run request was already used.");
  EXPECT_EQ(*load_routine_run_receipt(database(), request_id(1)),
            (RoutineRunReceipt{request_id(1), agent_id(1), routine_id(1), chat_id(10)}));
  EXPECT_EQ(*load_routine_run_receipt(database(), request_id(2)), std::nullopt);
}

TEST_F(RoutineReceipts, RefusedClaimsWriteNothing) {
  // Each case copies this valid request and spoils one part of it, so the expected sentence can
  // come only from that part.
  const RoutineRunClaimRequest good = request(1, 1, 10);
  struct Case {
    std::string name;
    RoutineRunClaimRequest request;
    std::string sentence;
  };
  RoutineRunClaimRequest nil = good;
  nil.request_id = core::Uuid{};
  RoutineRunClaimRequest foreign_chat = good;
  foreign_chat.chat = routine_chat(10, 1, 2);
  RoutineRunClaimRequest empty = good;
  empty.chat.items.clear();
  RoutineRunClaimRequest stale = good;
  // The stored book holds two routines and this one holds only the first, so the comparison with
  // the stored book fails.
  stale.observed = book_of({routine(1, 1)});
  RoutineRunClaimRequest not_advanced = good;
  {
    Routine same_time = advanced(routine(1, 1), 10);
    // The next run must lie after the claimed occurrence. Left equal to it, the routine would
    // still be due at the same time after the claim.
    same_time.next_run_at_unix_ms = good.scheduled_for_unix_ms;
    not_advanced.next = book_of({same_time, routine(1, 2)});
  }
  RoutineRunClaimRequest other_chat_in_book = good;
  // The book would point at chat 11 while the claim creates chat 10, leaving the routine linked to
  // a chat this request never wrote.
  other_chat_in_book.next = book_of({advanced(routine(1, 1), 11), routine(1, 2)});
  const std::vector<Case> cases = {
      {"nil request", nil, "The routine run claim is invalid."},
      {"chat of another routine", foreign_chat, "The routine run claim is invalid."},
      {"empty chat", empty, "A routine Chat cannot be empty."},
      {"stale observed book", stale, "The routine collection changed."},
      {"next run not past the occurrence", not_advanced, "The routine advance is invalid."},
      {"advance names another chat", other_chat_in_book, "The routine advance is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sentence_of(claim(c.request).error()), c.sentence);
    // Checked after every case: the receipt, the chat and the book are written together or not at
    // all.
    EXPECT_EQ(count("SELECT count(*) FROM routine_run_receipts"), 0);
    EXPECT_EQ(chats(), 0);
    EXPECT_EQ(*load(1), good.observed);
  }
}

TEST_F(RoutineReceipts, AnAgentHasOneActiveRunAndAnOccurrenceOneReceipt) {
  ASSERT_TRUE(claim(request(1, 1, 10)).has_value());
  const RoutineBook after_first = *load(1);
  auto second = claim(request(2, 2, 11));
  // This request is valid in itself, with a current book and a different routine, so the refusal
  // comes from the database and has the Database kind instead of a sentence of its own.
  EXPECT_EQ(second.error().kind(), domain::AppErrorKind::Database) << "the unique index refuses it";
  EXPECT_EQ(receipt(2), "none");
  // The count is still that of the first claim: the failed receipt insert must also take back the
  // second chat and the second advance.
  EXPECT_EQ(chats(), 1);
  EXPECT_EQ(*load(1), after_first);

  ASSERT_TRUE(*settle_routine_run_for_thread(database(), chat_id(10), false));
  // The request is built anew here, from the book as it stands after the first run was settled.
  EXPECT_TRUE(claim(request(2, 2, 11)).has_value()) << "settled: the Agent may run again";
}

TEST_F(RoutineReceipts, AClaimedStartThatFailsForgetsItsChatOnce) {
  const RoutineRunClaimRequest r = request(1, 1, 10);
  // Without a receipt the answer is false and not an error, so a caller can tell "nothing to fail"
  // from a database fault.
  EXPECT_FALSE(*fail(r)) << "no receipt yet";
  ASSERT_TRUE(claim(r).has_value());
  ASSERT_TRUE(*fail(r));
  EXPECT_EQ(chats(), 0);
  // The twelve characters are "failed|null|"; the settlement time after them is left out of the
  // comparison.
  EXPECT_EQ(receipt(1).substr(0, 12), "failed|null|");
  EXPECT_EQ(load(1)->routines().front().last_error, "The routine could not start.");
  // The stored book is no longer the observed one after the first failure, yet the repeat answers
  // true, because the failed receipt is what decides.
  EXPECT_TRUE(*fail(r)) << "the earlier failure stands";
  // The request belongs to a failed run now; it is not damaged data.
  EXPECT_EQ(sentence_of(claim(r).error()), "That routine run request was already used.");

  const RoutineRunClaimRequest started = request(2, 2, 11);
  ASSERT_TRUE(claim(started).has_value());
  ASSERT_TRUE(*mark_routine_run_started(database(), request_id(2)));
  // Once the run is marked started its chat may hold real work, so this is an error and the chat
  // is not deleted.
  EXPECT_EQ(sentence_of(fail(started).error()), "The routine run already started.");
}

TEST_F(RoutineReceipts, StartMarksAndSettlementsMoveOnlyForward) {
  ASSERT_TRUE(claim(request(1, 1, 10)).has_value());
  // The run is settled straight from claimed, without a start mark: a turn may end before the mark
  // is written.
  ASSERT_TRUE(*settle_routine_run_for_thread(database(), chat_id(10), true));
  EXPECT_TRUE(*mark_routine_run_started(database(), request_id(1))) << "completed counts as started";
  // The late start mark answered true but must not move the receipt back from completed to
  // started.
  EXPECT_EQ(receipt(1).substr(0, 9), "completed");
  EXPECT_FALSE(*settle_routine_run_for_thread(database(), chat_id(10), false)) << "already settled";

  ASSERT_TRUE(claim(request(2, 2, 11)).has_value());
  ASSERT_TRUE(*settle_routine_run_for_thread(database(), chat_id(11), false));
  // A failed run does not count as started, unlike a completed one, so a late mark answers false.
  EXPECT_FALSE(*mark_routine_run_started(database(), request_id(2)));
  EXPECT_FALSE(*mark_routine_run_started(database(), request_id(3))) << "no receipt";
  EXPECT_FALSE(*settle_routine_run_for_thread(database(), chat_id(99), true)) << "an ordinary chat";
  EXPECT_EQ(sentence_of(settle_routine_run_for_thread(database(), core::Uuid{}, true).error()),
            "The routine Chat identifier is invalid.");
}

TEST_F(RoutineReceipts, AClockThatWentBackSettlesAtTheCreationTime) {
  ASSERT_TRUE(claim(request(1, 1, 10)).has_value());
  const std::int64_t created = clock_->now_unix_ms();
  // The clock now stands one minute before the receipt's creation. The settlement must store the
  // creation time, not the earlier reading, since a receipt may not be settled before it was
  // created.
  clock_->set_unix_ms(created - 60'000);
  ASSERT_TRUE(*settle_routine_run_for_thread(database(), chat_id(10), true));
  EXPECT_EQ(receipt(1), "completed|" + chat_id(10).to_string() + "|" + std::to_string(created));
}

TEST_F(RoutineReceipts, ALaunchFailureIsRecordedOnceAndBlocksItsOccurrence) {
  const RoutineBook observed = *load(1);
  // The advance is made by hand and not with `advanced`, because no chat exists and the last run
  // chat must stay empty.
  Routine failed = routine(1, 1);
  failed.last_run_at_unix_ms = failed.next_run_at_unix_ms;
  failed.next_run_at_unix_ms += 3'600'000;
  failed.last_error = "The routine could not start.";
  const RoutineBook next = book_of({failed, routine(1, 2)});
  const std::int64_t scheduled = routine(1, 1).next_run_at_unix_ms;
  const RoutineRunReceipt expected{request_id(5), agent_id(1), routine_id(1), std::nullopt};
  EXPECT_EQ(
      *record_routine_run_failure(database(), request_id(5), agent_id(1), routine_id(1), scheduled, observed, next),
      expected);
  // The observed book is out of date by now, since the first call stored `next`. The repeat is
  // recognised by its request id and gives back the same receipt without a second advance.
  EXPECT_EQ(
      *record_routine_run_failure(database(), request_id(5), agent_id(1), routine_id(1), scheduled, observed, next),
      expected)
      << "a replay";
  EXPECT_EQ(*load(1), next);

  // Another request for the same occurrence is refused by the occurrence key.
  RoutineRunClaimRequest again = request(6, 1, 10);
  // The book is current and the Agent has no active run, so the scheduled time already used by the
  // failed receipt is all that stands in the way.
  again.scheduled_for_unix_ms = scheduled;
  EXPECT_EQ(claim(again).error().kind(), domain::AppErrorKind::Database);
}

TEST_F(RoutineReceipts, PruningDropsTheOldestSettledReceiptsOrRefuses) {
  // Fills the ledger to its limit of 4,096 with the first `settled` rows completed and the rest
  // claimed. Row i is settled at 10 - i, so a higher row number means an older settlement. The
  // values are inserted by position and depend on the table's column order.
  const auto fill = [this](int settled) {
    exec("DELETE FROM routine_run_receipts");
    // Each unsettled receipt needs an Agent id and a chat id of its own.
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 4096) "
        "INSERT INTO routine_run_receipts SELECT printf('e0000000-0000-4000-8000-%012d', i), "
        "printf('e1000000-0000-4000-8000-%012d', i), printf('e2000000-0000-4000-8000-%012d', i), 0, "
        "printf('e3000000-0000-4000-8000-%012d', i), CASE WHEN i <= " +
        std::to_string(settled) + " THEN 'completed' ELSE 'claimed' END, 0, CASE WHEN i <= " + std::to_string(settled) +
        " THEN 10 - i ELSE NULL END FROM k");
  };
  fill(0);
  // All 4,096 receipts are still active, and pruning may remove only settled ones, so there is no
  // room and the claim fails before it leaves a chat.
  EXPECT_EQ(sentence_of(claim(request(1, 1, 10)).error()), "The routine run receipt ledger is full.");
  EXPECT_EQ(count("SELECT count(*) FROM routine_run_receipts"), 4096);
  EXPECT_EQ(chats(), 0);

  fill(2);
  ASSERT_TRUE(claim(request(1, 1, 10)).has_value());
  // One receipt went and one came: 4,096 - 1 + 1. The second settled row survives, so pruning
  // removes no more than it needs.
  EXPECT_EQ(count("SELECT count(*) FROM routine_run_receipts"), 4096);
  // The one settled last-but-one is the oldest settlement (10 - 2 = 8).
  EXPECT_EQ(
      count("SELECT count(*) FROM routine_run_receipts WHERE request_id = 'e0000000-0000-4000-8000-000000000002'"), 0);
  EXPECT_EQ(
      count("SELECT count(*) FROM routine_run_receipts WHERE request_id = 'e0000000-0000-4000-8000-000000000001'"), 1);
}

TEST_F(RoutineReceipts, TheDueScanSkipsBadRowsAndNeverShortensTheList) {
  exec("DELETE FROM agent_routines");
  // Row i is created at i and due at 1000 + i, so the rows come back in the order of their
  // numbers. The payload is an empty JSON object, and the rows are still listed: the scan works
  // from the columns.
  const auto fill = [this](int rows) {
    exec("DELETE FROM agent_routines");
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(rows) +
         ") INSERT INTO agent_routines SELECT printf('f0000000-0000-4000-8000-%012d', i), '" + agent_id(2).to_string() +
         "', 1, i, 1000 + i, 1, CAST('{}' AS BLOB) FROM k");
  };
  // Exactly the limit is still a full answer; one row more, further down, is an error.
  fill(4096);
  auto due = list_due_routine_occurrences(database(), 10'000);
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(due->size(), 4096u);
  EXPECT_EQ(due->front(),
            (DueRoutineOccurrence{agent_id(2), *core::Uuid::parse("f0000000-0000-4000-8000-000000000001"), 1001}));
  // Rows 1 to 500 are due at 1001 to 1500. The count of 500 shows that a routine due exactly at
  // the given time is included.
  EXPECT_EQ(list_due_routine_occurrences(database(), 1'500)->size(), 500u) << "only what is due";
  fill(4097);
  EXPECT_EQ(list_due_routine_occurrences(database(), 10'000).error().kind(),
            domain::AppErrorKind::PersistedDataInvalid);

  fill(3);
  // Upper case turns the leading "f" of row 2's id into "F". It still reads as a UUID but is no
  // longer the canonical text, so this one row is skipped and the other two are listed.
  exec("UPDATE agent_routines SET id = upper(id) WHERE created_at_unix_ms = 2");
  due = list_due_routine_occurrences(database(), 10'000);
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(due->size(), 2u);
  EXPECT_EQ(logged("routine.due_row_skipped"), 1);
  EXPECT_EQ(sentence_of(list_due_routine_occurrences(database(), -1).error()), "The routine clock is invalid.");
}

TEST_F(RoutineReceipts, TheDueScanOrdersTiesAsTheTableWouldSortThem) {
  // Few next-run and creation times, so that most rows tie on both and
  // the order falls to the Agent's id text, then the routine's; rows are
  // inserted in no particular order.
  exec("DELETE FROM agent_routines");
  // Next runs take five values and creation times four, giving 20 pairs with 30 rows each, split
  // between both Agents. Since 7919 and 600 share no factor, the id prefixes are all different and
  // do not follow the insertion order.
  exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 600) "
      "INSERT INTO agent_routines SELECT printf('f%07d-0000-4000-8000-%012d', (i * 7919) % 600, i), "
      "CASE WHEN i % 3 = 0 THEN '" +
      agent_id(1).to_string() + "' ELSE '" + agent_id(2).to_string() +
      "' END, 1, i % 4, 1000 + (i * 31) % 5, 1, CAST('{}' AS BLOB) FROM k");
  // Disables the 30 rows of one pair inside the due range, so the scan must also leave out
  // disabled routines.
  exec("UPDATE agent_routines SET enabled = 0 WHERE created_at_unix_ms = 3 AND next_run_at_unix_ms = 1001");
  std::vector<std::string> expected;
  {
    // The block ends the query and gives the lock back before the scan uses the same database.
    auto guard = database().lock();
    // SQLite's own sort is the reference. The limit of 1003 cuts off the rows due at 1004: 480
    // remain, less the 30 disabled, which makes 450.
    auto query = (*guard)->prepare(
        "SELECT agent_id || ' ' || id || ' ' || next_run_at_unix_ms FROM agent_routines WHERE enabled = 1 AND "
        "next_run_at_unix_ms <= 1003 ORDER BY next_run_at_unix_ms, created_at_unix_ms, agent_id, id");
    ASSERT_TRUE(query.has_value());
    while (query->step().value_or(false)) expected.push_back(query->column_text(0).value_or(""));
  }
  auto due = list_due_routine_occurrences(database(), 1'003);
  ASSERT_TRUE(due.has_value());
  std::vector<std::string> listed;
  for (const DueRoutineOccurrence& occurrence : *due) {
    listed.push_back(occurrence.agent_id.to_string() + " " + occurrence.routine_id.to_string() + " " +
                     std::to_string(occurrence.scheduled_for_unix_ms));
  }
  // A failed step ends the reading loop just as the last row does. This check keeps a short or
  // empty reference list from passing as a match.
  ASSERT_GT(expected.size(), 300u);
  EXPECT_EQ(listed, expected);
}

// --- The start-up reconcile ----------------------------------------------------

constexpr const char* kChildFolderVariable = "VZ_ROUTINE_RECONCILE_CHILD_FOLDER";
// Holds "1" when the child should also mark the run started, otherwise "0". Both variables must be
// set, or the child test skips itself.
constexpr const char* kChildStartedVariable = "VZ_ROUTINE_RECONCILE_CHILD_STARTED";

// Adds two ways to run the reconcile: directly on the open database, or through the start-up
// repairs when the file is opened again.
class RoutineReconcile : public RoutineReceipts {
 protected:
  DbResult<void> reconcile() { return reconcile_unsettled_routine_runs(database()); }
  std::int64_t active() {
    return count("SELECT count(*) FROM routine_run_receipts WHERE state IN ('claimed', 'started')");
  }
  std::string chat_status(std::int64_t thread) {
    // The payload is cast to text before its JSON is read. "none" stands for a missing chat row,
    // which tells a deleted chat from one with any status.
    return text(
        "SELECT COALESCE((SELECT json_extract(CAST(payload AS TEXT), '$.status') FROM chat_threads WHERE id = '" +
        chat_id(thread).to_string() + "'), 'none')");
  }
  // Reopens the database file as the application does at start.
  void reopen() {
    // The old connection must be gone before the file is opened again, as after a real restart.
    // The repairs passed to `open` then do the reconcile, with no direct call to it.
    database_.reset();
    auto opened =
        Database::open(dir_ / "velmora-zenth.sqlite3", {.repairs = default_startup_repairs(), .clock = clock_});
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    database_.emplace(std::move(*opened));
  }
};

TEST_F(RoutineReconcile, AClaimedRunIsFailedItsChatDeletedAndItsRoutineTold) {
  ASSERT_TRUE(reconcile().has_value()) << "nothing to do";
  ASSERT_TRUE(claim(request(1, 1, 10)).has_value());
  ASSERT_TRUE(reconcile().has_value());
  EXPECT_EQ(receipt(1).substr(0, 12), "failed|null|");
  EXPECT_EQ(chats(), 0);
  const Routine settled = load(1)->routines().front();
  EXPECT_FALSE(settled.last_run_thread_id.has_value());
  EXPECT_EQ(settled.last_error, "The routine provider did not start before the app restarted.");
  // The next run keeps the advance made by the claim, so the occurrence lost in the restart is not
  // launched a second time.
  EXPECT_EQ(settled.next_run_at_unix_ms, advanced(routine(1, 1), 10).next_run_at_unix_ms);
  EXPECT_EQ(logged("routine.receipt_reconcile_salvaged"), 0);
}

TEST_F(RoutineReconcile, AStartedRunKeepsItsChatSettledAsInterruptedEvenWhenItsRoutineIsGone) {
  ASSERT_TRUE(claim(request(1, 1, 10)).has_value());
  ASSERT_TRUE(*mark_routine_run_started(database(), request_id(1)));
  // The routine leaves the book while its run is active. The started run must still be settled
  // through its receipt and chat, and this counts as a normal settlement, without a salvage
  // warning.
  ASSERT_TRUE(*replace(1, *load(1), book_of({routine(1, 2)})));
  ASSERT_TRUE(reconcile().has_value());
  // The 44 characters are "failed|" (7), the chat id (36) and the last bar (1); the settlement
  // time is left out.
  EXPECT_EQ(receipt(1).substr(0, 44), "failed|" + chat_id(10).to_string() + "|");
  EXPECT_EQ(chat_status(10), "error");
  EXPECT_EQ(logged("routine.receipt_reconcile_salvaged"), 0);
}

// An earlier process died with its routine's engine tool still at work
// (its sweeper killed too): the reconcile ends that session as it settles
// the run, and only while the record still names it on this boot.
TEST_F(RoutineReconcile, AStartedRunsEngineSessionEndsOnlyWhileItsRecordStillNamesIt) {
  for (const vz::testing::SessionRecordCase& c : vz::testing::kRecordCases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty ledger and a book that is not yet advanced, since the same request
    // id and occurrence are claimed every time.
    exec("DELETE FROM routine_run_receipts; DELETE FROM chat_threads");
    store_fresh();
    vz::testing::SessionWithTool engine;
    ASSERT_GT(engine.tool, 0);
    const std::optional<pty::RecordedSession> session = c.of(engine);
    // Makes sure that only the case without a record yields no session, so that case cannot pass
    // for a wrong reason.
    ASSERT_EQ(session.has_value(), c.record != vz::testing::SessionRecordCase::Record::Absent);
    ASSERT_TRUE(claim(request(1, 1, 10)).has_value());
    ASSERT_TRUE(*mark_routine_run_started(database(), request_id(1), session));
    EXPECT_EQ(count("SELECT count(*) FROM routine_run_engine_sessions"), session ? 1 : 0);

    ASSERT_TRUE(reconcile().has_value());
    EXPECT_EQ(receipt(1).substr(0, 44), "failed|" + chat_id(10).to_string() + "|");
    EXPECT_EQ(chat_status(10), "error");
    // The receipt and the chat end the same in every case; only the fate of the engine's processes
    // depends on the record.
    EXPECT_TRUE(engine.ended_as(c.ended));
  }
  // The record goes with its receipt.
  exec("DELETE FROM routine_run_receipts; DELETE FROM chat_threads");
  store_fresh();
  ASSERT_TRUE(claim(request(1, 1, 10)).has_value());
  ASSERT_TRUE(*mark_routine_run_started(database(), request_id(1),
                                        pty::RecordedSession{.leader = 1, .started = 1, .boot_id = "another"}));
  ASSERT_EQ(count("SELECT count(*) FROM routine_run_engine_sessions"), 1);
  // Only the receipt is deleted here. The session row must go along with it, or a record could
  // outlive the run it belongs to.
  exec("DELETE FROM routine_run_receipts");
  EXPECT_EQ(count("SELECT count(*) FROM routine_run_engine_sessions"), 0);
}

TEST_F(RoutineReconcile, BrokenReceiptsAreSalvagedOneByOne) {
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string thread;       // the receipt's thread after the reconcile
    std::string chat_status;  // of chat 10 afterwards
  };
  // Each case breaks one link between receipt, chat and routine after a valid claim. The chat is
  // settled as "error" where it can still be matched to its Agent; with an unreadable Agent id it
  // is kept but stays "running".
  const std::vector<Case> cases = {
      {"the chat row is missing", [&] { exec("DELETE FROM chat_threads"); }, "null", "none"},
      {"the routine no longer claims the chat",
       [&] {
         ASSERT_TRUE(*replace(1, *load(1), book_of({start_failed(advanced(routine(1, 1), 10)), routine(1, 2)})));
       },
       chat_id(10).to_string(), "error"},
      {"the stored Agent id is not a UUID", [&] { exec("UPDATE routine_run_receipts SET agent_id = 'not-an-agent'"); },
       chat_id(10).to_string(), "running"},
      {"the request id is not canonical",
       [&] { exec("UPDATE routine_run_receipts SET request_id = upper(request_id)"); }, chat_id(10).to_string(),
       "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM routine_run_receipts; DELETE FROM chat_threads");
    store_fresh();
    log_.clear();
    ASSERT_TRUE(claim(request(1, 1, 10)).has_value());
    const RoutineBook claimed_book = *load(1);
    c.damage();
    // Read after the damage, because one case changes the book itself; the salvage is measured
    // against this state.
    const RoutineBook before = *load(1);
    ASSERT_TRUE(reconcile().has_value());
    EXPECT_EQ(active(), 0);
    // Read without a request id, since one case rewrites that id and a lookup by it would find
    // nothing.
    EXPECT_EQ(text("SELECT state || '|' || COALESCE(thread_id, 'null') FROM routine_run_receipts"),
              "failed|" + c.thread);
    EXPECT_EQ(chat_status(10), c.chat_status);
    EXPECT_EQ(*load(1), before) << "a salvage leaves the book alone";
    EXPECT_EQ(logged("routine.receipt_reconcile_salvaged"), 1);
    // The warning names the state the receipt had before the salvage, not the failed state it ends
    // in.
    EXPECT_EQ(logged("state=claimed"), 1);
  }
}

TEST_F(RoutineReconcile, EveryUnsettledReceiptIsSettledAcrossBatches) {
  // One row more than the receipt limit, inserted directly because a claim would refuse to go past
  // it. No chats exist for these rows, so each ends failed with its thread cleared.
  exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 4097) "
      "INSERT INTO routine_run_receipts SELECT printf('e0000000-0000-4000-8000-%012d', i), "
      "printf('e1000000-0000-4000-8000-%012d', i), printf('e2000000-0000-4000-8000-%012d', i), 0, "
      "printf('e3000000-0000-4000-8000-%012d', i), 'started', i, NULL FROM k");
  ASSERT_TRUE(reconcile().has_value());
  EXPECT_EQ(active(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM routine_run_receipts WHERE state = 'failed' AND thread_id IS NULL"), 4097);
}

TEST_F(RoutineReconcile, AFailedSalvageUpdateKeepsNothingOfTheReconcile) {
  ASSERT_TRUE(claim(request(1, 1, 10)).has_value());
  // Reconciled after the first receipt; its settling update changes no row.
  exec(
      "INSERT INTO routine_run_receipts VALUES ('e0000000-0000-4000-8000-000000000001', 'junk', 'junk', 0, "
      "'e3000000-0000-4000-8000-000000000001', 'claimed', 9000000000000, NULL)");
  // RAISE(IGNORE) drops the update without an SQL error. The reconcile can notice it only by the
  // number of changed rows, and must then stop instead of reporting the receipt as settled.
  exec(
      "CREATE TRIGGER test_vanish BEFORE UPDATE ON routine_run_receipts WHEN OLD.agent_id = 'junk' "
      "BEGIN SELECT RAISE(IGNORE); END");
  EXPECT_EQ(reconcile().error().kind(), domain::AppErrorKind::PersistedDataInvalid);
  // Both receipts are active again, including the first, which had already been settled inside the
  // same transaction.
  EXPECT_EQ(active(), 2);
  EXPECT_EQ(chats(), 1) << "the first receipt's chat deletion was rolled back";
}

// A process killed after its claim (and after its start mark) leaves its
// receipt to the next start of the application.
TEST_F(RoutineReconcile, AKilledProcessIsReconciledWhenTheDatabaseOpensAgain) {
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "killed during the run" : "killed during the start");
    exec("DELETE FROM routine_run_receipts; DELETE FROM chat_threads");
    store_fresh();
    // Runs this same test program again, limited to the child test, with the folder and the start
    // choice passed in its environment.
    vz::testing::ChildProcess child(vz::testing::this_test_program(
        "RoutineReconcileChild.ClaimsUntilKilled",
        {{kChildFolderVariable, dir_.path().string()}, {kChildStartedVariable, started ? "1" : "0"}}));
    ASSERT_TRUE(child.started());
    std::optional<std::string> line;
    // Other output of the test program is read past until the child reports its result. The end of
    // its output also ends the loop, so a child that dies early does not hang the test.
    while ((line = child.read_line()) && *line != "claimed" && *line != "refused") {
    }
    // The child is killed and waited for before its answer is checked, so a failed check leaves no
    // process behind with the database open.
    child.kill();
    const std::optional<pty::TerminalExitStatus> status = child.wait();
    ASSERT_EQ(line, std::optional<std::string>("claimed"));
    ASSERT_TRUE(status && status->signal == "Killed");
    // The receipt is still active at this point, so its settlement afterwards must come from
    // opening the database.
    ASSERT_EQ(active(), 1);

    reopen();
    EXPECT_EQ(active(), 0);
    if (started) {
      EXPECT_EQ(receipt(1).substr(0, 44), "failed|" + chat_id(10).to_string() + "|");
      EXPECT_EQ(chat_status(10), "error");
    } else {
      EXPECT_EQ(receipt(1).substr(0, 12), "failed|null|");
      EXPECT_EQ(chats(), 0);
      EXPECT_EQ(load(1)->routines().front().last_error, "The routine provider did not start before the app restarted.");
    }
  }
}

// The second process of AKilledProcessIsReconciledWhenTheDatabaseOpensAgain,
// started by it as this program again on its database file; skipped when
// run on its own. It claims (and marks started when told), says so and
// waits to be killed with the database still open.
class RoutineReconcileChild : public RoutineReconcile {
 protected:
  // The base SetUp is not called: the parent has already stored the Agents and the book in the
  // file this process opens.
  void SetUp() override {
    const char* folder = std::getenv(kChildFolderVariable);
    if (folder == nullptr || std::getenv(kChildStartedVariable) == nullptr) {
      GTEST_SKIP() << "started only by AKilledProcessIsReconciledWhenTheDatabaseOpensAgain";
    }
    // Opened without repairs, so that nothing but the test's own claim touches the receipts in the
    // parent's file.
    auto opened =
        Database::open(std::filesystem::path(folder) / "velmora-zenth.sqlite3", {.repairs = {}, .clock = clock_});
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    database_.emplace(std::move(*opened));
  }
  // Replaces the inherited clean-up, since this SetUp installs no log sink.
  void TearDown() override {}
};

TEST_F(RoutineReconcileChild, ClaimsUntilKilled) {
  const RoutineRunClaimRequest r = request(1, 1, 10);
  bool ok = claim(r).has_value();
  // The variable cannot be null here, because SetUp skips the test when it is not set.
  if (ok && std::string_view(std::getenv(kChildStartedVariable)) == "1") {
    ok = mark_routine_run_started(database(), r.request_id).value_or(false);
  }
  std::printf(ok ? "claimed\n" : "refused\n");
  // Output to a pipe is held in a buffer, and this process never exits normally. Without the flush
  // the parent would wait for a line that never arrives.
  std::fflush(stdout);
  // `pause` returns after a handled signal, so the loop keeps the process and its open database in
  // place until it is killed.
  for (;;) ::pause();
}

}  // namespace
}  // namespace vz::persistence
