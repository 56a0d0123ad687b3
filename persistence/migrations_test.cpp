/*
 * Runs the real migration list against SQLite databases, mostly in memory, and checks both the
 * record keeping and what single migrations do to rows already stored. The usual path is
 * seed_to_version() to stop at an older version, raw SQL to plant rows, migrations::apply() to
 * upgrade, then queries on the outcome. Seeded records carry the timestamp 1000 while apply()
 * writes kAppliedAt, which lets a test tell old records from new ones. Tests of triggers go on
 * writing after the upgrade and compare the kept totals with totals recomputed from the rows.
 */
#include "persistence/migrations.hpp"

#include <gtest/gtest.h>

#include "persistence/database.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence {
namespace {

using testing::exec;
using testing::int_column;
using testing::open_raw;
using testing::scalar;
using testing::schema_of;
using testing::seed_to_version;
using testing::text_scalar;

// Must differ from the 1000 that seeded records carry, or the counts of records left untouched
// would take in the new ones.
constexpr std::int64_t kAppliedAt = 1'717'000'000'000;

// Builds the reference schema by running the whole list on an empty database, so upgrades are
// compared with the list itself and no stored copy needs upkeep. The check inside is an EXPECT
// because a gtest ASSERT returns void and cannot be used in a function that returns a value.
std::vector<std::string> fresh_schema() {
  Connection fresh = open_raw(":memory:");
  // This setting belongs to the connection and SQLite ignores it inside a transaction, so it has
  // to come before apply().
  exec(fresh, "PRAGMA foreign_keys = ON");
  EXPECT_TRUE(migrations::apply(fresh, kAppliedAt).has_value());
  return schema_of(fresh);
}

// Ties position to version: index i holds version i + 1, which the gap test relies on when it
// takes index 6 for version 7. A new migration has to raise the literals here together with
// kLatestVersion.
TEST(Migrations, ListIsTwentySixInOrder) {
  auto list = migrations::all();
  ASSERT_EQ(list.size(), 26u);
  for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].version, static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(migrations::kLatestVersion, 26);
}

TEST(Migrations, FreshDatabaseRecordsAllTwentySixWithOneTimestamp) {
  Connection db = open_raw(":memory:");
  exec(db, "PRAGMA foreign_keys = ON");
  ASSERT_TRUE(migrations::apply(db, kAppliedAt).has_value());
  std::vector<std::int64_t> versions = int_column(db, "SELECT version FROM schema_migrations ORDER BY version");
  ASSERT_EQ(versions.size(), 26u);
  EXPECT_EQ(versions.front(), 1);
  EXPECT_EQ(versions.back(), 26);
  // A single distinct value shows that all the records took the argument passed in, with no clock
  // read per migration.
  EXPECT_EQ(scalar(db, "SELECT count(DISTINCT applied_at_unix_ms) FROM schema_migrations"), 1);
  EXPECT_EQ(scalar(db, "SELECT applied_at_unix_ms FROM schema_migrations LIMIT 1"), kAppliedAt);
  // Every table of the main database is STRICT.
  EXPECT_EQ(scalar(db,
                   "SELECT count(*) FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
                   "AND name NOT LIKE 'sqlite_%' AND strict = 0"),
            0);
  // This 26 counts tables, schema_migrations among them, and is not tied to the 26 migrations. It
  // changes only when a migration adds or drops an ordinary table.
  EXPECT_EQ(scalar(db,
                   "SELECT count(*) FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
                   "AND name NOT LIKE 'sqlite_%'"),
            26);
  // The second run passes another timestamp on purpose: one record added or rewritten by it would
  // make the distinct count 2.
  auto again = migrations::apply(db, kAppliedAt + 5);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(scalar(db, "SELECT count(DISTINCT applied_at_unix_ms) FROM schema_migrations"), 1);
}

TEST(Migrations, IsAppliedReadsTheRecord) {
  Connection db = open_raw(":memory:");
  seed_to_version(db, 3);
  // Comparing the result object with a plain bool holds only if it carries a value, so a database
  // error fails both this check and the next.
  EXPECT_EQ(migrations::is_applied(db, 3), true);
  EXPECT_EQ(migrations::is_applied(db, 4), false);
  EXPECT_EQ(*migrations::recorded_version(db), std::optional<std::int64_t>(3));
}

// Every intermediate version must reach exactly the schema of a fresh file.
TEST(Migrations, EveryIntermediateVersionUpgradesToTheFreshSchema) {
  const std::vector<std::string> expected = fresh_schema();
  // Covers both ends: at 0 no migration is recorded and the full list runs, at 26 there is nothing
  // left to do.
  for (std::int64_t version = 0; version <= migrations::kLatestVersion; ++version) {
    // Adds the seeded version to a failure message from this round, which the loop would otherwise
    // hide.
    SCOPED_TRACE("seeded at version " + std::to_string(version));
    Connection db = open_raw(":memory:");
    seed_to_version(db, version);
    ASSERT_TRUE(migrations::apply(db, kAppliedAt).has_value());
    EXPECT_EQ(schema_of(db), expected);
    // Old records must keep their timestamp. Seeded at 13, for example, 13 records still say 1000
    // and the other 13 of the 26 are new.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM schema_migrations WHERE applied_at_unix_ms = 1000"), version);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM schema_migrations"), migrations::kLatestVersion);
  }
}

// A file as a version-13 build left it, with its rows.
TEST(Migrations, UpgradesTheVersionThirteenFixtureAndKeepsItsRows) {
  vz::testing::TempDir dir;
  const auto path = dir / "velmora-zenth.sqlite3";
  {
    // The braces end this connection's life before Database::open takes the same file.
    Connection seed = open_raw(path);
    // The wrapping makes the load one transaction. The fixture must not hold a BEGIN of its own,
    // as SQLite refuses a nested one.
    exec(seed, "BEGIN;" + vz::testing::read_file(vz::testing::fixture_path("persistence/main-v13.sql")) + "COMMIT;");
  }
  // The migrated file as the migrations leave it; the summary rebuild that
  // follows at open has tests of its own.
  DatabaseOpenOptions options;
  // Removes just the repair with this event name and leaves the others in the options. If it ran,
  // the checks further down for version "0" and an empty summary table would not hold.
  std::erase_if(options.repairs, [](const StartupRepair& repair) {
    return repair.failed_event == "chat.summary_projection_rebuild_failed";
  });
  auto opened = Database::open(path, options);
  ASSERT_TRUE(opened.has_value()) << opened.error().detail();
  // The guard must outlive db, which is a reference reached through it, so it stays in scope to
  // the end of the test.
  auto guard = opened->lock();
  Connection& db = **guard;
  EXPECT_EQ(schema_of(db), fresh_schema());
  // The cutoff divides the fixture's own records from those made during this open. Finding 13
  // below it means the upgrade neither dropped nor restamped them.
  EXPECT_EQ(int_column(db,
                       "SELECT version FROM schema_migrations WHERE applied_at_unix_ms < 1700000000000 "
                       "ORDER BY version")
                .size(),
            13u);
  // The totals count the threads that were there, valid JSON or not.
  EXPECT_EQ(scalar(db, "SELECT thread_count FROM chat_archive_totals"), 3);
  // length() counts bytes for a BLOB but characters for TEXT, so this sum equals the kept byte
  // total only because payloads are stored as BLOBs.
  EXPECT_EQ(scalar(db, "SELECT payload_bytes FROM chat_archive_totals"),
            scalar(db, "SELECT sum(length(payload)) FROM chat_threads"));
  // The projection waits for its one-time rebuild.
  EXPECT_EQ(text_scalar(db, "SELECT value FROM chat_archive_metadata WHERE key = 'summary_projection_version'"), "0");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM chat_thread_summaries"), 0);
  // Old rows gain the later columns with their defaults.
  EXPECT_EQ(scalar(db,
                   "SELECT count(*) FROM workspaces WHERE hidden_from_list = 0 AND pinned = 0 "
                   "AND rail_order IS NULL AND custom_name IS NULL AND ssh_json IS NULL"),
            2);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM agents"), 2);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM agent_routines"), 1);
  EXPECT_EQ(text_scalar(db, "SELECT document_json FROM documents WHERE key = 'theme-preferences'"),
            R"({"darkTheme":"nord","lightTheme":"github-light"})");
}

// The highest record here is 7 while 6 is absent, so an upgrade that began after the highest
// version would lose 6 for good. It also needs the SQL of 6 and 7 to work in either order.
TEST(Migrations, GapsAreFilledInAscendingOrder) {
  Connection db = open_raw(":memory:");
  seed_to_version(db, 5);
  exec(db, std::string(migrations::all()[6].sql));  // 7 without 6
  exec(db, "INSERT INTO schema_migrations VALUES (7, 1000)");
  ASSERT_TRUE(migrations::apply(db, kAppliedAt).has_value());
  // The six seeded records stay as they were; 6 and 8 to 26 are the 20 that apply() adds.
  EXPECT_EQ(int_column(db, "SELECT version FROM schema_migrations WHERE applied_at_unix_ms = 1000 ORDER BY version"),
            (std::vector<std::int64_t>{1, 2, 3, 4, 5, 7}));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM schema_migrations"), migrations::kLatestVersion);
}

TEST(Migrations, NewerFileIsRefusedBeforeAnyWork) {
  Connection db = open_raw(":memory:");
  seed_to_version(db, 13);
  // Records version 27 on top of 13, leaving 14 to 26 open. The highest record alone must cause
  // the refusal, although there are known migrations to apply.
  exec(db, "INSERT INTO schema_migrations VALUES (" + std::to_string(migrations::kLatestVersion + 1) + ", 1000)");
  const auto before = schema_of(db);
  auto result = migrations::apply(db, kAppliedAt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), domain::AppErrorKind::UnsupportedSchema);
  EXPECT_EQ(schema_of(db), before);
  // The 13 seeded records plus the one for 27 make 14, so no known migration was recorded before
  // the refusal.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM schema_migrations"), 14);
}

TEST(Migrations, FailingMigrationRollsBackAndKeepsEarlierOnes) {
  Connection db = open_raw(":memory:");
  seed_to_version(db, 13);
  // Migration 14 inserts this key; a row already holding it makes it fail.
  exec(db, "INSERT INTO chat_archive_metadata VALUES ('summary_projection_version', '1')");
  auto result = migrations::apply(db, kAppliedAt);
  ASSERT_FALSE(result.has_value());
  // The failure of the SQL itself has to come through, distinct from the UnsupportedSchema kind of
  // a refused file.
  EXPECT_EQ(result.error().kind(), domain::AppErrorKind::Database);
  // apply_one() returned early, so its transaction must have ended on the way out; an open one
  // would block the next BEGIN on this connection.
  EXPECT_FALSE(db.in_transaction());
  // The record is inserted after the SQL has succeeded, so version 14 never got that far and the
  // next run starts there again.
  EXPECT_EQ(*migrations::recorded_version(db), std::optional<std::int64_t>(13));
  // SQLite undoes CREATE TABLE together with row changes, so neither this table nor the next may
  // be left behind.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name = 'chat_archive_totals'"), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name = 'chat_thread_summaries'"), 0);
}

// Plants one thread with a valid payload and one whose payload is not JSON but which still has a
// summary. The upgrade must remove only the second summary, and fill the workspace, pin and tab
// order of the first from its payload.
TEST(Migrations, SixteenDropsSummariesOfInvalidPayloadsAndProjectsWorkspaceAndPin) {
  Connection db = open_raw(":memory:");
  seed_to_version(db, 15);
  exec(db, R"sql(
    INSERT INTO chat_threads VALUES ('aaaaaaaa-0000-4000-8000-000000000001', NULL, 20, CAST(
      '{"places":[],"title":"Kept","provider":"codex","status":"idle","items":[1],"tabOrder":2.5,
        "workspaceId":"w-1","pinned":true,"createdAtUnixMs":10}' AS BLOB));
    INSERT INTO chat_threads VALUES ('aaaaaaaa-0000-4000-8000-000000000002', NULL, 20, CAST('not json' AS BLOB));
    -- A summary row left from when the payload was still valid.
    INSERT INTO chat_thread_summaries (thread_id, place_count, title, provider, status, has_content,
      created_at_unix_ms, updated_at_unix_ms)
    VALUES ('aaaaaaaa-0000-4000-8000-000000000002', 0, 'Lost', 'codex', 'idle', 0, 1, 2);
  )sql");
  // One row was made by the triggers of version 15 when the valid thread was inserted, the other
  // by hand above. The invalid payload produced none itself.
  ASSERT_EQ(scalar(db, "SELECT count(*) FROM chat_thread_summaries"), 2);
  ASSERT_TRUE(migrations::apply(db, kAppliedAt).has_value());
  // With one summary left, the queries below can do without a WHERE.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM chat_thread_summaries"), 1);
  EXPECT_EQ(text_scalar(db, "SELECT workspace_id FROM chat_thread_summaries"), "w-1");
  EXPECT_EQ(scalar(db, "SELECT pinned FROM chat_thread_summaries"), 1);
  // The comparison runs inside SQLite and comes back as 1 or 0, so the fraction is not lost on the
  // way to an integer.
  EXPECT_EQ(scalar(db, "SELECT tab_order = 2.5 FROM chat_thread_summaries"), 1);
  // Later writes keep leaving the invalid payload out until it is valid.
  exec(db, "UPDATE chat_threads SET updated_at_unix_ms = 30 WHERE id = 'aaaaaaaa-0000-4000-8000-000000000002'");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM chat_thread_summaries"), 1);
  // The thread had no summary before this write, so an update of the payload must be able to
  // create the row and not just change one.
  exec(db, R"sql(UPDATE chat_threads SET payload = CAST('{"places":[],"title":"Back","provider":"cursor",
    "status":"idle","items":[],"createdAtUnixMs":1}' AS BLOB) WHERE id = 'aaaaaaaa-0000-4000-8000-000000000002')sql");
  EXPECT_EQ(text_scalar(db, "SELECT title FROM chat_thread_summaries WHERE thread_id LIKE '%02'"), "Back");
}

// Twenty-one hands the summaries to the chat store: the rows and totals of
// a file stay as they were, and writes of other writers still reach them.
TEST(Migrations, TwentyOneKeepsTheSummariesAndTheirTriggers) {
  Connection db = open_raw(":memory:");
  seed_to_version(db, 20);
  exec(db, R"sql(
    INSERT INTO chat_threads VALUES ('aaaaaaaa-0000-4000-8000-000000000001', NULL, 20, CAST(
      '{"places":[],"title":"Kept","provider":"codex","status":"idle","items":[1],"tabOrder":2.5,
        "workspaceId":"w-1","pinned":true,"createdAtUnixMs":10}' AS BLOB));
    INSERT INTO chat_threads VALUES ('aaaaaaaa-0000-4000-8000-000000000002', NULL, 20, CAST('not json' AS BLOB));
  )sql");
  // Folds the rows into one string to compare before and after. A NULL in any joined column would
  // make the whole row NULL, and group_concat skips NULLs, so the planted payload sets a value for
  // each of these columns.
  const std::string rows =
      "SELECT group_concat(thread_id || title || tab_order || workspace_id || pinned || updated_at_unix_ms) "
      "FROM chat_thread_summaries";
  const std::string totals = "SELECT thread_count || ' ' || payload_bytes FROM chat_archive_totals";
  // Both strings have to be read before apply(), as they are the only copy of the state at version
  // 20.
  const std::string rows_before = text_scalar(db, rows);
  const std::string totals_before = text_scalar(db, totals);
  ASSERT_TRUE(migrations::apply(db, kAppliedAt).has_value());
  EXPECT_EQ(text_scalar(db, rows), rows_before);
  EXPECT_EQ(text_scalar(db, totals), totals_before);
  // The migration must leave no claim behind: as the end of this test shows, triggers pass over a
  // claimed id, so its summary would stop following writes.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM chat_thread_summary_claims"), 0);

  // Makes the invalid payload valid and sets the time to 40, the value the claimed write below
  // must leave in the summary.
  exec(db, R"sql(UPDATE chat_threads SET updated_at_unix_ms = 40, payload = CAST('{"places":[],"title":"Back",
    "provider":"cursor","status":"idle","items":[],"createdAtUnixMs":1}' AS BLOB)
    WHERE id = 'aaaaaaaa-0000-4000-8000-000000000002')sql");
  EXPECT_EQ(text_scalar(db, "SELECT title FROM chat_thread_summaries WHERE thread_id LIKE '%02'"), "Back");
  exec(db, "DELETE FROM chat_threads WHERE id LIKE '%01'");
  // Only thread 2 is left, so the expected count is 1 and the length query returns a single row.
  EXPECT_EQ(text_scalar(db, totals), "1 " + std::to_string(scalar(db, "SELECT length(payload) FROM chat_threads")));
  // A claimed id is left to its claimant, inside its transaction.
  exec(db, "BEGIN; INSERT INTO chat_thread_summary_claims VALUES ('aaaaaaaa-0000-4000-8000-000000000002')");
  // Needs no WHERE, since one thread remains. Unclaimed, this write would move the summary from 40
  // to 50.
  exec(db, "UPDATE chat_threads SET updated_at_unix_ms = 50");
  EXPECT_EQ(scalar(db, "SELECT updated_at_unix_ms FROM chat_thread_summaries"), 40);
  // Ends the claim and the claimed update together, so neither is ever committed.
  exec(db, "ROLLBACK");
}

// Twenty-three takes other writers' replaced lengths before the row
// changes: the totals follow every kind of their writes as before, and a
// claimed write leaves them to its claimant.
TEST(Migrations, TwentyThreeKeepsTheTotalsOfOtherWriters) {
  Connection db = open_raw(":memory:");
  seed_to_version(db, 22);
  exec(db, R"sql(
    INSERT INTO chat_threads VALUES ('aaaaaaaa-0000-4000-8000-000000000001', NULL, 20, CAST(
      '{"places":[],"title":"Kept","provider":"codex","status":"idle","items":[1],"createdAtUnixMs":10}' AS BLOB));
    INSERT INTO chat_threads VALUES ('aaaaaaaa-0000-4000-8000-000000000002', NULL, 20, CAST('not json' AS BLOB));
  )sql");
  const std::string totals = "SELECT thread_count || ' ' || payload_bytes FROM chat_archive_totals";
  // Recomputes the totals from the rows in the same "count bytes" form. With no rows the sum would
  // be NULL and so would the whole string, so the writes below must leave at least one thread.
  const std::string stored = "SELECT count(*) || ' ' || sum(length(payload)) FROM chat_threads";
  const std::string totals_before = text_scalar(db, totals);
  ASSERT_TRUE(migrations::apply(db, kAppliedAt).has_value());
  EXPECT_EQ(text_scalar(db, totals), totals_before);
  // The check before this one shows the migration did not move the totals; this one shows they
  // were also right.
  EXPECT_EQ(text_scalar(db, totals), text_scalar(db, stored));

  // The writes run in order on the same rows, each starting from what the last one left. They
  // cover a payload that grows, one that shrinks to two bytes, an update that does not touch the
  // payload, an upsert and a delete. The upsert meets an existing id, so the count must stay 2 and
  // the old length must be taken off before the new one byte is added.
  const char* const writes[] = {
      "UPDATE chat_threads SET payload = CAST('{\"places\":[],\"title\":\"Longer now\",\"provider\":\"cursor\","
      "\"status\":\"idle\",\"items\":[],\"createdAtUnixMs\":1}' AS BLOB) WHERE id LIKE '%02'",
      "UPDATE chat_threads SET payload = x'7b7d' WHERE id LIKE '%01'",
      "UPDATE chat_threads SET updated_at_unix_ms = updated_at_unix_ms + 1",
      "INSERT INTO chat_threads VALUES ('aaaaaaaa-0000-4000-8000-000000000002', NULL, 30, x'00') "
      "ON CONFLICT (id) DO UPDATE SET payload = excluded.payload, updated_at_unix_ms = excluded.updated_at_unix_ms",
      "DELETE FROM chat_threads WHERE id LIKE '%01'",
  };
  for (const char* write : writes) {
    exec(db, write);
    // Compares after each write, as a later one could cancel an earlier error, and prints the
    // statement that broke the totals.
    EXPECT_EQ(text_scalar(db, totals), text_scalar(db, stored)) << write;
  }

  // A claimed id is left to its claimant, inside its transaction.
  const std::string totals_claimed = text_scalar(db, totals);
  exec(db, "BEGIN; INSERT INTO chat_thread_summary_claims VALUES ('aaaaaaaa-0000-4000-8000-000000000002')");
  exec(db, "UPDATE chat_threads SET payload = x'0102030405'");
  // The writes above leave one thread of one byte, so the totals stay "1 1" here. Without the
  // claim, the five new bytes would make them "1 5".
  EXPECT_EQ(text_scalar(db, totals), totals_claimed);
  exec(db, "ROLLBACK");
}

// Receipts written before the schedule tool kept them come through the
// rebuild as they were, and the cascade from their Agent still holds.
TEST(Migrations, TwentyFourKeepsEveryToolReceiptAndAdmitsTheScheduleTool) {
  Connection db = open_raw(":memory:");
  seed_to_version(db, 23);
  const std::string agent = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string other = "aaaaaaaa-0000-4000-8000-000000000002";
  const std::string thread = "bbbbbbbb-0000-4000-8000-000000000001";
  // Each hash-like column gets its own letter, so a rebuild that mixes up two columns shows in the
  // comparison.
  const std::string digest(64, 'a');
  const std::string revision(64, 'b');
  exec(db, "INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) VALUES ('" + agent +
               "', 'Ada', '\"codex\"', '', 1), ('" + other + "', 'Bo', '\"codex\"', '', 1)");
  // The three receipts are pending, succeeded and failed, each with other columns NULL, and one
  // key is in upper case so that a change of case would show. There is no column list, so the
  // values follow the column order of the table at version 23.
  exec(db,
       "INSERT INTO agent_tool_receipts VALUES "
       "('cccccccc-0000-4000-8000-000000000001', '" + agent + "', '" + thread + "', 'memory_add', '" + digest +
           "', 'pending', 'memory', NULL, '" + revision + "', '" + std::string(64, 'c') +
           "', NULL, NULL, NULL, 5, NULL), "
           "('CCCCCCCC-0000-4000-8000-000000000002', '" + agent + "', '" + thread + "', 'skill_used', '" + digest +
           "', 'succeeded', 'skill', 'tidy-up', '" + revision + "', '" + std::string(64, 'd') +
           "', '2026-01-02T03:04:05Z', '{\"ok\":true}', NULL, 6, 9), "
           "('cccccccc-0000-4000-8000-000000000003', '" + other + "', '" + thread + "', 'memory_forget', '" + digest +
           "', 'failed', NULL, NULL, NULL, NULL, NULL, NULL, 'revision_conflict', 7, 7)");
  // quote() turns NULL into the text NULL; joined bare, one empty column would wipe out its whole
  // row. The inner ORDER BY keeps the result independent of the physical row order, which a
  // rebuild may change.
  const std::string rows =
      "SELECT group_concat(r, ';') FROM (SELECT "
      "quote(idempotency_key) || quote(profile_id) || quote(thread_id) || quote(tool_name) || quote(input_digest) || "
      "quote(state) || quote(target_kind) || quote(target_id) || quote(pre_revision) || quote(post_revision) || "
      "quote(plan_marker) || quote(result_json) || quote(error_code) || quote(created_at_unix_ms) || "
      "quote(settled_at_unix_ms) AS r FROM agent_tool_receipts ORDER BY idempotency_key)";
  const std::string before = text_scalar(db, rows);

  ASSERT_TRUE(migrations::apply(db, kAppliedAt).has_value());
  EXPECT_EQ(text_scalar(db, rows), before);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM agent_tool_receipts"), 3);
  // Dropping a table in SQLite drops its indexes too, so the rebuild has to end with this index in
  // place again, and with the cascade from agents.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('agent_tool_receipts_profile_state_idx', "
                       "'agents_cascade_agent_tool_receipts')"),
            2);
  // No table or other object of this name may outlast the migration.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name = 'agent_tool_receipts_v24'"), 0);

  // The row belongs to the second Agent, so the delete at the end must take it along with that
  // Agent's older receipt.
  exec(db, "INSERT INTO agent_tool_receipts (idempotency_key, profile_id, thread_id, tool_name, input_digest, state, "
           "created_at_unix_ms) VALUES ('cccccccc-0000-4000-8000-000000000004', '" + other + "', '" + thread +
               "', 'schedule', '" + digest + "', 'pending', 8)");
  // The other checks stand as they were.
  EXPECT_FALSE(db.execute("INSERT INTO agent_tool_receipts (idempotency_key, profile_id, thread_id, tool_name, "
                          "input_digest, state, created_at_unix_ms) VALUES ('cccccccc-0000-4000-8000-000000000005', '" +
                          other + "', '" + thread + "', 'routine', '" + digest + "', 'pending', 8)")
                   .has_value());
  // Changing the state alone is refused, as the row's other columns are still those of a pending
  // receipt. db.execute() hands the error back as a value, which is what this check needs.
  EXPECT_FALSE(db.execute("UPDATE agent_tool_receipts SET state = 'succeeded' WHERE tool_name = 'schedule'")
                   .has_value());

  // Four receipts exist by now, two for each Agent. The cascade must remove two and leave the
  // first Agent's untouched.
  exec(db, "DELETE FROM agents WHERE id = '" + other + "'");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM agent_tool_receipts"), 2);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM agent_tool_receipts WHERE profile_id = '" + agent + "'"), 2);
}

// Twenty-five counts the routine rows a file already holds, and its
// triggers follow every kind of write to them, the cascade from a deleted
// Agent too; pruning reads settled receipts through the new index.
TEST(Migrations, TwentyFiveKeepsRoutineTotalsForEveryWriter) {
  Connection db = open_raw(":memory:");
  seed_to_version(db, 24);
  const std::string agent = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string other = "aaaaaaaa-0000-4000-8000-000000000002";
  // Two owners are needed so that deleting one Agent later can be seen to leave the other's
  // routine alone.
  for (const std::string& id : {agent, other}) {
    exec(db, "INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) VALUES ('" + id +
                 "', 'A', '\"codex\"', '', 1)");
  }
  // The number is padded to 12 digits, so 1 gives an id ending in 000000000001, which the writes
  // below select with LIKE '%01'.
  const auto add_routine = [&](const std::string& owner, int n, const std::string& payload) {
    exec(db, "INSERT INTO agent_routines VALUES (printf('bbbbbbbb-0000-4000-8000-%012d', " + std::to_string(n) +
                 "), '" + owner + "', 1, 0, 0, 1, CAST('" + payload + "' AS BLOB))");
  };
  // These rows go in before the upgrade, so no trigger of version 25 sees them and the migration
  // has to count them itself.
  add_routine(agent, 1, "{\"a\":1}");
  add_routine(other, 2, "{}");
  ASSERT_TRUE(migrations::apply(db, kAppliedAt).has_value());
  const std::string totals = "SELECT routine_count || ' ' || payload_bytes FROM agent_routine_totals";
  // COALESCE matters because the last write empties the table: the sum is then NULL and would turn
  // the whole string NULL, where the totals read "0 0".
  const std::string stored = "SELECT count(*) || ' ' || COALESCE(sum(length(payload)), 0) FROM agent_routines";
  // Two routines, with 7 bytes for {"a":1} and 2 bytes for {}.
  EXPECT_EQ(text_scalar(db, totals), "2 9");

  // The order matters, as each write builds on the one before. From "2 9" the totals go to "3 24"
  // with 15 new bytes, "3 11" when those shrink to 2, "3 17" when the second payload grows from 2
  // to 8, stay there for the change of time, then "2 10" after the first routine is deleted.
  // Deleting its Agent takes the third routine by cascade and gives "1 8", and the last write
  // gives "0 0".
  const char* const writes[] = {
      "INSERT INTO agent_routines VALUES ('bbbbbbbb-0000-4000-8000-000000000003', "
      "'aaaaaaaa-0000-4000-8000-000000000001', 1, 0, 0, 0, CAST('{\"longer\":true}' AS BLOB))",
      "UPDATE agent_routines SET payload = x'7b7d' WHERE id LIKE '%03'",
      "UPDATE agent_routines SET payload = CAST('{\"b\":22}' AS BLOB), enabled = 0 WHERE id LIKE '%02'",
      "UPDATE agent_routines SET next_run_at_unix_ms = next_run_at_unix_ms + 1",
      "DELETE FROM agent_routines WHERE id LIKE '%01'",
      "DELETE FROM agents WHERE id = 'aaaaaaaa-0000-4000-8000-000000000001'",
      "DELETE FROM agent_routines",
  };
  for (const char* write : writes) {
    exec(db, write);
    EXPECT_EQ(text_scalar(db, totals), text_scalar(db, stored)) << write;
  }

  // Gathers the plan text, which SQLite returns in the fourth column of EXPLAIN QUERY PLAN, one
  // row for each step.
  std::string details;
  Statement explain = *db.prepare(
      "EXPLAIN QUERY PLAN SELECT request_id FROM routine_run_receipts WHERE state IN ('completed', 'failed') "
      "ORDER BY settled_at_unix_ms, created_at_unix_ms, request_id LIMIT 1");
  while (*explain.step()) details += *explain.column_text(3) + "\n";
  EXPECT_NE(details.find("routine_run_receipts_settled_idx"), std::string::npos) << details;
  // SQLite names a temporary B-tree when it has to sort. Without one the index itself supplies the
  // order, so LIMIT 1 can stop early instead of reading all settled receipts.
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
}

// The threads exist before version 14 brings the totals, so the migration must count them once
// itself.
TEST(Migrations, FourteenCountsExistingThreadsInTheTotals) {
  Connection db = open_raw(":memory:");
  seed_to_version(db, 13);
  exec(db, "INSERT INTO chat_threads VALUES ('t1', NULL, 1, CAST('{}' AS BLOB)), ('t2', NULL, 1, x'0102030405')");
  ASSERT_TRUE(migrations::apply(db, kAppliedAt).has_value());
  EXPECT_EQ(scalar(db, "SELECT thread_count FROM chat_archive_totals WHERE singleton = 1"), 2);
  // Two bytes for {} and five for the blob. The blob is not JSON, yet it counts, because the
  // totals measure stored payloads and not readable ones.
  EXPECT_EQ(scalar(db, "SELECT payload_bytes FROM chat_archive_totals WHERE singleton = 1"), 7);

  Connection empty = open_raw(":memory:");
  ASSERT_TRUE(migrations::apply(empty, kAppliedAt).has_value());
  // On a file without threads the totals row must still exist and hold zeros, so that there is a
  // row to read and to update later.
  EXPECT_EQ(scalar(empty, "SELECT thread_count + payload_bytes FROM chat_archive_totals"), 0);
}

}  // namespace
}  // namespace vz::persistence
