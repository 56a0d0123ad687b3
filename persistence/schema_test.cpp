// The CHECKs, triggers and cascades of the main database, exercised on a
// freshly migrated file: one table of statements that must pass or fail,
// then the behaviours that take more than one statement to see.

#include <gtest/gtest.h>

#include "persistence/migrations.hpp"
#include "persistence/persistence_test_support.hpp"

namespace vz::persistence {
namespace {

using testing::exec;
using testing::scalar;
using testing::text_scalar;

// The SQL below repeats this id as plain text. Changing it here alone would make the cases that
// expect an existing Agent fail with a missing one.
constexpr const char* kAgent = "6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40";
// The bystander: it takes the other side of the send receipts in the deletion test and must still
// be there at the end.
constexpr const char* kOtherAgent = "0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812";

// Gives each test a newly migrated database that holds two Agents and nothing else the tests have
// added. ChatSummaries builds on the same setup.
class Schema : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite enforces foreign keys only on connections that ask for it. Without this line the
    // cases that expect a FOREIGN KEY failure would succeed, and deleting a parent row would leave
    // its dependents behind.
    exec(db_, "PRAGMA foreign_keys = ON");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // half-built schema.
    ASSERT_TRUE(migrations::apply(db_, 1).has_value());
    for (const char* id : {kAgent, kOtherAgent}) {
      // The values are the plainest the table accepts: the engine is a JSON string with its quotes
      // included, and the purpose may be empty.
      exec(db_, std::string("INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) VALUES ('") + id +
                    "', 'A', '\"codex\"', '', 1)");
    }
  }

  // Runs `sql` inside a savepoint that is always rolled back, so cases do
  // not see each other's rows.
  DbResult<void> attempt(const std::string& sql) {
    // Outside a transaction, SAVEPOINT opens one. Constraint failures normally undo only their own
    // statement and leave the savepoint in place. A trigger that used RAISE(ROLLBACK) would
    // discard it, and the ROLLBACK TO below would then fail.
    exec(db_, "SAVEPOINT attempt");
    // The SQL may hold several statements. When a later one fails, the rows of the earlier ones
    // are still there, so the rollback is needed after failures as well as after successes.
    auto result = db_.execute(sql);
    exec(db_, "ROLLBACK TO attempt");
    // ROLLBACK TO undoes the changes but keeps the savepoint open. Without the release, savepoints
    // would pile up from case to case inside one transaction that never ends.
    exec(db_, "RELEASE attempt");
    return result;
  }

  Connection db_ = testing::open_raw(":memory:");
};

// One script and its expected outcome. Where a script has several statements, the earlier ones
// only prepare rows and must succeed; the last one is under test. For example, "routine moved to a
// missing Agent" first inserts a valid routine and then updates its owner.
struct Case {
  // Names the case in the failure output, so keep it specific enough to find the entry.
  const char* name;
  const char* sql;
  // Several limits are tested on both sides, and the pairs show the unit. A workspace name of 255
  // two-byte letters passes although it takes 510 bytes, so that limit counts characters. A
  // profile of 262,144 such letters is 524,288 bytes and passes; one more letter makes 524,289
  // bytes and fails at only 262,145 characters, so that limit counts bytes.
  bool passes;
  // Part of the failure detail; by default any constraint failure, so that
  // a typo in a case's SQL cannot pass as a refusal.
  const char* message = "constraint failed";
};

// Text helpers inside SQL: printf('%.*c', n, 'x') is n x's.
const Case kCases[] = {
    // workspaces
    {"workspace name of 255 two-byte characters",
     "INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms) "
     "VALUES ('w', replace(printf('%.*c', 255, 'x'), 'x', 'é'), '/r', 1, 1)",
     true},
    {"workspace name of 256 characters",
     "INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms) "
     "VALUES ('w', printf('%.*c', 256, 'x'), '/r', 1, 1)",
     false},
    {"empty workspace name",
     "INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms) "
     "VALUES ('w', '', '/r', 1, 1)",
     false},
    {"two workspaces with one root",
     "INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms) "
     "VALUES ('w1', 'a', '/r', 1, 1), ('w2', 'b', '/r', 1, 1)",
     false},
    {"ssh record of 16,385 bytes",
     "INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms, ssh_json) "
     "VALUES ('w', 'a', '/r', 1, 1, printf('%.*c', 16385, 'x'))",
     false},
    {"ssh record of 1 byte",
     "INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms, ssh_json) "
     "VALUES ('w', 'a', '/r', 1, 1, 'x')",
     false},
    {"hidden flag 2",
     "INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms, "
     "hidden_from_list) VALUES ('w', 'a', '/r', 1, 1, 2)",
     false},
    {"negative rail order",
     "INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms, "
     "rail_order) VALUES ('w', 'a', '/r', 1, 1, -1)",
     false},
    {"empty custom name",
     "INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms, "
     "custom_name) VALUES ('w', 'a', '/r', 1, 1, '')",
     false},
    {"custom name of 256 characters",
     "INSERT INTO workspaces (id, display_name, canonical_root, created_at_unix_ms, last_opened_at_unix_ms, "
     "custom_name) VALUES ('w', 'a', '/r', 1, 1, printf('%.*c', 256, 'x'))",
     false},
    // agents and documents
    {"agent name of 81 characters",
     "INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) "
     "VALUES ('a', printf('%.*c', 81, 'x'), '\"codex\"', '', 1)",
     false},
    {"agent purpose of 4,001 characters",
     "INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms) "
     "VALUES ('a', 'n', '\"codex\"', printf('%.*c', 4001, 'x'), 1)",
     false},
    {"profile of 524,289 bytes in fewer characters",
     "INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, profile_json) "
     "VALUES ('a', 'n', '\"codex\"', '', 1, 1, replace(printf('%.*c', 262144, 'x'), 'x', 'é') || 'a')",
     false},
    {"profile of 524,288 bytes",
     "INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version, profile_json) "
     "VALUES ('a', 'n', '\"codex\"', '', 1, 1, replace(printf('%.*c', 262144, 'x'), 'x', 'é'))",
     true},
    {"profile schema version 0",
     "INSERT INTO agents (id, name, engine_json, purpose, created_at_unix_ms, profile_schema_version) "
     "VALUES ('a', 'n', '\"codex\"', '', 1, 0)",
     false},
    {"document schema version 0", "INSERT INTO documents VALUES ('k', 0, '{}', 1)", false},
    // UUID text
    {"home deletion with an upper-case UUID",
     "INSERT INTO pending_agent_home_deletions VALUES ('6F1C2A9E-0D3B-4C1A-9A57-3E2F8B1D7C40', 0)", true},
    {"home deletion with a braced UUID",
     "INSERT INTO pending_agent_home_deletions VALUES ('{6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40}', 0)", false},
    {"home deletion without hyphens",
     "INSERT INTO pending_agent_home_deletions VALUES ('6f1c2a9e0d3b4c1a9a573e2f8b1d7c40', 0)", false},
    {"home deletion with a non-hex digit",
     "INSERT INTO pending_agent_home_deletions VALUES ('6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c4g', 0)", false},
    {"home deletion with hyphens moved",
     "INSERT INTO pending_agent_home_deletions VALUES ('6f1c2a9e0-d3b-4c1a-9a57-3e2f8b1d7c40', 0)", false},
    {"home deletion before the epoch",
     "INSERT INTO pending_agent_home_deletions VALUES ('6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', -1)", false},
    // tool receipts
    {"pending tool receipt",
     "INSERT INTO agent_tool_receipts (idempotency_key, profile_id, thread_id, tool_name, input_digest, state, "
     "created_at_unix_ms) VALUES ('6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 'p', 't', 'memory_add', "
     "printf('%.*c', 64, 'a'), 'pending', 1)",
     true},
    {"pending tool receipt with a result",
     "INSERT INTO agent_tool_receipts (idempotency_key, profile_id, thread_id, tool_name, input_digest, state, "
     "result_json, created_at_unix_ms) VALUES ('6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 'p', 't', 'memory_add', "
     "printf('%.*c', 64, 'a'), 'pending', '{}', 1)",
     false},
    {"succeeded tool receipt",
     "INSERT INTO agent_tool_receipts (idempotency_key, profile_id, thread_id, tool_name, input_digest, state, "
     "result_json, created_at_unix_ms, settled_at_unix_ms) VALUES ('6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 'p', "
     "'t', 'skill_used', printf('%.*c', 64, 'a'), 'succeeded', '{}', 1, 1)",
     true},
    {"failed tool receipt without an error code",
     "INSERT INTO agent_tool_receipts (idempotency_key, profile_id, thread_id, tool_name, input_digest, state, "
     "created_at_unix_ms, settled_at_unix_ms) VALUES ('6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 'p', 't', "
     "'memory_add', printf('%.*c', 64, 'a'), 'failed', 1, 2)",
     false},
    {"tool receipt with an upper-case digest",
     "INSERT INTO agent_tool_receipts (idempotency_key, profile_id, thread_id, tool_name, input_digest, state, "
     "created_at_unix_ms) VALUES ('6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 'p', 't', 'memory_add', "
     "printf('%.*c', 64, 'A'), 'pending', 1)",
     false},
    {"tool receipt for an unknown tool",
     "INSERT INTO agent_tool_receipts (idempotency_key, profile_id, thread_id, tool_name, input_digest, state, "
     "created_at_unix_ms) VALUES ('6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 'p', 't', 'memory_wipe', "
     "printf('%.*c', 64, 'a'), 'pending', 1)",
     false},
    {"tool receipt settled before it was created",
     "INSERT INTO agent_tool_receipts (idempotency_key, profile_id, thread_id, tool_name, input_digest, state, "
     "error_code, created_at_unix_ms, settled_at_unix_ms) VALUES ('6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 'p', "
     "'t', 'memory_add', printf('%.*c', 64, 'a'), 'failed', 'x', 5, 4)",
     false},
    // reflection receipts
    {"reflection failed with the cancelled code",
     "INSERT INTO agent_reflection_receipts VALUES ('p', 't', printf('%.*c', 64, 'b'), 'failed', 'cancelled', 1, 2)",
     false},
    {"reflection failed with the provider code",
     "INSERT INTO agent_reflection_receipts VALUES ('p', 't', printf('%.*c', 64, 'b'), 'failed', 'provider_failed', "
     "1, 2)",
     true},
    {"reflection blocked",
     "INSERT INTO agent_reflection_receipts VALUES ('p', 't', printf('%.*c', 64, 'b'), 'blocked', "
     "'provider_tool_transport_unavailable', 1, 2)",
     true},
    {"pending reflection already settled",
     "INSERT INTO agent_reflection_receipts VALUES ('p', 't', printf('%.*c', 64, 'b'), 'pending', NULL, 1, 2)", false},
    // legacy import
    {"place label that needs no re-enrolment",
     "INSERT INTO legacy_import_receipts VALUES (printf('%.*c', 64, 'c'), 1, '{}', 0);"
     "INSERT INTO legacy_import_place_labels VALUES ('i', printf('%.*c', 64, 'c'), 'Place', 0)",
     false},
    {"import receipt with a non-hex fingerprint",
     "INSERT INTO legacy_import_receipts VALUES (printf('%.*c', 64, 'z'), 1, '{}', 0)", false},
    {"imported chat with an unknown mode",
     "INSERT INTO legacy_import_receipts VALUES (printf('%.*c', 64, 'c'), 1, '{}', 0);"
     "INSERT INTO legacy_import_chat_metadata VALUES ('c', printf('%.*c', 64, 'c'), NULL, NULL, 't', 'codex', "
     "'yolo', 'idle', 0, 0, 1, 1)",
     false},
    {"imported chat with 10,001 items",
     "INSERT INTO legacy_import_receipts VALUES (printf('%.*c', 64, 'c'), 1, '{}', 0);"
     "INSERT INTO legacy_import_chat_metadata VALUES ('c', printf('%.*c', 64, 'c'), NULL, NULL, 't', 'codex', "
     "'read_only', 'idle', 0, 10001, 1, 1)",
     false},
    {"imported chat for a missing receipt",
     "INSERT INTO legacy_import_chat_metadata VALUES ('c', printf('%.*c', 64, 'c'), NULL, NULL, 't', 'codex', "
     "'read_only', 'idle', 0, 0, 1, 1)",
     false, "FOREIGN KEY"},
    // chat tables
    {"chat of a missing Agent",
     "INSERT INTO chat_threads VALUES ('t', 'ffffffff-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, x'7b7d')", false,
     "owned chat profile missing"},
    {"general chat", "INSERT INTO chat_threads VALUES ('t', NULL, 1, x'7b7d')", true},
    {"chat of an existing Agent",
     "INSERT INTO chat_threads VALUES ('t', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, x'7b7d')", true},
    {"chat moved to a missing Agent",
     "INSERT INTO chat_threads VALUES ('t', NULL, 1, x'7b7d');"
     "UPDATE chat_threads SET profile_id = 'missing' WHERE id = 't'",
     false, "owned chat profile missing"},
    {"chat payload as text", "INSERT INTO chat_threads VALUES ('t', NULL, 1, '{}')", false, "cannot store TEXT"},
    {"archived payload of 8,388,608 bytes",
     "INSERT INTO archived_chat_threads VALUES ('t', NULL, 1, 0, printf('%.*c', 64, 'd'), zeroblob(8388608))", true},
    {"archived payload of 8,388,609 bytes",
     "INSERT INTO archived_chat_threads VALUES ('t', NULL, 1, 0, printf('%.*c', 64, 'd'), zeroblob(8388609))", false},
    {"archived revision of 63 characters",
     "INSERT INTO archived_chat_threads VALUES ('t', NULL, 1, 0, printf('%.*c', 63, 'd'), x'00')", false},
    {"a second totals row", "INSERT INTO chat_archive_totals VALUES (2, 0, 0)", false},
    // routines
    {"routine payload as short text",
     "INSERT INTO agent_routines VALUES ('3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f', "
     "'6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, 1, 1, 1, '{}')",
     false, "cannot store TEXT"},
    {"routine payload of 655,360 bytes",
     "INSERT INTO agent_routines VALUES ('3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f', "
     "'6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, 1, 1, 1, zeroblob(655360))",
     true},
    {"routine payload of 655,361 bytes",
     "INSERT INTO agent_routines VALUES ('3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f', "
     "'6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, 1, 1, 1, zeroblob(655361))",
     false},
    {"routine of a missing Agent",
     "INSERT INTO agent_routines VALUES ('3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f', "
     "'ffffffff-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, 1, 1, 1, x'7b7d')",
     false, "routine agent missing"},
    {"routine due before it was created",
     "INSERT INTO agent_routines VALUES ('3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f', "
     "'6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, 5, 4, 1, x'7b7d')",
     false},
    {"routine moved to a missing Agent",
     "INSERT INTO agent_routines VALUES ('3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f', "
     "'6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, 1, 1, 1, x'7b7d');"
     "UPDATE agent_routines SET agent_id = 'ffffffff-0d3b-4c1a-9a57-3e2f8b1d7c40'",
     false, "routine agent missing"},
    // routine run receipts
    {"completed receipt without a chat",
     "INSERT INTO routine_run_receipts VALUES ('11111111-2222-4333-8444-555555555555', 'a', 'r', 1, NULL, "
     "'completed', 1, 2)",
     false},
    {"failed receipt without a chat",
     "INSERT INTO routine_run_receipts VALUES ('11111111-2222-4333-8444-555555555555', 'a', 'r', 1, NULL, 'failed', 1, "
     "2)",
     true},
    {"second receipt for one occurrence",
     "INSERT INTO routine_run_receipts VALUES ('11111111-2222-4333-8444-555555555555', 'a', 'r', 1, NULL, 'failed', 1, "
     "2), ('11111111-2222-4333-8444-555555555556', 'a', 'r', 1, NULL, 'failed', 1, 2)",
     false},
    {"second active receipt of one Agent",
     "INSERT INTO routine_run_receipts VALUES ('11111111-2222-4333-8444-555555555555', 'a', 'r', 1, 't1', 'claimed', "
     "1, NULL), ('11111111-2222-4333-8444-555555555556', 'a', 'r', 2, 't2', 'started', 1, NULL)",
     false},
    {"settled receipts beside an active one",
     "INSERT INTO routine_run_receipts VALUES ('11111111-2222-4333-8444-555555555555', 'a', 'r', 1, 't1', 'claimed', "
     "1, NULL), ('11111111-2222-4333-8444-555555555556', 'a', 'r', 2, 't2', 'completed', 1, 2), "
     "('11111111-2222-4333-8444-555555555557', 'a', 'r', 3, 't3', 'completed', 1, 2), "
     "('11111111-2222-4333-8444-555555555558', 'a', 'r', 4, NULL, 'failed', 1, 2)",
     true},
    {"two receipts for one chat",
     "INSERT INTO routine_run_receipts VALUES ('11111111-2222-4333-8444-555555555555', 'a', 'r', 1, 't1', "
     "'completed', 1, 2), ('11111111-2222-4333-8444-555555555556', 'a', 'r', 2, 't1', 'completed', 1, 2)",
     false},
    // mail
    {"a second ledger row", "INSERT INTO agent_message_ledger VALUES (2, 1, x'7b7d', 0)", false},
    {"ledger snapshot as text", "INSERT INTO agent_message_ledger VALUES (1, 1, '{}', 0)", false, "cannot store TEXT"},
    {"wake intent addressed to its own message id", "INSERT INTO agent_message_wake_intents VALUES ('m', 'm', 0)",
     false},
    {"send receipt with an unknown disposition",
     "INSERT INTO agent_message_send_receipts VALUES ('k', 's', 't', 'r', printf('%.*c', 64, 'e'), 'd', 'm', "
     "'dropped', 0)",
     false},
    {"wake run started without a hand-off time",
     "INSERT INTO agent_message_wake_runs VALUES ('c', 'o', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't', 'started', "
     "1, 2, NULL, 1)",
     false},
    {"wake run started with both times",
     "INSERT INTO agent_message_wake_runs VALUES ('c', 'o', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't', 'started', "
     "1, 2, 1, 1)",
     true},
    {"wake run moved to started with one time",
     "INSERT INTO agent_message_wake_runs VALUES ('c', 'o', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't', "
     "'launching', 1, 2, 1, NULL); UPDATE agent_message_wake_runs SET state = 'started'",
     false},
    {"claimed wake run with a hand-off time",
     "INSERT INTO agent_message_wake_runs VALUES ('c', 'o', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't', 'claimed', "
     "1, 2, 1, NULL)",
     false},
    {"wake lease that ends when it starts",
     "INSERT INTO agent_message_wake_runs VALUES ('c', 'o', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't', 'claimed', "
     "1, 1, NULL, NULL)",
     false},
    {"second active wake for one recipient",
     "INSERT INTO agent_message_wake_runs VALUES ('c1', 'o', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't1', "
     "'claimed', 1, 2, NULL, NULL), ('c2', 'o', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't2', 'launching', 1, 2, 1, "
     "NULL)",
     false},
    {"ambiguous wake beside an active one",
     "INSERT INTO agent_message_wake_runs VALUES ('c1', 'o', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't1', "
     "'claimed', 1, 2, NULL, NULL), ('c2', 'o', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't2', 'ambiguous', 1, 2, 1, "
     "NULL)",
     true},
    {"wake run for a missing Agent",
     "INSERT INTO agent_message_wake_runs VALUES ('c', 'o', 'missing', 't', 'claimed', 1, 2, NULL, NULL)", false,
     "FOREIGN KEY"},
    {"fifth item of a claim",
     "INSERT INTO agent_message_wake_runs VALUES ('c', 'o', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't', 'claimed', "
     "1, 2, NULL, NULL);"
     "INSERT INTO agent_message_wake_run_items VALUES ('c', 'm0', 0), ('c', 'm1', 1), ('c', 'm2', 2), ('c', 'm3', 3), "
     "('c', 'm4', 4)",
     true},
    {"sixth item of a claim",
     "INSERT INTO agent_message_wake_runs VALUES ('c', 'o', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't', 'claimed', "
     "1, 2, NULL, NULL);"
     "INSERT INTO agent_message_wake_run_items VALUES ('c', 'm5', 5)",
     false},
    {"two items at one position",
     "INSERT INTO agent_message_wake_runs VALUES ('c', 'o', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't', 'claimed', "
     "1, 2, NULL, NULL);"
     "INSERT INTO agent_message_wake_run_items VALUES ('c', 'm0', 0), ('c', 'm1', 0)",
     false},
};

// Runs each entry of kCases through attempt(), so an entry sees the two Agents from SetUp and the
// rows its own script adds, but nothing from its neighbours. Entries can therefore reuse ids such
// as 'w' and 't' and can be added or reordered freely.
TEST_F(Schema, ChecksAndTriggersAcceptAndRefuse) {
  // Some entries make sense only together. One Agent may have a single run receipt that is claimed
  // or started, beside several completed or failed ones. In the same way a recipient may have one
  // wake that is claimed or launching, while an ambiguous wake does not count as active. Claim
  // items take positions 0 to 4, which makes five; the sixth-item case inserts position 5 alone,
  // so the refusal depends on the position and not on how many items are already stored.
  for (const Case& c : kCases) {
    // The checks below do not stop the loop, so one run can report several broken cases. The trace
    // tells them apart.
    SCOPED_TRACE(c.name);
    auto result = attempt(c.sql);
    // The detail is printed only when there is an error to read, which explains a case that should
    // have passed. For a statement that was wrongly accepted there is nothing to show.
    EXPECT_EQ(result.has_value(), c.passes) << (result ? "" : result.error().detail());
    if (!result) {
      // Check, trigger, foreign key and column type failures all arrive as the same error kind, so
      // the kind alone cannot tell which rule refused the row.
      EXPECT_EQ(result.error().kind(), domain::AppErrorKind::Database);
      // Entries with their own message name the rule that must have fired. The text "owned chat
      // profile missing" or "routine agent missing" is specific to an ownership rule, "cannot
      // store TEXT" is the refusal of a text value in a blob column, and "FOREIGN KEY" narrows the
      // default to that one kind of constraint. Rewording a message in the schema means changing
      // it here too.
      EXPECT_NE(result.error().detail().find(c.message), std::string::npos) << result.error().detail();
    }
  }
}

// Deletes one Agent that is referenced from many tables and checks that the database clears the
// dependent rows by itself. Callers need no deletes of their own, and unsettled work, such as the
// claimed receipt and the pending tool call, does not block the deletion.
TEST_F(Schema, DeletingAnAgentRemovesEverythingItOwnsInOneStatement) {
  // Every table checked below gets at least one row that leads back to the first Agent. The two
  // send receipts name it in different columns, k1 in the second and k2 in the fourth, and both
  // must go. The wake item has no Agent column filled in; it depends on run c1. Parents come
  // before their dependents, as the foreign keys require: the run before its item and the import
  // receipt before its chat. Chat t2 has no owner and is there to survive.
  exec(db_, R"sql(
    INSERT INTO chat_threads VALUES ('t1', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, x'7b7d');
    INSERT INTO chat_threads VALUES ('t2', NULL, 1, x'7b7d');
    INSERT INTO agent_routines VALUES ('3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f',
      '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, 1, 1, 1, x'7b7d');
    INSERT INTO routine_run_receipts VALUES ('11111111-2222-4333-8444-555555555555',
      '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 'r', 1, 't1', 'claimed', 1, NULL);
    INSERT INTO agent_tool_receipts (idempotency_key, profile_id, thread_id, tool_name, input_digest, state,
      created_at_unix_ms) VALUES ('11111111-2222-4333-8444-555555555555', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40',
      't1', 'memory_add', printf('%.*c', 64, 'a'), 'pending', 1);
    INSERT INTO agent_reflection_receipts VALUES ('6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't1',
      printf('%.*c', 64, 'b'), 'pending', NULL, 1, NULL);
    INSERT INTO agent_message_wake_intents VALUES ('m1', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 1);
    INSERT INTO agent_message_send_receipts VALUES ('k1', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't1',
      '0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812', printf('%.*c', 64, 'e'), 'd1', 'm1', 'queued', 1);
    INSERT INTO agent_message_send_receipts VALUES ('k2', '0b7e4d2f-8c61-4f0e-b3a2-91d5c6e7f812', 't9',
      '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', printf('%.*c', 64, 'e'), 'd2', 'm2', 'queued', 1);
    INSERT INTO agent_message_wake_runs VALUES ('c1', 'o', '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 't3', 'claimed',
      1, 2, NULL, NULL);
    INSERT INTO agent_message_wake_run_items VALUES ('c1', 'm1', 0);
    INSERT INTO legacy_import_receipts VALUES (printf('%.*c', 64, 'c'), 1, '{}', 0);
    INSERT INTO legacy_import_chat_metadata VALUES ('l1', printf('%.*c', 64, 'c'),
      '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', NULL, 't', 'codex', 'read_only', 'idle', 0, 0, 1, 1);
  )sql");
  // This single statement is the whole action under test. Everything that disappears besides the
  // Agent row is removed by the schema.
  exec(db_, "DELETE FROM agents WHERE id = '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40'");
  // An empty table would also count 0, so a table added to this list needs a matching row in the
  // setup above; otherwise its check proves nothing.
  for (const char* table : {"agent_routines", "routine_run_receipts", "agent_tool_receipts",
                            "agent_reflection_receipts", "agent_message_wake_intents", "agent_message_send_receipts",
                            "agent_message_wake_runs", "agent_message_wake_run_items", "legacy_import_chat_metadata"}) {
    EXPECT_EQ(scalar(db_, std::string("SELECT count(*) FROM ") + table), 0) << table;
  }
  // One comparison covers both directions: t1 must be gone and the chat without an owner must
  // remain.
  EXPECT_EQ(text_scalar(db_, "SELECT group_concat(id) FROM chat_threads"), "t2");
  // Only the other Agent is left, although it shared both send receipts with the deleted one.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM agents"), 1);
}

// Contrasts two ways of handling a deleted parent. An imported chat outlives the routine it points
// to and merely loses the reference, but it does not outlive the import receipt it came from.
TEST_F(Schema, LegacyReceiptCascadesAndRoutineDeletionClearsItsReference) {
  // The imported chat refers to both the routine and the receipt, so those two are inserted first.
  // The place label carries the flag value 1 because the table refuses 0.
  exec(db_, R"sql(
    INSERT INTO agent_routines VALUES ('3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f',
      '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, 1, 1, 1, x'7b7d');
    INSERT INTO legacy_import_receipts VALUES (printf('%.*c', 64, 'c'), 1, '{}', 0);
    INSERT INTO legacy_import_place_labels VALUES ('p1', printf('%.*c', 64, 'c'), 'Place', 1);
    INSERT INTO legacy_import_chat_metadata VALUES ('l1', printf('%.*c', 64, 'c'), NULL,
      '3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f', 't', 'codex', 'read_only', 'idle', 0, 0, 1, 1);
  )sql");
  // The routine has to go first. Once the receipt is deleted, no imported chat is left whose
  // reference could be checked.
  exec(db_, "DELETE FROM agent_routines");
  // The count is 1 only if the row still exists and its routine_id was cleared, so it rules out
  // both a cascade and a dangling reference.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM legacy_import_chat_metadata WHERE routine_id IS NULL"), 1);
  // Removes the label and the chat through their shared fingerprint; neither is deleted directly.
  exec(db_, "DELETE FROM legacy_import_receipts");
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM legacy_import_place_labels"), 0);
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM legacy_import_chat_metadata"), 0);
}

TEST_F(Schema, DisabledRoutinesAreNotInTheDueIndex) {
  // The two routines differ only in the last digit of their ids and in the enabled flag, the sixth
  // column, so nothing else can explain a different result.
  exec(db_, R"sql(
    INSERT INTO agent_routines VALUES ('3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f',
      '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, 1, 1, 1, x'7b7d');
    INSERT INTO agent_routines VALUES ('3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e60',
      '6f1c2a9e-0d3b-4c1a-9a57-3e2f8b1d7c40', 1, 1, 1, 0, x'7b7d');
  )sql");
  // INDEXED BY makes SQLite refuse the query if the named index is missing or cannot serve it;
  // without it the planner would be free to scan the table and still answer. The query therefore
  // checks that the index works for this condition, and the count that it yields the enabled
  // routine alone.
  EXPECT_EQ(scalar(db_,
                   "SELECT count(*) FROM agent_routines INDEXED BY agent_routines_due_idx "
                   "WHERE enabled = 1 AND next_run_at_unix_ms >= 0"),
            1);
}

// --- the chat summary projection ---------------------------------------------

std::string payload(const std::string& extra = "") {
  // The extra text is pasted in front of the last member, so it must be empty or end with a comma,
  // as in "tabOrder":3, with its comma. The plain form satisfies every summary rule: it has one
  // place and one item, and its creation time of 10 is not later than the update time of 20 that
  // insert() uses by default.
  return R"({"places":["/a"],"title":"Plan","provider":"codex","status":"idle","items":[{}],)" + extra +
         R"("createdAtUnixMs":10})";
}

// The tests here write only to chat_threads. Rows in chat_thread_summaries and the numbers in
// chat_archive_totals are kept by the database itself, so each test changes a thread and then
// reads those two tables.
class ChatSummaries : public Schema {
 protected:
  // Stores a chat with no owner, so no Agent is needed. The JSON is not checked here, which lets
  // tests store broken payloads. An ASSERT inside a helper ends only the helper, so after a
  // failure the calling test carries on and its later checks may fail as well.
  void insert(const std::string& id, const std::string& json, std::int64_t updated = 20) {
    auto statement = db_.prepare("INSERT INTO chat_threads VALUES (?1, NULL, ?2, ?3)");
    ASSERT_TRUE(statement.has_value());
    ASSERT_TRUE(statement->bind(1, id).has_value());
    ASSERT_TRUE(statement->bind(2, updated).has_value());
    // The payload must be bound as a blob: the column refuses text, even when the characters are
    // the same.
    ASSERT_TRUE(statement->bind_blob(3, json).has_value());
    auto ran = statement->run();
    // Adds the database's own message, which names the rule that refused the row.
    ASSERT_TRUE(ran.has_value()) << ran.error().detail();
  }
  // Can be lower than total_threads(), because a thread whose payload breaks a summary rule is
  // stored without a summary.
  std::int64_t summaries() { return scalar(db_, "SELECT count(*) FROM chat_thread_summaries"); }
  // Reads without a WHERE clause because the totals table holds a single row; the schema refuses a
  // second one.
  std::int64_t total_bytes() { return scalar(db_, "SELECT payload_bytes FROM chat_archive_totals"); }
  std::int64_t total_threads() { return scalar(db_, "SELECT thread_count FROM chat_archive_totals"); }
};

TEST_F(ChatSummaries, InsertProjectsTheShownFields) {
  // Supplies the optional members that the plain payload leaves out, so every column compared
  // below has a value.
  const std::string json = payload(R"("routineId":"r1","tabOrder":3,"workspaceId":"w1","pinned":true,)");
  insert("t1", json);
  EXPECT_EQ(summaries(), 1);
  // Joining with || gives NULL as soon as one operand is NULL, so a single field that was not
  // projected would spoil the whole string. The first 1 is the number of places and the second
  // says that there are items. The tab order 3 comes back as 3.0 because it is kept as a real
  // number, and true becomes 1. The final 20 comes from the thread's own column, not from the
  // JSON.
  EXPECT_EQ(text_scalar(db_,
                        "SELECT place_count || ',' || routine_id || ',' || title || ',' || provider || ',' || "
                        "status || ',' || has_content || ',' || tab_order || ',' || workspace_id || ',' || "
                        "pinned || ',' || created_at_unix_ms || ',' || updated_at_unix_ms "
                        "FROM chat_thread_summaries"),
            "1,r1,Plan,codex,idle,1,3.0,w1,1,10,20");
  EXPECT_EQ(total_threads(), 1);
  // The total counts the bytes of the payload as stored, without the id or the other columns.
  EXPECT_EQ(total_bytes(), static_cast<std::int64_t>(json.size()));
}

// A payload that cannot be summarised must not stop the chat from being saved. It still counts
// towards the thread and byte totals; only the summary row is left out.
TEST_F(ChatSummaries, PayloadsThatBreakASummaryRuleAreStoredAndCountedWithoutASummary) {
  struct Unprojected {
    const char* name;
    std::string json;
  };
  // Starts with one place, and the loop from 1 to 64 adds 64 more, which makes 65.
  std::string places = "\"p\"";
  for (int i = 1; i < 65; ++i) places += ",\"p\"";
  // Apart from the broken JSON, each payload is well formed and breaks a single rule, so a summary
  // that appears points to that rule. The creation time of 99, for instance, is wrong only because
  // insert() uses 20 as the update time.
  const Unprojected cases[] = {
      {"not JSON", "{broken"},
      {"65 places", R"({"places":[)" + places +
                        R"(],"title":"T","provider":"codex","status":"idle","items":[],"createdAtUnixMs":1})"},
      {"provider outside the five",
       R"({"places":[],"title":"T","provider":"gemini","status":"idle","items":[],"createdAtUnixMs":1})"},
      {"no title", R"({"places":[],"provider":"codex","status":"idle","items":[],"createdAtUnixMs":1})"},
      {"created after the update",
       R"({"places":[],"title":"T","provider":"codex","status":"idle","items":[],"createdAtUnixMs":99})"},
      {"creation time as text",
       R"({"places":[],"title":"T","provider":"codex","status":"idle","items":[],"createdAtUnixMs":"soon"})"},
      {"tab order as text", payload(R"("tabOrder":"first",)")},
  };
  // Threads from earlier cases stay in the table, so the expected bytes are a running sum.
  std::int64_t bytes = 0;
  int index = 0;
  for (const Unprojected& c : cases) {
    SCOPED_TRACE(c.name);
    // The ids run from t0 upwards. After the increment, index equals the number of threads stored
    // so far, which is why the thread total is compared with it below.
    insert("t" + std::to_string(index++), c.json);
    bytes += static_cast<std::int64_t>(c.json.size());
    // Must stay at 0 through all the rounds, so a summary that appeared late for an earlier thread
    // would be noticed too.
    EXPECT_EQ(summaries(), 0);
    EXPECT_EQ(total_threads(), index);
    EXPECT_EQ(total_bytes(), bytes);
  }
}

// The text "1" is the tricky case, because SQL could treat it as the number 1. Only the JSON value
// true may count as pinned; false, text and a missing member may not.
TEST_F(ChatSummaries, OnlyTruePinsProjectAsPinned) {
  insert("string", payload(R"("pinned":"1",)"));
  insert("true", payload(R"("pinned":true,)"));
  insert("false", payload(R"("pinned":false,)"));
  insert("absent", payload());
  // The expected "true" is the id of the second thread, not a boolean. If another thread were
  // pinned as well, its id would be joined on and the comparison would fail.
  EXPECT_EQ(text_scalar(db_, "SELECT group_concat(thread_id) FROM chat_thread_summaries WHERE pinned = 1"), "true");
}

// Changes first only the time and then only the payload, because each kind of update must refresh
// the summary without counting the thread again.
TEST_F(ChatSummaries, UpdatesRewriteTheSummaryAndKeepTotalsExact) {
  insert("t1", payload());
  const std::int64_t before = total_bytes();
  // The payload is untouched, so its bytes must not be added a second time.
  exec(db_, "UPDATE chat_threads SET updated_at_unix_ms = 50 WHERE id = 't1'");
  EXPECT_EQ(scalar(db_, "SELECT updated_at_unix_ms FROM chat_thread_summaries"), 50);
  EXPECT_EQ(total_bytes(), before);

  // This payload differs in length from the first, so a total that was not adjusted would show. No
  // workspace with this id exists, and foreign keys are on, so the summary evidently takes the id
  // as plain text.
  const std::string longer = payload(R"("workspaceId":"somewhere-else",)");
  auto update = db_.prepare("UPDATE chat_threads SET payload = ?1 WHERE id = 't1'");
  ASSERT_TRUE(update->bind_blob(1, longer).has_value());
  ASSERT_TRUE(update->run().has_value());
  // The total equals the new size alone: the old payload's bytes were taken off when the new ones
  // were added.
  EXPECT_EQ(total_bytes(), static_cast<std::int64_t>(longer.size()));
  EXPECT_EQ(text_scalar(db_, "SELECT workspace_id FROM chat_thread_summaries"), "somewhere-else");
  EXPECT_EQ(total_threads(), 1);
}

TEST_F(ChatSummaries, DeletingEveryThreadEmptiesTheProjection) {
  insert("t1", payload());
  // Has no summary but does count in the totals, so its bytes must be subtracted on deletion even
  // though there is no summary row to remove.
  insert("t2", "{broken");
  // Empty places and items are allowed in a summary, and grok is an accepted provider, so this
  // thread is projected. Together with t1 that makes two summaries for three threads.
  insert("t3", R"({"places":[],"title":"G","provider":"grok","status":"idle","items":[],"createdAtUnixMs":1})");
  EXPECT_EQ(summaries(), 2);
  // SQLite can clear a table in one step when a DELETE has no WHERE clause, but not when the table
  // has triggers. Here the rows are deleted one by one, and the triggers run for each.
  exec(db_, "DELETE FROM chat_threads");
  EXPECT_EQ(summaries(), 0);
  // The totals row itself remains and reads 0; if it were gone, there would be no value to read.
  EXPECT_EQ(total_threads(), 0);
  EXPECT_EQ(total_bytes(), 0);
}

}  // namespace
}  // namespace vz::persistence
