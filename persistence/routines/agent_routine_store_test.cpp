// Routine books on a real main database file: byte-exact rows, the
// compare-and-swap of whole books, rows written by id, the limits, and
// damaged rows moved aside.

#include "persistence/routines/agent_routine_store.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/log.hpp"
#include "persistence/agents/agent_deletion.hpp"
#include "persistence/routines/routine_store_test_support.hpp"

namespace vz::persistence {
namespace {

using namespace routine_testing;
using domain::Routine;
using domain::RoutineBook;

// Fixture for the store tests: a database from RoutineStoreFile with Agents 1 and 2 added and the
// log lines kept in log_. Agent 9 is never added, so the tests use it as the unknown Agent. Most
// tests go through load and replace and then look at the tables with plain SQL, so a wrong row
// can't hide behind a loader that makes up for it.
class RoutineRows : public RoutineStoreFile {
 protected:
  void SetUp() override {
    // This override hides the base set-up, so it has to be called by name before the Agents are
    // added.
    RoutineStoreFile::SetUp();
    add_agent(1);
    add_agent(2);
    core::set_log_sink([this](std::string_view line) { log_.emplace_back(line); });
  }
  // The sink holds a pointer to this fixture. It is replaced by an empty one before the fixture is
  // destroyed, or a later log line would write into a dead log_.
  void TearDown() override { core::set_log_sink({}); }

  // Counts lines, not occurrences: a line that contains the event name anywhere in its text counts
  // once.
  std::int64_t logged(std::string_view event) {
    return std::count_if(log_.begin(), log_.end(),
                         [&](const std::string& line) { return line.find(event) != std::string::npos; });
  }

  std::vector<std::string> log_;
};

TEST_F(RoutineRows, AnAgentWithoutRowsHasAnEmptyBookAndUnknownAgentsAreRefused) {
  auto empty = load(1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->routines().empty());
  EXPECT_EQ(empty->schema_version(), 1);

  EXPECT_EQ(sentence_of(load(9).error()), "The agent no longer exists.");
  EXPECT_EQ(sentence_of(load_agent_routine_book(database(), core::Uuid{}).error()),
            "Agent identifiers must not be empty.");
}

TEST_F(RoutineRows, ABookIsStoredByteForByteAndComparedWhole) {
  // Handed in out of order: stored and loaded in creation order.
  const RoutineBook book = book_of({routine(1, 3), routine(1, 1), routine(1, 2)});
  auto unsorted = RoutineBook::from_routines(1, {routine(1, 3), routine(1, 1), routine(1, 2)});
  store(1, *unsorted);
  EXPECT_EQ(*load(1), book);
  EXPECT_EQ(text("SELECT CAST(payload AS TEXT) FROM agent_routines WHERE id = '" + routine_id(2).to_string() + "'"),
            *encode_routine_payload(routine(1, 2)));
  // The expected prefix is exactly 30 characters long, the last being the brace that opens the
  // routine. No ORDER BY is needed, as the rows share this prefix whichever one comes first.
  EXPECT_EQ(text("SELECT substr(CAST(payload AS TEXT), 1, 30) FROM agent_routines LIMIT 1"),
            R"({"schemaVersion":1,"routine":{)");

  // Two replacements computed from the same book: the second is stale.
  Routine edited = routine(1, 2);
  edited.prompt = "Summarise the inbox twice.";
  const RoutineBook first = book_of({routine(1, 1), edited, routine(1, 3)});
  const RoutineBook second = book_of({routine(1, 1), routine(1, 3)});
  EXPECT_TRUE(*replace(1, book, first));
  // The stored book is now `first`, whose routine 2 has the new prompt, so `book` no longer
  // matches. The answer is false rather than an error, and routine 2, which `second` leaves out,
  // must still be there afterwards.
  EXPECT_FALSE(*replace(1, book, second));
  EXPECT_EQ(*load(1), first);

  // Replacing a book by itself answers true; by an empty one removes every row.
  EXPECT_TRUE(*replace(1, first, first));
  EXPECT_TRUE(*replace(1, first, RoutineBook{}));
  EXPECT_EQ(rows(), 0);
}

TEST_F(RoutineRows, RefusedBooksWriteNothing) {
  const RoutineBook stored = book_of({routine(1, 1)});
  store(1, stored);
  // The expected book is the stored one, so the swap itself would match; the refusal comes from
  // routine 2 belonging to Agent 2.
  auto foreign = replace(1, stored, book_of({routine(1, 1), routine(2, 2)}));
  EXPECT_EQ(sentence_of(foreign.error()), "Every routine must belong to the selected agent.");
  // Two empty books would agree with an Agent that has no rows. The error shows that a missing
  // Agent is told apart from an empty book.
  auto missing = replace(9, RoutineBook{}, RoutineBook{});
  EXPECT_EQ(sentence_of(missing.error()), "The agent no longer exists.");
  Routine same_name = routine(1, 2);
  same_name.name = "Routine 1";
  EXPECT_FALSE(RoutineBook::from_routines(1, {routine(1, 1), same_name}).has_value());
  auto newer = RoutineBook::from_routines(2, {});
  EXPECT_FALSE(newer.has_value()) << "only version 1 books exist";
  EXPECT_FALSE(*replace(1, RoutineBook{}, RoutineBook{})) << "a stale expected book";
  EXPECT_EQ(*load(1), stored);
  EXPECT_EQ(rows(), 1);
}

TEST_F(RoutineRows, TheRoutineLinkOfImportedChatsSurvivesReplacementsAndClaimsOfOtherFields) {
  store(1, book_of({routine(1, 1), routine(1, 2)}));
  const std::string fingerprint(64, 'f');
  exec("INSERT INTO legacy_import_receipts VALUES ('" + fingerprint + "', 1, '{}', 0)");
  exec("INSERT INTO legacy_import_chat_metadata VALUES ('m1', '" + fingerprint + "', '" + agent_id(1).to_string() + "', '" +
       routine_id(1).to_string() + "', 'Imported', 'claude', 'accept_edits', 'idle', 0, 0, 1, 1)");
  // COALESCE turns a cleared link into the text 'null', so that it can be compared like an id.
  const auto link = [this] {
    return text("SELECT COALESCE(routine_id, 'null') FROM legacy_import_chat_metadata WHERE id = 'm1'");
  };

  // Same id and creation time, with the next run one hour (3,600,000 ms) later. Deleting and
  // reinserting the row would clear the link, as the last step of this test shows for a real
  // removal, so this passes only if the row is updated in place.
  Routine moved = routine(1, 1);
  moved.next_run_at_unix_ms += 3'600'000;
  moved.last_run_at_unix_ms = moved.created_at_unix_ms + 1;
  ASSERT_TRUE(*replace(1, book_of({routine(1, 1), routine(1, 2)}), book_of({moved, routine(1, 2)})));
  EXPECT_EQ(link(), routine_id(1).to_string()) << "a routine written back keeps its row";
  ASSERT_TRUE(*replace(1, book_of({moved, routine(1, 2)}), book_of({moved})));
  EXPECT_EQ(link(), routine_id(1).to_string()) << "removing another routine leaves it alone";
  ASSERT_TRUE(*replace(1, book_of({moved}), RoutineBook{}));
  EXPECT_EQ(link(), "null") << "the routine itself is gone";
}

TEST_F(RoutineRows, ADamagedRowIsMovedAsideAndTheRestLoads) {
  const Routine good = routine(1, 1);
  const Routine hurt = routine(1, 2);
  const std::string payload = *encode_routine_payload(hurt);
  // Still the same JSON value, but one byte longer: the space goes in after the first colon,
  // giving {"schemaVersion": 1,... A check that compared parsed values would let it through.
  std::string spaced = payload;
  spaced.insert(spaced.find(':') + 1, " ");
  // The search from index 1 skips the envelope's own brace and finds the routine's at index 29.
  // The length drops one more character, the envelope's closing brace, leaving just the routine
  // object to go before the version.
  const std::string reordered =
      R"({"routine":)" + payload.substr(payload.find("{", 1), payload.size() - payload.find("{", 1) - 1) +
      R"(,"schemaVersion":1})";
  // The write is a callable because it must run later, after the tables have been cleared and the
  // good routine stored.
  struct Case {
    std::string name;
    std::function<void()> write;
  };
  // Each case writes routine 2 damaged in one way.
  const std::vector<Case> cases = {
      {"upper-case id",
       [&] {
         std::string upper = hurt.id.to_string();
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         insert_routine(hurt, payload, upper);
       }},
      {"space after a colon", [&] { insert_routine(hurt, spaced); }},
      {"keys in another order", [&] { insert_routine(hurt, reordered); }},
      {"enabled column disagrees",
       [&] {
         // Only the enabled column is changed to false; the payload itself is a fresh, valid
         // encoding.
         insert_row(hurt.id.to_string(), hurt.agent_id, hurt.created_at_unix_ms, hurt.next_run_at_unix_ms, false,
                    payload);
       }},
      {"not JSON", [&] { insert_routine(hurt, "{]"); }},
      {"an unknown envelope key", [&] { insert_routine(hurt, payload.substr(0, payload.size() - 1) + R"(,"x":1})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below expect exactly one quarantined document and one warning, so leftovers from
    // the previous case would break them.
    exec("DELETE FROM agent_routines; DELETE FROM quarantined_documents");
    log_.clear();
    store(1, book_of({good}));
    c.write();
    ASSERT_EQ(rows(), 2);

    auto loaded = load(1);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    EXPECT_EQ(*loaded, book_of({good}));
    EXPECT_EQ(rows(), 1);
    // The source key carries the id as stored, which is upper case in the first case; lower() lets
    // one query serve all the cases.
    EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents WHERE reason_code = 'invalid_agent_routine' AND "
                    "lower(source_key) = 'agent-routine:" +
                    hurt.id.to_string() + "'"),
              1);
    // The whole row is kept: its columns and its payload bytes.
    EXPECT_EQ(text("SELECT json_extract(document_json, '$.agentId') || ' ' || "
                   "json_extract(document_json, '$.createdAtUnixMs') FROM quarantined_documents"),
              agent_id(1).to_string() + " " + std::to_string(hurt.created_at_unix_ms));
    EXPECT_FALSE(text("SELECT json_extract(document_json, '$.payloadHex') FROM quarantined_documents").empty());
    EXPECT_EQ(logged("routine.row_quarantined"), 1);
    // The book can be replaced again.
    EXPECT_TRUE(*replace(1, book_of({good}), book_of({good, hurt})));
  }
}

TEST_F(RoutineRows, ANewerRowVersionOrTooManyRowsFailTheLoadAndMoveNothing) {
  const Routine r = routine(1, 1);
  const std::string payload = *encode_routine_payload(r);
  // The final 2 is the row's version column, while the payload still says version 1. Either place
  // is enough to make the row a newer one.
  insert_row(r.id.to_string(), r.agent_id, r.created_at_unix_ms, r.next_run_at_unix_ms, true, payload, 2);
  EXPECT_EQ(load(1).error().kind(), domain::AppErrorKind::UnsupportedSchema);
  exec("DELETE FROM agent_routines");
  std::string newer = payload;
  // The text replaced is 17 characters long, so just the digit changes. The load must report a
  // newer version here and not treat the row as damaged.
  newer.replace(newer.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
  insert_routine(r, newer);
  EXPECT_EQ(load(1).error().kind(), domain::AppErrorKind::UnsupportedSchema);
  exec("DELETE FROM agent_routines");

  // One row more than the 20 an Agent may have, inserted directly. Each row is valid by itself, so
  // none may be moved aside to bring the count down.
  for (int n = 1; n <= 21; ++n) insert_routine(routine(1, n), *encode_routine_payload(routine(1, n)));
  EXPECT_EQ(load(1).error().kind(), domain::AppErrorKind::PersistedDataInvalid);
  EXPECT_EQ(rows(), 21);
  EXPECT_EQ(count("SELECT count(*) FROM quarantined_documents"), 0);
}

TEST_F(RoutineRows, TheLimitsOverAllAgentsCountTheOtherAgentsRows) {
  // 4,090 rows of Agent 2 written straight into the table.
  const std::string payload = *encode_routine_payload(routine(2, 1));
  // The rows get distinct ids but share one payload, which does not match their columns. That does
  // no harm here, since they are counted and Agent 2's book is never loaded.
  exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 4090) "
       "INSERT INTO agent_routines SELECT printf('d0000000-0000-4000-8000-%012d', i), '" +
       agent_id(2).to_string() + "', 1, 0, 0, 1, CAST('" + payload + "' AS BLOB) FROM k");
  std::vector<Routine> six;
  for (int n = 1; n <= 6; ++n) six.push_back(routine(1, n));
  std::vector<Routine> seven = six;
  seven.push_back(routine(1, 7));
  // 4,090 + 7 = 4,097 is one over the limit of 4,096; the six routines below reach it exactly and
  // are accepted.
  auto refused = replace(1, RoutineBook{}, book_of(seven));
  EXPECT_EQ(sentence_of(refused.error()), "The routine book is invalid.");
  EXPECT_EQ(rows(), 4090);
  EXPECT_TRUE(*replace(1, RoutineBook{}, book_of(six)));
  EXPECT_EQ(rows(), 4096);
  // The kept total also includes the 4,090 rows that were inserted by plain SQL.
  EXPECT_EQ(count("SELECT routine_count FROM agent_routine_totals"), 4096);

  // Kept totals that have gone wrong never refuse a book that fits: the
  // rows themselves are counted before a refusal.
  for (const char* wrong : {"UPDATE agent_routine_totals SET routine_count = routine_count + 1000000",
                            "UPDATE agent_routine_totals SET payload_bytes = -1", "DELETE FROM agent_routine_totals"}) {
    exec(wrong);
    // Each round goes from six routines to five (4,095 rows), is refused seven (4,097) and returns
    // to six (4,096), so the next wrong total starts from the same rows.
    const RoutineBook five = book_of(std::vector<Routine>(six.begin(), six.end() - 1));
    EXPECT_TRUE(*replace(1, book_of(six), five)) << wrong;
    EXPECT_EQ(sentence_of(replace(1, five, book_of(seven)).error()), "The routine book is invalid.") << wrong;
    EXPECT_TRUE(*replace(1, five, book_of(six))) << wrong;
  }
}

TEST_F(RoutineRows, DeletingAnAgentTakesItsRowsAndItsWaitDocuments) {
  store(1, book_of({routine(1, 1)}));
  store(2, book_of({routine(2, 2)}));
  // With a null wait this document names no Agent; the routine id in its key is the one link to
  // Agent 1.
  exec("INSERT INTO documents VALUES ('legacy-routine-account-wait:" + routine_id(1).to_string() +
       "', 2, '{\"schemaVersion\":2,\"state\":\"builderOwned\",\"wait\":null,\"digest\":null}', 0)");
  // A wait whose routine is no longer in the book still names its Agent.
  exec("INSERT INTO documents VALUES ('legacy-routine-account-wait:" + routine_id(5).to_string() +
       "', 2, '{\"schemaVersion\":2,\"state\":\"waiting\",\"wait\":{\"routineId\":\"" + routine_id(5).to_string() +
       "\",\"agentId\":\"" + agent_id(1).to_string() + "\",\"provider\":\"codex\",\"accountId\":\"" +
       routine_id(6).to_string() + "\"},\"digest\":null}', 0)");
  // Belongs to Agent 2's routine and must be the one wait document left.
  exec("INSERT INTO documents VALUES ('legacy-routine-account-wait:" + routine_id(2).to_string() +
       "', 2, '{\"schemaVersion\":2,\"state\":\"builderOwned\",\"wait\":null,\"digest\":null}', 0)");
  // The deletion takes the profile the caller last saw, so it is loaded first. The two checks
  // cover a failed load and an Agent that was not found.
  auto profile = load_agent_profile(database(), agent_id(1));
  ASSERT_TRUE(profile.has_value() && profile->has_value());
  ASSERT_EQ(*delete_agent_if_unchanged(database(), **profile, *clock_), AgentDeletion::Deleted);

  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE key LIKE 'legacy-routine-account-wait:%'"), 1);
  EXPECT_EQ(text("SELECT key FROM documents WHERE key LIKE 'legacy-routine-account-wait:%'"),
            "legacy-routine-account-wait:" + routine_id(2).to_string());
  EXPECT_EQ(sentence_of(load(1).error()), "The agent no longer exists.");
}

TEST_F(RoutineRows, ABuilderOwnedIntentMarksTheRoutineInTheSameCommit) {
  store(1, book_of({routine(1, 1)}));
  Routine paused = routine(1, 1, false);
  ASSERT_TRUE(*replace(1, book_of({routine(1, 1)}), book_of({paused}),
                       legacy_routine_waits::BuilderOwned{routine_id(1)}));
  EXPECT_EQ(text("SELECT document_json FROM documents WHERE key = 'legacy-routine-account-wait:" +
                 routine_id(1).to_string() + "'"),
            R"({"schemaVersion":2,"state":"builderOwned","wait":null,"digest":null})");
  // A stale replacement writes no mark either.
  EXPECT_FALSE(*replace(1, book_of({routine(1, 1)}), RoutineBook{}, legacy_routine_waits::BuilderOwned{routine_id(3)}));
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE key LIKE 'legacy-routine-account-wait:%'"), 1);
}

}  // namespace
}  // namespace vz::persistence
