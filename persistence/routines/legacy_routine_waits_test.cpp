// Account waits of imported routines on a real main database file: imports
// that put routines on a wait, resumption, builder take-overs and the two
// listings.

#include "persistence/legacy_import/legacy_routine_waits.hpp"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/routines/routine_store_test_support.hpp"

namespace vz::persistence {
namespace {

using namespace routine_testing;
using domain::Routine;
using domain::RoutineBook;
using namespace legacy_routine_waits;

// Each wait built by wait_for names this one account, so whole document texts can be compared
// against it.
const core::Uuid kAccount = *core::Uuid::parse("ac000000-0000-4000-8000-000000000001");

class RoutineWaits : public RoutineStoreFile {
 protected:
  void SetUp() override {
    RoutineStoreFile::SetUp();
    add_agent(1);  // a Codex Agent
  }
  // Only the routine varies with n. Agent, provider and account stay fixed, so two waits built
  // here are equal exactly when their routines are.
  LegacyRoutineWait wait_for(std::int64_t n) { return {routine_id(n), agent_id(1), WaitProvider::Codex, kAccount}; }
  // Gives the stored JSON as text, for comparison character by character. COALESCE around the
  // subquery turns a missing row into the text none, so the query still yields one non-null value.
  std::string document(std::int64_t n) {
    return text("SELECT COALESCE((SELECT document_json FROM documents WHERE key = '" + document_key(routine_id(n)) +
                "'), 'none')");
  }
  // Counts by key prefix, so other kinds of document in the same table do not disturb the number.
  std::int64_t documents() {
    return count("SELECT count(*) FROM documents WHERE key LIKE 'legacy-routine-account-wait:%'");
  }
  // Imports routine 1 paused on a wait and routine 2 without one.
  void import_two() {
    // The observed book is empty because nothing is stored yet. The wait list names routine 1
    // only, which is therefore the one that has to be paused.
    ASSERT_TRUE(*replace(1, RoutineBook{}, book_of({routine(1, 1, false), routine(1, 2)}),
                         ImportWaits{domain::AgentEngine::Codex, {wait_for(1)}}));
  }
};

// The first import leaves a document for both routines, whether or not they wait. Those documents
// are what makes the second import a no-op, even though its book brings a third routine.
TEST_F(RoutineWaits, AnImportPutsRoutinesOnTheirWaitOnce) {
  import_two();
  // The digest covers the JSON of the routine in its paused, imported form, so the expected value
  // has to be built from the same paused routine and not from an enabled one.
  const std::string digest = core::sha256_hex(core::write_json(domain::to_json(routine(1, 1, false))));
  EXPECT_EQ(document(1), R"({"schemaVersion":2,"state":"waiting","wait":{"routineId":")" + routine_id(1).to_string() +
                             R"(","agentId":")" + agent_id(1).to_string() + R"(","provider":"codex","accountId":")" +
                             kAccount.to_string() + R"("},"digest":")" + digest + R"("})");
  // A routine that needs no wait is completed at once, with no wait and no digest. The document
  // still marks it as handled.
  EXPECT_EQ(document(2), R"({"schemaVersion":2,"state":"completed","wait":null,"digest":null})");
  // The two listings differ here: the first returns waiting documents only, the second returns
  // routines in either state.
  EXPECT_EQ(*waiting_legacy_routines(database()), std::vector<LegacyRoutineWait>{wait_for(1)});
  EXPECT_EQ(*handled_legacy_routines(database()), (std::set<core::Uuid>{routine_id(1), routine_id(2)}));

  // Importing again finds the first import's documents: nothing changes.
  EXPECT_FALSE(*replace(1, *load(1), book_of({routine(1, 1, false), routine(1, 2), routine(1, 3)}),
                        ImportWaits{domain::AgentEngine::Codex, {wait_for(1)}}));
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(documents(), 2);
}

// The first two imports are refused with false, the third with an error. The row and document
// counts are checked after both kinds, so a partly written import would show.
TEST_F(RoutineWaits, ImportsThatNoLongerApplyWriteNothing) {
  // The Agent's engine is not the one the migration expected.
  EXPECT_FALSE(*replace(1, RoutineBook{}, book_of({routine(1, 1, false)}),
                        ImportWaits{domain::AgentEngine::Gemini, {wait_for(1)}}));
  // A wait for a provider the Agent does not run.
  LegacyRoutineWait claude = wait_for(1);
  // The expected engine matches the Agent in this attempt, so only the provider named by the wait
  // itself can cause the refusal.
  claude.provider = WaitProvider::Claude;
  EXPECT_FALSE(
      *replace(1, RoutineBook{}, book_of({routine(1, 1, false)}), ImportWaits{domain::AgentEngine::Codex, {claude}}));
  EXPECT_EQ(documents(), 0);
  EXPECT_EQ(rows(), 0);

  // A waiting routine must arrive paused: the whole replacement fails.
  auto enabled =
      replace(1, RoutineBook{}, book_of({routine(1, 1)}), ImportWaits{domain::AgentEngine::Codex, {wait_for(1)}});
  EXPECT_EQ(enabled.error().kind(), domain::AppErrorKind::PersistedDataInvalid);
  EXPECT_EQ(documents(), 0);
  EXPECT_EQ(rows(), 0);
}

// One replacement enables routine 1 and completes its document. Routine 2 is passed unchanged,
// since the book is replaced as a whole.
TEST_F(RoutineWaits, AResumptionCompletesTheWaitInTheCommitThatEnablesTheRoutine) {
  import_two();
  // Taken before the replacement overwrites the document, so that the digest from the import can
  // be compared with the completed one.
  const std::string waiting = document(1);
  const RoutineBook before = *load(1);
  const RoutineBook resumed = book_of({routine(1, 1), routine(1, 2)});
  ASSERT_TRUE(*replace(1, before, resumed, CompleteWait{wait_for(1)}));
  EXPECT_EQ(*load(1), resumed);
  auto completed = read_document(document(1));
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ(completed->state, WaitState::Completed);
  // A wait that was resumed keeps its wait and digest in the completed document, unlike a routine
  // imported without a wait, where both are null.
  EXPECT_EQ(completed->wait, wait_for(1));
  EXPECT_EQ(completed->digest, read_document(waiting)->digest);
  EXPECT_TRUE(waiting_legacy_routines(database())->empty());
}

// In both cases the resumption returns false, leaves the rows alone and ends with a builder-owned
// document that no longer holds the wait.
TEST_F(RoutineWaits, ARoutineTheBuilderTookOverIsNeverResumed) {
  // The take-over runs after import_two and before the book is read again, so each case starts
  // from the same waiting routine.
  struct Case {
    std::string name;
    std::function<void()> take_over;
  };
  const std::vector<Case> cases = {
      {"edited before its account existed",
       [&] {
         Routine edited = routine(1, 1, false);
         edited.prompt = "Something else.";
         ASSERT_TRUE(*replace(1, *load(1), book_of({edited, routine(1, 2)}), BuilderOwned{routine_id(1)}));
       }},
      {"enabled while its document still waits",
       [&] {
         // Column and payload are changed together so that the stored row agrees with itself. The
         // payload is a blob, hence the cast to text and back. The document is left untouched and
         // is still waiting when the resumption is tried.
         exec(
             "UPDATE agent_routines SET enabled = 1, payload = CAST(replace(CAST(payload AS TEXT), "
             "'\"enabled\":false', '\"enabled\":true') AS BLOB) WHERE id = '" +
             routine_id(1).to_string() + "'");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case's import would find the documents of the first and change
    // nothing, and import_two would fail.
    exec("DELETE FROM agent_routines; DELETE FROM documents");
    import_two();
    c.take_over();
    // Read after the take-over, so the observed book matches the store and the refusal below
    // cannot come from an outdated book.
    const RoutineBook before = *load(1);
    std::vector<Routine> enabled = before.routines();
    enabled.front().enabled = true;
    EXPECT_FALSE(*replace(1, before, book_of(enabled), CompleteWait{wait_for(1)}));
    EXPECT_EQ(*load(1), before) << "the rows are left as they were";
    EXPECT_EQ(document(1), R"({"schemaVersion":2,"state":"builderOwned","wait":null,"digest":null})");
  }
}

TEST_F(RoutineWaits, TheListingsReadOnlyWellFormedDocuments) {
  // 1,500 waiting documents: the first 1,024 in key order.
  exec(
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 1500) "
      "INSERT INTO documents SELECT 'legacy-routine-account-wait:' || printf('b0000000-0000-4000-8000-%012d', i), 2, "
      "json_object('schemaVersion', 2, 'state', 'waiting', 'wait', json_object('routineId', "
      "printf('b0000000-0000-4000-8000-%012d', i), 'agentId', '" +
      agent_id(1).to_string() + "', 'provider', 'codex', 'accountId', '" + kAccount.to_string() +
      "'), 'digest', NULL), 0 FROM k");
  // The numbers are padded to twelve digits, so key order equals number order: 000000000002 sorts
  // before 000000000010. The 1,024 documents returned are therefore routines 1 to 1,024 of the
  // 1,500.
  auto waits = waiting_legacy_routines(database());
  ASSERT_EQ(waits->size(), 1'024u);
  EXPECT_EQ(waits->front().routine_id, routine_id(1));
  EXPECT_EQ(waits->back().routine_id, routine_id(1'024));

  // Over 1,024 characters, or a key that names no UUID: invisible.
  exec(
      "UPDATE documents SET document_json = document_json || printf('%*s', 1025 - length(document_json), '') "
      "WHERE key = '" +
      document_key(routine_id(1)) + "'");
  // Confirms that the padding ended one character over the limit. It consists of trailing spaces,
  // which JSON allows, so length alone hides the document.
  EXPECT_EQ(count("SELECT length(document_json) FROM documents WHERE key = '" + document_key(routine_id(1)) + "'"),
            1025);
  EXPECT_EQ(waiting_legacy_routines(database())->front().routine_id, routine_id(2));
  exec("INSERT INTO documents VALUES ('legacy-routine-account-wait:not-a-routine', 2, '{}', 0)");
  // This listing has no cap of 1,024 and still counts the overlong document. Of the 1,501 rows
  // only the one whose key is no UUID is missing.
  EXPECT_EQ(handled_legacy_routines(database())->size(), 1'500u);

  // A routine without a document gets a builder-owned one.
  ASSERT_TRUE(clear_legacy_routine_wait(database(), routine_id(9'999)).has_value());
  // Routine 9,999 lies beyond the 1,500 inserted above, so this document was created by the call
  // and not changed by it.
  EXPECT_EQ(document(9'999), R"({"schemaVersion":2,"state":"builderOwned","wait":null,"digest":null})");
}

TEST_F(RoutineWaits, AWaitOfAnyOtherShapeIsNotListed) {
  const std::string routine = routine_id(1).to_string();
  const std::string agent = agent_id(1).to_string();
  const std::string account = kAccount.to_string();
  // The members shared by most cases, without braces or provider, so that each case can vary the
  // provider or the overall shape.
  const std::string ids =
      R"("routineId":")" + routine + R"(","agentId":")" + agent + R"(","accountId":")" + account + "\"";
  // Each pair holds a wait and whether it is listed. Provider names are case-sensitive, a missing
  // or extra member is refused, and an array of the right values is no substitute for the object.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{" + ids + R"(,"provider":"codex"})", true},
      {"{" + ids + R"(,"provider":"claude"})", true},
      {"{" + ids + R"(,"provider":"Codex"})", false},
      {"{" + ids + R"(,"provider":1})", false},
      {"{" + ids + "}", false},
      {"{" + ids + R"(,"provider":"codex","extra":1})", false},
      {R"({"routineId":")" + routine + R"(","agentId":7,"accountId":")" + account + R"(","provider":"codex"})", false},
      {"[\"" + routine + "\",\"" + agent + "\",\"" + account + R"(","codex"])", false},
  };
  for (const auto& [wait, listed] : cases) {
    exec("DELETE FROM documents");
    exec("INSERT INTO documents VALUES ('" + document_key(routine_id(1)) +
         R"(', 2, '{"schemaVersion":2,"state":"waiting","wait":)" + wait + R"(,"digest":null}', 0))");
    auto waits = waiting_legacy_routines(database());
    // A malformed wait is left out of the list and does not turn the listing into an error.
    ASSERT_TRUE(waits.has_value());
    EXPECT_EQ(waits->size(), listed ? 1u : 0u) << wait;
  }
}

}  // namespace
}  // namespace vz::persistence
