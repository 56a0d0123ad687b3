/*
 * Runs the receipt functions against a real database file, going through fixture helpers that each
 * take the writer for one call. The fixture stores two Agents with one thread apiece, so a test
 * can tell a thread refusal from a key conflict. After the calls, tests read the table with plain
 * SQL to prove that a refused or repeated call left the stored row alone. The capacity and
 * start-up tests write rows directly instead of claiming thousands of times.
 */
#include "persistence/agents/agent_tool_receipts.hpp"

#include <string>

#include <gtest/gtest.h>

#include "persistence/agents/agent_mail_test_support.hpp"

namespace vz::persistence {
namespace {

using mail_testing::agent_id;
using mail_testing::chat_id;
using mail_testing::mail_id;

// Sixty-four lower-case characters pass the input checks for digests and revisions.
// InputChecksRefuseBeforeAnyWrite shows the near misses: the same length in upper case as a
// digest, and 63 characters as a revision.
const std::string kDigest(64, 'a');
const std::string kRevision(64, 'b');

// Thread 1 belongs to Agent 1 and thread 2 to Agent 2. The defaults of identity() name the first
// pair, so a test that changes only the thread or only the Agent gets a mismatched owner.
class ReceiptStore : public mail_testing::MailStoreFile {
 protected:
  void SetUp() override {
    MailStoreFile::SetUp();
    add_agent(1);
    add_agent(2);
    add_thread(1, 1);
    add_thread(2, 2);
  }

  // Equal arguments give an equal identity, so calling identity(1) twice stands for the same tool
  // call being repeated. Changing any later argument keeps the key but makes it a different call.
  static AgentToolReceiptIdentity identity(std::int64_t key, std::string digest = kDigest,
                                           std::string tool = "memory_add", std::int64_t thread = 1,
                                           std::int64_t agent = 1) {
    return {mail_id(key), agent_id(agent), chat_id(thread), std::move(tool), std::move(digest)};
  }
  // Leaves target_id and plan_marker unset. Only the target kind varies, so two plans from here
  // differ in exactly that one field.
  static AgentToolReceiptPlan memory_plan(std::string kind = "memory") {
    return {.target_kind = std::move(kind), .pre_revision = kRevision, .post_revision = std::string(64, 'c')};
  }

  // The guard lives until the return, which keeps the writer held for the whole call and frees it
  // before the next helper locks. The claim opens its own BEGIN IMMEDIATE, so no transaction may
  // already be open on this connection.
  DbResult<AgentToolReceiptClaim> claim(const AgentToolReceiptIdentity& id, const AgentToolReceiptPlan& plan = {}) {
    auto guard = database().lock();
    return claim_agent_tool_receipt(**guard, id, plan);
  }
  DbResult<bool> succeed(const AgentToolReceiptIdentity& id, std::string_view json = R"({"ok":true})") {
    auto guard = database().lock();
    return settle_agent_tool_receipt_success(**guard, id, json);
  }
  DbResult<bool> fail(const AgentToolReceiptIdentity& id, std::string_view code = "revision_conflict") {
    auto guard = database().lock();
    return settle_agent_tool_receipt_failure(**guard, id, code);
  }
  DbResult<bool> revise(const AgentToolReceiptIdentity& id, const AgentToolReceiptPlan& plan) {
    auto guard = database().lock();
    return revise_agent_tool_receipt_plan(**guard, id, plan);
  }
  std::int64_t rows() { return count("SELECT count(*) FROM agent_tool_receipts"); }

  // `n` receipts inserted directly, settled ones first settled at 1, 2, ...
  void fill(std::int64_t n, std::int64_t settled) {
    // Row i gets a key ending in i as twelve digits, and the first `settled` rows are settled at
    // 10000 - i, so a higher number means settled earlier. With fill(4095, 3), rows 1, 2 and 3
    // carry 9999, 9998 and 9997, which makes row 3 the oldest. All rows are created at 0, which
    // also makes the pending ones stale for the start-up sweep.
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) +
         ") INSERT INTO agent_tool_receipts (idempotency_key, profile_id, thread_id, tool_name, input_digest, state, "
         "result_json, created_at_unix_ms, settled_at_unix_ms) SELECT printf('00000000-0000-4000-a000-%012d', i), '" +
         agent_id(1).to_string() + "', '" + chat_id(1).to_string() + "', 'memory_add', '" + kDigest +
         "', CASE WHEN i <= " + std::to_string(settled) + " THEN 'succeeded' ELSE 'pending' END, CASE WHEN i <= " +
         std::to_string(settled) + " THEN '{}' END, 0, CASE WHEN i <= " + std::to_string(settled) +
         " THEN 10000 - i END FROM k");
  }
};

// Returns a copy, so the text does not depend on the lifetime of the error; several tests pass the
// error of a temporary result.
std::string sentence(const AppError& error) { return std::string(error.sentence()); }

TEST_F(ReceiptStore, ClaimReplaysTheStoredOutcomeAndRefusesAnotherIdentity) {
  auto first = claim(identity(1), memory_plan());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<ReceiptClaimed>(*first));
  ASSERT_TRUE(succeed(identity(1)).value());

  auto again = claim(identity(1), memory_plan());
  ASSERT_TRUE(again.has_value());
  const auto& stored = std::get<AgentToolReceipt>(*again);
  EXPECT_EQ(stored.state, AgentToolReceiptState::Succeeded);
  EXPECT_EQ(stored.result_json, R"({"ok":true})");
  EXPECT_EQ(stored.plan, memory_plan());
  EXPECT_EQ(rows(), 1);

  // Another digest, tool, thread of another Agent, or plan target.
  const std::string other_digest(64, 'd');
  // The third case uses thread 2 together with Agent 2, a valid pair. It therefore passes the
  // ownership check and is refused for the key, not with kReceiptThreadNotOwned.
  for (const auto& [id, plan] :
       std::vector<std::pair<AgentToolReceiptIdentity, AgentToolReceiptPlan>>{
           {identity(1, other_digest), memory_plan()},
           {identity(1, kDigest, "memory_forget"), memory_plan()},
           {identity(1, kDigest, "memory_add", 2, 2), memory_plan()},
           {identity(1), memory_plan("user")}}) {
    auto refused = claim(id, plan);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(sentence(refused.error()), kReceiptKeyConflicts);
  }
  // No plan in the claim matches a stored plan.
  EXPECT_TRUE(claim(identity(1)).has_value());
  EXPECT_EQ(text("SELECT state FROM agent_tool_receipts"), "succeeded");
}

// The plan comparison is skipped when either side has none; this covers the stored side. The
// answer holds the pending receipt rather than ReceiptClaimed, which tells a repeated call that
// the first one has not been settled.
TEST_F(ReceiptStore, AStoredReceiptWithoutPlanMatchesAnyPlan) {
  ASSERT_TRUE(claim(identity(1)).has_value());
  auto again = claim(identity(1), memory_plan("user"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::get<AgentToolReceipt>(*again).state, AgentToolReceiptState::Pending);
}

// The schedule tool's changes keep receipts without a plan: a routine is
// not a file of the Agent's home.
TEST_F(ReceiptStore, AScheduleReceiptIsClaimedSettledAndReplayed) {
  const auto id = identity(1, kDigest, "schedule");
  auto claimed = claim(id);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().detail();
  EXPECT_TRUE(std::holds_alternative<ReceiptClaimed>(*claimed));
  // The replay must return this text unchanged, character for character, because the result is
  // compared as a string and not as parsed JSON.
  const std::string result = R"({"ok":true,"routines":[],"schemaVersion":1,"tool":"schedule"})";
  ASSERT_TRUE(succeed(id, result).value());
  auto again = claim(id);
  ASSERT_TRUE(again.has_value());
  const auto& stored = std::get<AgentToolReceipt>(*again);
  EXPECT_EQ(stored.tool_name, "schedule");
  EXPECT_EQ(stored.state, AgentToolReceiptState::Succeeded);
  EXPECT_EQ(stored.result_json, result);
  EXPECT_EQ(stored.plan, AgentToolReceiptPlan{});
  // The same key under another tool is someone else's call.
  auto other = claim(identity(1, kDigest, "memory_add"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(sentence(other.error()), kReceiptKeyConflicts);
}

TEST_F(ReceiptStore, ThreadOfAnotherAgentIsRefusedEverywhere) {
  auto id = identity(1, kDigest, "memory_add", 2, 1);  // thread 2 is Agent 2's
  auto claimed = claim(id);
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(sentence(claimed.error()), kReceiptThreadNotOwned);
  // No receipt exists for this key, yet settling and revising still report the thread and not a
  // missing row, so ownership is checked first.
  EXPECT_EQ(sentence(succeed(id).error()), kReceiptThreadNotOwned);
  EXPECT_EQ(sentence(revise(id, memory_plan()).error()), kReceiptThreadNotOwned);
  EXPECT_EQ(rows(), 0);
}

TEST_F(ReceiptStore, InputChecksRefuseBeforeAnyWrite) {
  // Each case spoils one field of an otherwise valid call: digest, tool name, nil key, target
  // kind, empty target id, short revision, long marker. The first three give the receipt sentence
  // and the rest the plan sentence.
  struct Case {
    AgentToolReceiptIdentity id;
    AgentToolReceiptPlan plan;
    std::string message;
  };
  const std::vector<Case> cases = {
      {identity(1, std::string(64, 'A')), {}, "The Agent tool receipt is invalid."},
      {identity(1, kDigest, "routine"), {}, "The Agent tool receipt is invalid."},
      {{core::Uuid{}, agent_id(1), chat_id(1), "memory_add", kDigest}, {}, "The Agent tool receipt is invalid."},
      {identity(1), {.target_kind = "file"}, "The Agent tool receipt plan is invalid."},
      {identity(1), {.target_id = ""}, "The Agent tool receipt plan is invalid."},
      {identity(1), {.pre_revision = std::string(63, 'a')}, "The Agent tool receipt plan is invalid."},
      {identity(1), {.plan_marker = std::string(257, 'x')}, "The Agent tool receipt plan is invalid."},
  };
  for (const Case& c : cases) {
    auto refused = claim(c.id, c.plan);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(sentence(refused.error()), c.message);
  }
  ASSERT_TRUE(claim(identity(1)).has_value());
  // "1" is well-formed JSON but not an object, while "{" does not parse; both get the same
  // refusal. The error code below fails on its capital letter. The receipt must still be pending
  // afterwards, so that a correct settle remains possible.
  EXPECT_EQ(sentence(succeed(identity(1), "1").error()), "The Agent tool result is invalid.");
  EXPECT_EQ(sentence(succeed(identity(1), "{").error()), "The Agent tool result is invalid.");
  EXPECT_EQ(sentence(fail(identity(1), "Revision_conflict").error()), "The Agent tool error code is invalid.");
  EXPECT_EQ(text("SELECT state FROM agent_tool_receipts"), "pending");
}

// A settle or revise returns true when it changed a pending receipt and false, not an error, when
// the receipt was already settled. The final row combines the revised target "user" with the first
// error code; the later "internal_error" and the second revision left no trace.
TEST_F(ReceiptStore, SettledReceiptsStayAsTheyWere) {
  ASSERT_TRUE(claim(identity(1), memory_plan()).has_value());
  EXPECT_TRUE(revise(identity(1), memory_plan("user")).value());
  EXPECT_TRUE(fail(identity(1)).value());
  EXPECT_FALSE(succeed(identity(1)).value());
  EXPECT_FALSE(fail(identity(1), "internal_error").value());
  EXPECT_FALSE(revise(identity(1), memory_plan()).value());
  EXPECT_EQ(text("SELECT state || '|' || error_code || '|' || target_kind FROM agent_tool_receipts"),
            "failed|revision_conflict|user");
}

TEST_F(ReceiptStore, SettleTimeIsNeverBeforeCreation) {
  ASSERT_TRUE(claim(identity(1)).has_value());
  // Moves the clock back to before the claim. The settle time is then raised to the creation time,
  // so the difference is 0 and not negative.
  clock_->set_unix_ms(1'000);
  ASSERT_TRUE(succeed(identity(1)).value());
  EXPECT_EQ(count("SELECT settled_at_unix_ms - created_at_unix_ms FROM agent_tool_receipts"), 0);
}

TEST_F(ReceiptStore, AFullTablePrunesTheOldestSettledRowOnly) {
  fill(4'095, 3);
  // The 4,095 rows already leave space for one more, so this claim deletes nothing and brings the
  // table to exactly the cap.
  ASSERT_TRUE(std::holds_alternative<ReceiptClaimed>(claim(identity(1)).value()));
  EXPECT_EQ(rows(), 4'096);
  // At 4,096 rows the oldest settled one (settled at 10000 - 3) makes room.
  ASSERT_TRUE(std::holds_alternative<ReceiptClaimed>(claim(identity(2)).value()));
  EXPECT_EQ(rows(), 4'096);
  EXPECT_EQ(count("SELECT count(*) FROM agent_tool_receipts WHERE idempotency_key = "
                  "'00000000-0000-4000-a000-000000000003'"),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM agent_tool_receipts WHERE state = 'succeeded'"), 2);
}

// Pending rows are never deleted to make room, so with no settled row to drop the claim is refused
// and the table stays at 4,096.
TEST_F(ReceiptStore, AllPendingAtTheCapIsFull) {
  fill(4'096, 0);
  auto refused = claim(identity(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(sentence(refused.error()), kReceiptLedgerFull);
  EXPECT_EQ(rows(), 4'096);
}

TEST_F(ReceiptStore, StartUpSettlesPendingReceiptsOlderThanADay) {
  fill(4'096, 0);
  // Only the last row gets a current creation time. The other 4,095 keep 0, far more than a day
  // before the clock's time, so the sweep must settle them and leave this one pending.
  exec("UPDATE agent_tool_receipts SET created_at_unix_ms = " + std::to_string(clock_->now_unix_ms()) +
       " WHERE idempotency_key = '00000000-0000-4000-a000-000000004096'");
  // Closes the database before the same file is opened again. The repairs run during open, and
  // passing the same clock keeps the day's cutoff consistent with the time just written.
  database_.reset();
  auto reopened = Database::open(dir_ / "velmora-zenth.sqlite3", {.repairs = default_startup_repairs(), .clock = clock_});
  ASSERT_TRUE(reopened.has_value());
  database_.emplace(std::move(*reopened));
  EXPECT_EQ(count("SELECT count(*) FROM agent_tool_receipts WHERE state = 'failed' AND error_code = "
                  "'internal_error'"),
            4'095);
  EXPECT_EQ(count("SELECT count(*) FROM agent_tool_receipts WHERE state = 'pending'"), 1);
  // The memory tools work again: the oldest failed one makes room.
  EXPECT_TRUE(std::holds_alternative<ReceiptClaimed>(claim(identity(1)).value()));
}

// Stored ids are decoded strictly, so a row whose id differs only in letter case is reported as
// damaged data instead of being matched or treated as a key conflict.
TEST_F(ReceiptStore, AStoredRowInUpperCaseIsDamaged) {
  ASSERT_TRUE(claim(identity(1)).has_value());
  exec("UPDATE agent_tool_receipts SET profile_id = upper(profile_id)");
  auto claimed = claim(identity(1));
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error().kind(), domain::AppErrorKind::PersistedDataInvalid);
}

TEST_F(ReceiptStore, DeletingTheAgentDeletesItsReceipts) {
  ASSERT_TRUE(claim(identity(1)).has_value());
  // The second receipt needs thread 2 and Agent 2, since the claim would refuse a mixed pair. It
  // is the row that must survive when Agent 1 goes.
  ASSERT_TRUE(claim(identity(2, kDigest, "memory_add", 2, 2)).has_value());
  delete_agent(1);
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace vz::persistence
