/*
 * Exercises the row helpers against in-memory SQLite databases and checks both what they return
 * and what they leave in the tables. The fixture tests work on a schema built by migrations::apply
 * and hand the helper the same connection that they query afterwards. The clock tests open their
 * own connections through Connection::open, because that is where a clock can be passed in.
 * Failures are compared by error kind, since the kinds separate damaged stored data, database
 * errors and requests for things that do not exist.
 */
#include "persistence/row_helpers.hpp"

#include <limits>
#include <memory>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "persistence/migrations.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::persistence {
namespace {

using vz::testing::error_of;

using domain::AppErrorKind;
using testing::exec;
using testing::scalar;

// Keep this in lower case: ids are bound as lower-case text and compared exactly, so a row
// inserted with capitals would not be found through id(kWorkspace).
constexpr const char* kWorkspace = "2d9f6a1c-7b3e-4e58-8c0d-5a4b3c2d1e0f";

// GoogleTest builds a new fixture for each test, so each one gets an empty database of its own.
// The quarantine test relies on that when it expects ids to start at 1.
class RowHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite keeps this setting per connection and ignores a change made inside a transaction, so
    // it is set on its own before the migrations run.
    exec(db_, "PRAGMA foreign_keys = ON");
    ASSERT_TRUE(migrations::apply(db_, 1).has_value());
  }
  // Dereferences the parse result without a check, so pass only literals that are known to be
  // valid UUIDs.
  core::Uuid id(const char* text) { return *core::Uuid::parse(text); }
  Connection db_ = testing::open_raw(":memory:");
};

TEST(RowClock, WholeMillisecondsAndZeroBeforeTheEpoch) {
  using namespace std::chrono;
  // One day before the epoch would be -86,400,000 ms; the helper clamps it to 0.
  EXPECT_EQ(unix_ms_at(system_clock::time_point(seconds(-86'400))), 0);
  // The extra 999 microseconds are dropped. Rounding to the nearest millisecond would give a value
  // ending in 124.
  EXPECT_EQ(unix_ms_at(system_clock::time_point(milliseconds(1'700'000'000'123) + microseconds(999))),
            1'700'000'000'123);
}

TEST(RowClock, StampsComeFromTheConnectionsClock) {
  // The test keeps its own share of the clock, so it can move the time after the connection has
  // been opened with it.
  auto clock = std::make_shared<core::ManualClock>(1'700'000'000'123);
  auto connection = Connection::open(":memory:", {.clock = clock});
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(now_unix_ms(*connection), 1'700'000'000'123);
  clock->set_unix_ms(-5);  // a wall clock set before the epoch
  EXPECT_EQ(now_unix_ms(*connection), 0);
  // With no clock in the options the connection falls back to real time, so only a lower bound can
  // be checked.
  auto system = Connection::open(":memory:", {});
  ASSERT_TRUE(system.has_value());
  EXPECT_GT(now_unix_ms(*system), 1'600'000'000'000);
}

TEST(RowUuid, ParsesTheStandardFormsOnly) {
  const core::Uuid expected = *core::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // Upper case, braces, missing hyphens and the urn prefix are spellings of one value, so each
  // must compare equal to the same Uuid.
  for (const char* good : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "67e5504410b1426f9247bb680e5fe0c8",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(parse_uuid(good), expected) << good;
  }
  // In order: one digit short, empty, a leading space, and a final character that is not a hex
  // digit. Input is not trimmed.
  for (const char* bad : {"67e55044-10b1-426f-9247-bb680e5fe0c", "", " 67e55044-10b1-426f-9247-bb680e5fe0c8",
                          "67e55044-10b1-426f-9247-bb680e5fe0cg"}) {
    auto parsed = parse_uuid(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().kind(), AppErrorKind::PersistedDataInvalid);
  }
}

TEST_F(RowHelpers, RowExistsKnowsOnlyItsSixQueriesAndMatchesExactly) {
  exec(db_, std::string("INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, "
                        "last_opened_at_unix_ms) VALUES ('") +
                kWorkspace + "', 'a', '/a', 1, 1)");
  exec(db_,
       "INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) VALUES "
       "('6F1C2A9E-0D3B-4C1A-9A57-3E2F8B1D7C40', 'A', '\"codex\"', '', 1)");
  // Comparing the whole result with true also fails when the helper returns an error, so no
  // separate has_value check is needed.
  EXPECT_EQ(row_exists(db_, "workspaces", "id", id(kWorkspace)), true);
  EXPECT_EQ(row_exists(db_, "chat_threads", "id", id(kWorkspace)), false);
  // Stored in upper case: the lower-case binding does not find it.
  EXPECT_EQ(row_exists(db_, "agents", "id", id("6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40")), false);
  // The first two pairs name real columns, so SQLite itself would accept them. The refusal has to
  // come from the helper, and the kind confirms it: PersistedDataInvalid, not Database.
  for (auto [table, column] :
       {std::pair{"agents", "name"}, std::pair{"documents", "key"}, std::pair{"agents; DROP TABLE agents", "id"}}) {
    auto result = row_exists(db_, table, column, id(kWorkspace));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AppErrorKind::PersistedDataInvalid);
  }
  // The Agent row is still there, so the table name carrying a DROP statement was never run as
  // SQL.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM agents"), 1);
}

TEST_F(RowHelpers, EnsureWorkspaceExistsCountsHiddenWorkspaces) {
  exec(db_, std::string("INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, "
                        "last_opened_at_unix_ms, hidden_from_list) VALUES ('") +
                kWorkspace + "', 'a', '/a', 1, 1, 1)");
  // The row has hidden_from_list set to 1. Hiding affects listing only, so the workspace still
  // counts as existing.
  EXPECT_TRUE(ensure_workspace_exists(db_, id(kWorkspace)).has_value());
  auto missing = ensure_workspace_exists(db_, id("9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), AppErrorKind::InvalidRequest);
  EXPECT_EQ(missing.error().sentence(), "The workspace does not exist.");
}

TEST_F(RowHelpers, BoundedColumnsDeduplicateAndStopPastTheBound) {
  exec(db_, "CREATE TABLE v (x TEXT)");
  // The counter runs from 0 to 69,999, which gives 70,000 rows but only ten distinct texts. That
  // is more rows than the bound of 65,536, so the load succeeds only because the bound counts
  // distinct values.
  exec(db_,
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 69999) "
       "INSERT INTO v SELECT 'value-' || (i % 10) FROM n");
  auto ten = load_bounded_text_column(db_, "SELECT x FROM v");
  ASSERT_TRUE(ten.has_value());
  EXPECT_EQ(ten->size(), 10u);
  EXPECT_EQ(*ten->begin(), "value-0");

  exec(db_, "DELETE FROM v");
  // Counting from 0 to 65,535 gives 65,536 different strings, exactly at the bound, and all of
  // them load.
  exec(db_,
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 65535) "
       "INSERT INTO v SELECT printf('%08d', i) FROM n");
  EXPECT_EQ(load_bounded_text_column(db_, "SELECT x FROM v")->size(), 65'536u);
  // This is distinct value number 65,537. The whole load fails; it does not return a shortened
  // set.
  exec(db_, "INSERT INTO v VALUES ('one more')");
  auto too_many = load_bounded_text_column(db_, "SELECT x FROM v");
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind(), AppErrorKind::PersistedDataInvalid);
}

TEST_F(RowHelpers, BoundedColumnsRefuseParametersAndNonText) {
  // The column has no type on purpose. A TEXT column would turn the number 5 below into the text
  // '5', and the integer case would no longer be tested.
  exec(db_, "CREATE TABLE v (x)");
  exec(db_, "INSERT INTO v VALUES ('a'), (NULL)");
  // SQLite reads an unbound parameter as NULL, so this query would quietly match no rows. The
  // helper reports an error, so the mistake cannot pass for an empty result.
  EXPECT_EQ(error_of(load_bounded_text_column(db_, "SELECT x FROM v WHERE x = ?1")).kind(), AppErrorKind::Database);
  EXPECT_EQ(error_of(load_bounded_text_column(db_, "SELECT x FROM v")).kind(), AppErrorKind::Database);
  exec(db_, "UPDATE v SET x = 5 WHERE x IS NULL");
  EXPECT_EQ(error_of(load_bounded_text_column(db_, "SELECT x FROM v")).kind(), AppErrorKind::Database);
}

TEST_F(RowHelpers, UuidColumnsCollapseFormsOfOneId) {
  exec(db_, "CREATE TABLE v (x TEXT)");
  // These are three different texts, so a text column load would return three values. Parsing them
  // first leaves one.
  exec(db_,
       "INSERT INTO v VALUES ('67e55044-10b1-426f-9247-bb680e5fe0c8'), "
       "('67E55044-10B1-426F-9247-BB680E5FE0C8'), ('{67e55044-10b1-426f-9247-bb680e5fe0c8}')");
  auto ids = load_uuid_column(db_, "SELECT x FROM v");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->size(), 1u);
  // A single unreadable id fails the whole load; it is not skipped.
  exec(db_, "INSERT INTO v VALUES ('not-an-id')");
  EXPECT_EQ(error_of(load_uuid_column(db_, "SELECT x FROM v")).kind(), AppErrorKind::PersistedDataInvalid);
}

TEST_F(RowHelpers, QuarantineMovesTheExactTextAndIdsNeverRepeat) {
  // The uneven spacing would be lost if the document were parsed and written again, so it shows
  // that the text is moved unchanged.
  const std::string damaged = "{\"zoomPercent\": \"big\"  }";
  // The second round inserts the same key again, which works only because the first quarantine
  // removed the row from documents.
  for (int round = 0; round < 2; ++round) {
    auto insert = db_.prepare("INSERT INTO documents VALUES ('shell-preferences', 2, ?1, 5)");
    ASSERT_TRUE(insert->bind(1, damaged).has_value());
    ASSERT_TRUE(insert->run().has_value());
    ASSERT_TRUE(quarantine_document(db_, "shell-preferences", 2, damaged, "invalid_document").has_value());
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM documents"), 0);
  }
  EXPECT_EQ(testing::int_column(db_, "SELECT id FROM quarantined_documents ORDER BY id"),
            (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(testing::text_scalar(db_, "SELECT group_concat(document_json, '|') FROM quarantined_documents"),
            damaged + "|" + damaged);
  EXPECT_EQ(scalar(db_,
                   "SELECT count(*) FROM quarantined_documents WHERE source_key = 'shell-preferences' AND "
                   "schema_version = 2 AND reason_code = 'invalid_document' AND quarantined_at_unix_ms > 0"),
            2);
  // AUTOINCREMENT: deleting the newest row does not free its id.
  exec(db_, "DELETE FROM quarantined_documents");
  // No document named other is stored, yet the quarantine succeeds. Ids 1 and 2 were used and
  // deleted, so the new row gets 3.
  ASSERT_TRUE(quarantine_document(db_, "other", 1, "{}", "invalid_thread_grid").has_value());
  EXPECT_EQ(scalar(db_, "SELECT id FROM quarantined_documents"), 3);
}

TEST_F(RowHelpers, AQuarantineWhoseDeleteFailsLeavesNoCopy) {
  exec(db_, "INSERT INTO documents VALUES ('launch-presets', 1, '[', 5)");
  // RAISE(ABORT) undoes only the failing DELETE. The copy already written to quarantined_documents
  // goes away only if the helper rolls back its whole transaction.
  exec(db_, "CREATE TRIGGER keep BEFORE DELETE ON documents BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto result = quarantine_document(db_, "launch-presets", 1, "[", "invalid_launch_presets");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AppErrorKind::Database);
  // A transaction left open here would swallow the next write on this connection.
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM quarantined_documents"), 0);
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM documents"), 1);
}

TEST_F(RowHelpers, DocumentSchemaVersionIsAnUnsignedSixteenBitValue) {
  // 65,535 is the largest value sixteen bits can hold. The table accepts 65,536 as well, so the
  // helper has to refuse it; a plain cast would turn it into 0.
  exec(db_, "INSERT INTO documents VALUES ('a', 65535, '{}', 0), ('b', 65536, '{}', 0)");
  EXPECT_EQ(document_schema_version(db_, "a"), std::uint16_t{65535});
  EXPECT_EQ(error_of(document_schema_version(db_, "b")).kind(), AppErrorKind::Database);
  EXPECT_EQ(error_of(document_schema_version(db_, "missing")).kind(), AppErrorKind::Database);
}

TEST_F(RowHelpers, ReceiptAndRoutineTotals) {
  // The receipts table accepts only hex digits in a fingerprint, so the filler letter must lie
  // between a and f.
  const std::string fingerprint(64, 'c');
  EXPECT_EQ(legacy_import_receipt_exists(db_, fingerprint), false);
  exec(db_, "INSERT INTO legacy_import_receipts VALUES ('" + fingerprint + "', 1, '{}', 0)");
  EXPECT_EQ(legacy_import_receipt_exists(db_, fingerprint), true);

  auto empty = agent_routine_totals(db_);
  ASSERT_TRUE(empty.has_value());
  // An SQL sum over no rows is NULL, but the totals of an empty table must come back as 0.
  EXPECT_EQ(empty->rows, 0);
  EXPECT_EQ(empty->payload_bytes, 0);
  exec(db_,
       "INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) VALUES "
       "('6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 'A', '\"codex\"', '', 1)");
  // The payloads are 100 zero bytes and the two bytes 7b 7d, 102 in total. The second routine is
  // disabled and is counted all the same.
  exec(db_,
       "INSERT INTO agent_routines VALUES ('3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f', "
       "'6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, 1, 1, 1, zeroblob(100)), "
       "('3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e60', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, 1, 1, 0, x'7b7d')");
  auto totals = agent_routine_totals(db_);
  EXPECT_EQ(totals->rows, 2);
  EXPECT_EQ(totals->payload_bytes, 102);
}

}  // namespace
}  // namespace vz::persistence
