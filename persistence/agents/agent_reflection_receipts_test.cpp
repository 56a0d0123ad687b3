/*
 * Tests the receipt ledger on a store file, through the functions that take a connection. The
 * helpers read a snapshot from the store, derive the revision from it, and claim or settle with
 * both, so a test models a mismatch by editing the snapshot. Raw SQL fills the table and reads
 * rows back, which checks what was stored as well as what was returned.
 */
#include "persistence/agents/agent_reflection_receipts.hpp"

#include <string>

#include <gtest/gtest.h>

#include "persistence/agents/agent_mail_test_support.hpp"
#include "persistence/chat/chat_thread_store.hpp"

namespace vz::persistence {
namespace {

using mail_testing::agent_id;
using mail_testing::chat_id;
using State = AgentReflectionReceiptState;

class ReflectionReceipts : public mail_testing::MailStoreFile {
 protected:
  void SetUp() override {
    MailStoreFile::SetUp();
    add_agent(1);
    add_agent(2);
    add_thread(1, 1);
    add_thread(2, 2);
  }

  // Reads the Agent and thread as stored, so an unedited snapshot passes the authority check. The
  // default creation time of 5,000 lies before the default settlement time of 6,000, which is
  // therefore stored unchanged.
  AgentReflectionClaimSnapshot snapshot(std::int64_t thread = 1, std::int64_t agent = 1, std::int64_t at = 5'000) {
    auto profile = load_agent_profile(database(), agent_id(agent));
    auto stored = load_chat_thread(database(), chat_id(thread));
    EXPECT_TRUE(profile && *profile && stored && *stored);
    return {**profile, **stored, at};
  }
  static std::string revision(const AgentReflectionClaimSnapshot& snap) { return *chat_payload_revision(snap.thread); }

  // Derives the revision from the snapshot it is given, so an edited thread arrives with a
  // matching revision and gets past the first checks; only the comparison with the stored thread
  // can refuse it.
  DbResult<std::optional<State>> claim(const AgentReflectionClaimSnapshot& snap, std::int64_t thread = 1,
                                       std::int64_t agent = 1) {
    auto guard = database().lock();
    return claim_agent_reflection_receipt(**guard, agent_id(agent), chat_id(thread), revision(snap), snap);
  }
  // Fills in the code that belongs to the state unless the caller gives one. Passing false for
  // default_code sends no code at all, which a test needs to see a Stale settlement without one
  // refused.
  DbResult<bool> settle(const AgentReflectionClaimSnapshot& snap, State state, std::int64_t at = 6'000,
                        std::optional<std::string> code = std::nullopt, bool default_code = true) {
    if (default_code && !code) {
      if (auto fixed = reflection_receipt_error_code(state)) code = std::string(*fixed);
    }
    auto guard = database().lock();
    return settle_agent_reflection_receipt(**guard, agent_id(1), chat_id(1), revision(snap),
                                           {state, std::move(code), at});
  }
  // Gives state, error code and settlement time in one string, with a dash for NULL, such as
  // "failed|provider_failed|9000".
  std::string row(const AgentReflectionClaimSnapshot& snap) {
    return text("SELECT state || '|' || COALESCE(error_code, '-') || '|' || COALESCE(settled_at_unix_ms, '-') "
                "FROM agent_reflection_receipts WHERE transcript_revision = '" +
                revision(snap) + "'");
  }
  std::int64_t rows() { return count("SELECT count(*) FROM agent_reflection_receipts"); }

  // `n` receipts of Agent 1 inserted directly; the first `settled` succeeded.
  void fill(std::int64_t n, std::int64_t settled) {
    const std::string s = std::to_string(settled);
    // Row i gets the number i as its 64-digit revision and 100 + i % 7 as its creation time, so
    // rows 1 to 3 are created at 101 to 103 and row 7 at 100. Inserting directly skips the claim's
    // checks and its pruning.
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) +
         ") INSERT INTO agent_reflection_receipts SELECT '" + agent_id(1).to_string() + "', '" +
         chat_id(1).to_string() + "', printf('%064x', i), CASE WHEN i <= " + s +
         " THEN 'succeeded' ELSE 'pending' END, NULL, 100 + (i % 7), CASE WHEN i <= " + s + " THEN 200 END FROM k");
  }
};

std::string refusal_text(const AppError& error) { return std::string(error.sentence()); }

TEST_F(ReflectionReceipts, ClaimOnceThenReplayTheState) {
  const auto snap = snapshot();
  EXPECT_EQ(claim(snap).value(), std::nullopt);
  // The second claim finds the pending row and reports it, which tells the caller that the pass is
  // already taken.
  EXPECT_EQ(claim(snap).value(), State::Pending);
  EXPECT_EQ(row(snap), "pending|-|-");
  EXPECT_TRUE(settle(snap, State::Succeeded).value());
  EXPECT_EQ(claim(snap).value(), State::Succeeded);
  EXPECT_EQ(row(snap), "succeeded|-|6000");
}

TEST_F(ReflectionReceipts, ANewTurnHasAReceiptOfItsOwn) {
  const auto before = snapshot();
  ASSERT_EQ(claim(before).value(), std::nullopt);
  // The reply changes the thread's revision and so the key, which is why the pending receipt of
  // the earlier transcript does not block the next claim.
  auto stored = replace_chat_thread_checked(database(), chat_id(1), before.thread,
                                            chat_testing::with_reply(before.thread), ArchivedThreads::Ignore);
  ASSERT_TRUE(stored && *stored);
  const auto after = snapshot();
  EXPECT_NE(revision(before), revision(after));
  EXPECT_EQ(claim(after).value(), std::nullopt);
  EXPECT_EQ(rows(), 2);
}

TEST_F(ReflectionReceipts, ClaimsThatDoNotMatchAreRefusedBeforeAnyWrite) {
  auto routine = snapshot();
  routine.thread.routine_id = core::Uuid::v4();
  // This snapshot is consistent in itself, but below it is claimed under the id of Agent 1, to
  // whom the thread does not belong.
  auto other_agent = snapshot(2, 2);
  auto renamed = snapshot();
  renamed.profile.name = "Renamed";
  auto grown = snapshot();
  grown.thread = chat_testing::with_reply(grown.thread);
  auto early = snapshot();
  early.created_at_unix_ms = -1;

  struct Case {
    const char* name;
    DbResult<std::optional<State>> result;
    std::string_view sentence;
  };
  // Each case stops at a different depth: the negative time at the identity check, the routine
  // chat and the other Agent's thread at the snapshot check, and the renamed Agent and grown
  // thread only at the comparison with the stored rows.
  const Case cases[] = {
      {"routine chat", claim(routine), kReflectionClaimInvalid},
      {"thread of another Agent", claim(other_agent, 2, 1), kReflectionClaimInvalid},
      {"renamed Agent", claim(renamed), kReflectionAuthorityChanged},
      {"thread grew", claim(grown), kReflectionAuthorityChanged},
      {"negative time", claim(early), kReflectionIdentityInvalid},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(refusal_text(c.result.error()), c.sentence) << c.name;
  }
  EXPECT_EQ(rows(), 0);

  // Taken before the delete, so the snapshot itself stays valid and the claim fails only because
  // the stored thread is missing.
  const auto snap = snapshot();
  exec("DELETE FROM chat_threads WHERE id = '" + chat_id(1).to_string() + "'");
  auto gone = claim(snap);
  ASSERT_FALSE(gone);
  EXPECT_EQ(refusal_text(gone.error()), kReflectionThreadGone);
}

TEST_F(ReflectionReceipts, SettlementsKeepTheFirstFinalState) {
  const auto snap = snapshot();
  ASSERT_EQ(claim(snap).value(), std::nullopt);

  auto with_code = settle(snap, State::Succeeded, 6'000, "provider_failed");
  ASSERT_FALSE(with_code);
  EXPECT_EQ(refusal_text(with_code.error()), kReflectionSettlementInvalid);
  auto wrong_code = settle(snap, State::Failed, 6'000, "cancelled");
  ASSERT_FALSE(wrong_code);
  EXPECT_EQ(refusal_text(wrong_code.error()), kReflectionSettlementInvalid);
  auto no_code = settle(snap, State::Stale, 6'000, std::nullopt, false);
  ASSERT_FALSE(no_code);
  EXPECT_EQ(refusal_text(no_code.error()), kReflectionSettlementInvalid);
  auto pending = settle(snap, State::Pending);
  ASSERT_FALSE(pending);
  EXPECT_EQ(refusal_text(pending.error()), kReflectionPendingSettle);

  // The refused attempts above left the receipt pending. The first call settles it, the second
  // repeats the same state and is also true, and Cancelled then comes too late to replace it.
  EXPECT_TRUE(settle(snap, State::Succeeded).value());
  EXPECT_TRUE(settle(snap, State::Succeeded).value());
  EXPECT_FALSE(settle(snap, State::Cancelled).value());
  EXPECT_EQ(row(snap), "succeeded|-|6000");
}

TEST_F(ReflectionReceipts, ASettlementBeforeTheCreationStillSettles) {
  const auto snap = snapshot(1, 1, 9'000);
  ASSERT_EQ(claim(snap).value(), std::nullopt);
  // The receipt was created at 9,000 and is settled at 8,000, so max(8000, 9000) stores 9000.
  EXPECT_TRUE(settle(snap, State::Failed, 8'000).value());
  EXPECT_EQ(row(snap), "failed|provider_failed|9000");
}

TEST_F(ReflectionReceipts, AFullTablePrunesTheOldestSettledRow) {
  fill(4'096, 3);
  const auto snap = snapshot();
  // One row is pruned and one inserted, so the count stays at 4,096. Row 7, created at 100, is
  // older than the row that goes, but it is pending and is passed over.
  EXPECT_EQ(claim(snap).value(), std::nullopt);
  EXPECT_EQ(rows(), 4'096);
  // Rows 1 to 3 are settled, created at 101, 102, 103: the first goes.
  EXPECT_EQ(count("SELECT count(*) FROM agent_reflection_receipts WHERE transcript_revision = printf('%064x', 1)"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM agent_reflection_receipts WHERE state = 'succeeded'"), 2);
}

TEST_F(ReflectionReceipts, AFullTableOfPendingRowsRefusesTheClaim) {
  // With no settled row to delete, pruning cannot make room.
  fill(4'096, 0);
  auto full = claim(snapshot());
  ASSERT_FALSE(full);
  EXPECT_EQ(refusal_text(full.error()), kReflectionLedgerFull);
  EXPECT_EQ(rows(), 4'096);
}

TEST_F(ReflectionReceipts, DeletingTheAgentDeletesItsReceipts) {
  ASSERT_EQ(claim(snapshot()).value(), std::nullopt);
  // No ledger function runs here: deleting the Agent must itself take the receipts along.
  delete_agent(1);
  EXPECT_EQ(rows(), 0);
}

TEST_F(ReflectionReceipts, StartUpCancelsPendingReceiptsOlderThanADay) {
  const std::int64_t now = clock_->now_unix_ms();
  // One millisecond past the limit, the least age that the sweep's strict comparison catches when
  // the clock reads now.
  const auto old = snapshot(1, 1, now - kStalePendingReflectionMs - 1);
  const auto recent = snapshot(2, 2, now - 1'000);
  ASSERT_EQ(claim(old).value(), std::nullopt);
  ASSERT_EQ(claim(recent, 2, 2).value(), std::nullopt);
  // The base SetUp is then called by name, because the fixture's own would add the same Agents and
  // threads a second time.
  database_.reset();
  MailStoreFile::SetUp();  // opens the same file again, with the start-up repairs
  EXPECT_EQ(row(old), "cancelled|cancelled|" + std::to_string(now));
  EXPECT_EQ(row(recent), "pending|-|-");
}

}  // namespace
}  // namespace vz::persistence
