/*
 * Keeps one ledger row for each Agent, thread and transcript revision, so that a transcript is
 * claimed for a pass once and ends in one final state. A claim checks its arguments, opens a write
 * transaction, and either reports the row already there or compares the stored Agent and thread
 * with the snapshot, makes room and inserts a pending row. Settling changes a row only while it is
 * pending, so the first final state stands. The start-up sweep cancels pending rows that were left
 * behind. The overloads that take a PersistenceService run the same functions on its writer
 * connection and await the result.
 */
#include "persistence/agents/agent_reflection_receipts.hpp"

#include <algorithm>
#include <utility>

#include "libs/core/try.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {
namespace {

using State = AgentReflectionReceiptState;

AppError reflection_refusal(std::string_view sentence) {
  return AppError::invalid_request(domain::StaticSentence::from_table(sentence));
}

// Accepts exactly 64 digits from 0-9 and a-f. Uppercase is refused because the claim compares the
// revision as exact text with the one it computes from the thread.
bool is_reflection_revision(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Shared by the claim, which passes the creation time, and the settlement, which passes its own
// time; 0 is accepted and -1 refused. Both call it before they open a transaction, so a malformed
// key never waits for the write lock.
DbResult<void> check_reflection_identity(const core::Uuid& profile_id, const core::Uuid& thread_id, std::string_view revision,
                              std::int64_t at_unix_ms) {
  if (profile_id.is_nil() || thread_id.is_nil() || !is_reflection_revision(revision) || at_unix_ms < 0) {
    return std::unexpected(reflection_refusal(kReflectionIdentityInvalid));
  }
  return {};
}

// Checks that the snapshot agrees with itself and with the key, without reading the database.
// Whether it still agrees with the stored rows is left to reflection_authority_holds.
DbResult<void> check_reflection_snapshot(const core::Uuid& profile_id, const core::Uuid& thread_id, std::string_view revision,
                              const AgentReflectionClaimSnapshot& snapshot) {
  VZ_TRY(domain::AgentProfile::validate(snapshot.profile));
  VZ_TRY(snapshot.thread.validate_scoped());
  const domain::ChatThread& thread = snapshot.thread;
  const bool matches = snapshot.profile.id == profile_id && thread.id == thread_id && thread.profile_id == profile_id &&
                       !thread.routine_id;
  if (!matches) return std::unexpected(reflection_refusal(kReflectionClaimInvalid));
  // The revision is computed again from the snapshot's own thread, so a caller cannot claim one
  // transcript under the revision of another.
  if (VZ_TRY(chat_payload_revision(thread)) != revision) return std::unexpected(reflection_refusal(kReflectionClaimInvalid));
  return {};
}

DbResult<void> check_reflection_settlement(const AgentReflectionSettlement& settlement) {
  if (settlement.state == State::Pending) return std::unexpected(reflection_refusal(kReflectionPendingSettle));
  const auto expected = reflection_receipt_error_code(settlement.state);
  // The code must be the very one the state maps to: Failed needs "provider_failed", while
  // Succeeded must come with none. The loader applies the same rule, so a settlement accepted here
  // can be read back.
  const bool fits = expected ? settlement.error_code == std::string(*expected) : !settlement.error_code;
  if (!fits) return std::unexpected(reflection_refusal(kReflectionSettlementInvalid));
  return {};
}

// Inverts reflection_receipt_state_name by searching through it. A state added to the enum must be
// added to this list too, or its stored rows would be reported as invalid persisted data.
std::optional<State> reflection_state_from_name(std::string_view name) {
  for (State state : {State::Pending, State::Succeeded, State::Blocked, State::Failed, State::Cancelled, State::Stale}) {
    if (reflection_receipt_state_name(state) == name) return state;
  }
  return std::nullopt;
}

// Inside the claim's transaction: the stored Agent and thread are still the
// snapshot's.
DbResult<bool> reflection_authority_holds(Connection& writer, const core::Uuid& profile_id, const core::Uuid& thread_id,
                               std::string_view revision, const AgentReflectionClaimSnapshot& snapshot) {
  const domain::AgentProfile stored_profile = VZ_TRY(load_required_agent_profile(writer, profile_id));
  auto stored_thread = VZ_TRY(load_chat_thread_from_connection(writer, thread_id));
  // A deleted thread is an error with its own sentence; a thread that merely changed gives false,
  // which the claim turns into the authority-changed refusal.
  if (!stored_thread) return std::unexpected(reflection_refusal(kReflectionThreadGone));
  // The whole values are compared, not just the ids: renaming the Agent or adding one reply to the
  // thread since the snapshot was taken is enough to fail.
  if (stored_profile != snapshot.profile || *stored_thread != snapshot.thread) return false;
  if (stored_thread->profile_id != profile_id || stored_thread->routine_id) return false;
  return VZ_TRY(chat_payload_revision(*stored_thread)) == revision;
}

DbResult<std::int64_t> reflection_receipt_count(Connection& writer) {
  Statement count = VZ_TRY(writer.prepare("SELECT count(*) FROM agent_reflection_receipts"));
  const std::int64_t rows = VZ_TRY(count.single_int64());
  if (rows < 0) return std::unexpected(AppError::persisted_data_invalid());
  return rows;
}

}  // namespace

// These names are what the state column holds, and the SQL below spells out 'pending' and
// 'cancelled' itself. Changing a name here would make stored rows unreadable and part it from
// those statements.
std::string_view reflection_receipt_state_name(AgentReflectionReceiptState state) {
  switch (state) {
    case State::Pending:
      return "pending";
    case State::Succeeded:
      return "succeeded";
    case State::Blocked:
      return "blocked";
    case State::Failed:
      return "failed";
    case State::Cancelled:
      return "cancelled";
    case State::Stale:
      return "stale";
  }
  return "pending";
}

// Used both to check a settlement before it is written and to check a row when it is read, so
// changing a code makes rows already stored with the old one fail to load.
std::optional<std::string_view> reflection_receipt_error_code(AgentReflectionReceiptState state) {
  switch (state) {
    case State::Pending:
    case State::Succeeded:
      return std::nullopt;
    case State::Blocked:
      return "provider_tool_transport_unavailable";
    case State::Failed:
      return "provider_failed";
    case State::Cancelled:
      return "cancelled";
    case State::Stale:
      return "stale_authority";
  }
  return std::nullopt;
}

DbResult<std::optional<AgentReflectionReceiptState>> load_agent_reflection_receipt(Connection& connection,
                                                                                  const core::Uuid& profile_id,
                                                                                  const core::Uuid& thread_id,
                                                                                  std::string_view revision) {
  Statement query = VZ_TRY(connection.prepare(
      "SELECT state, error_code FROM agent_reflection_receipts WHERE profile_id = ?1 AND thread_id = ?2 AND "
      "transcript_revision = ?3"));
  VZ_TRY(query.bind_all(profile_id, thread_id, revision));
  if (!VZ_TRY(query.step())) return std::nullopt;
  const std::string name = VZ_TRY(query.column_text(0));
  const std::optional<std::string> error_code = VZ_TRY(query.column_optional_text(1));
  const std::optional<State> state = reflection_state_from_name(name);
  // An unknown state is an error and not an absent receipt: reading it as absent would send a
  // claim on to insert a key that already has a row.
  if (!state) return std::unexpected(AppError::persisted_data_invalid());
  const auto expected = reflection_receipt_error_code(*state);
  const bool fits = expected ? error_code == std::string(*expected) : !error_code;
  if (!fits) return std::unexpected(AppError::persisted_data_invalid());
  return *state;
}

// Opens no transaction of its own, so the caller must already hold one; otherwise another writer
// could add rows between the counts and the delete.
DbResult<void> prune_agent_reflection_receipts(Connection& writer) {
  const std::int64_t rows = VZ_TRY(reflection_receipt_count(writer));
  if (rows < kAgentReflectionReceiptCap) return {};
  // Pending rows are left out because their passes may still settle them. The key columns after
  // the creation time break ties, so the order of deletion is fixed.
  Statement prune = VZ_TRY(writer.prepare(
      "DELETE FROM agent_reflection_receipts WHERE rowid IN (SELECT rowid FROM agent_reflection_receipts "
      "WHERE state <> 'pending' ORDER BY created_at_unix_ms, profile_id, thread_id, transcript_revision LIMIT ?1)"));
  // Leaves 4,095 rows, room for one insert below the cap: with 4,096 rows the limit is 4,096 -
  // 4,095 = 1, and with 4,100 it is 5.
  VZ_TRY(prune.bind_all(rows - (kAgentReflectionReceiptCap - 1)));
  VZ_TRY(prune.run());
  // The delete falls short when too few rows are settled. With 4,096 pending rows it removes none,
  // and the claim is refused.
  if (VZ_TRY(reflection_receipt_count(writer)) >= kAgentReflectionReceiptCap) {
    return std::unexpected(reflection_refusal(kReflectionLedgerFull));
  }
  return {};
}

DbResult<std::optional<AgentReflectionReceiptState>> claim_agent_reflection_receipt(
    Connection& writer, const core::Uuid& profile_id, const core::Uuid& thread_id, std::string_view revision,
    const AgentReflectionClaimSnapshot& snapshot) {
  VZ_TRY(check_reflection_identity(profile_id, thread_id, revision, snapshot.created_at_unix_ms));
  VZ_TRY(check_reflection_snapshot(profile_id, thread_id, revision, snapshot));
  // An immediate transaction takes the write lock at once, so no other writer can change the
  // Agent, the thread or the ledger between the checks below and the insert.
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  // Looked up before the authority check, so repeating a claim with an outdated snapshot still
  // reports the stored state instead of a refusal.
  if (auto existing = VZ_TRY(load_agent_reflection_receipt(writer, profile_id, thread_id, revision))) {
    VZ_TRY(transaction.commit());
    return existing;
  }
  if (!VZ_TRY(reflection_authority_holds(writer, profile_id, thread_id, revision, snapshot))) {
    transaction.rollback();
    return std::unexpected(reflection_refusal(kReflectionAuthorityChanged));
  }
  VZ_TRY(prune_agent_reflection_receipts(writer));
  if (VZ_TRY(reflection_receipt_count(writer)) > kAgentReflectionReceiptCap - 1) {
    return std::unexpected(reflection_refusal(kReflectionLedgerFull));
  }
  // The error code starts as NULL because the loader rejects a pending row that carries one.
  Statement insert = VZ_TRY(writer.prepare(
      "INSERT INTO agent_reflection_receipts (profile_id, thread_id, transcript_revision, state, error_code, "
      "created_at_unix_ms, settled_at_unix_ms) VALUES (?1, ?2, ?3, 'pending', NULL, ?4, NULL)"));
  VZ_TRY(insert.bind_all(profile_id, thread_id, revision, snapshot.created_at_unix_ms));
  VZ_TRY(insert.run());
  if (writer.changes() != 1) return std::unexpected(AppError::persisted_data_invalid());
  VZ_TRY(transaction.commit());
  return std::nullopt;
}

DbResult<bool> settle_agent_reflection_receipt(Connection& writer, const core::Uuid& profile_id,
                                               const core::Uuid& thread_id, std::string_view revision,
                                               const AgentReflectionSettlement& settlement) {
  VZ_TRY(check_reflection_identity(profile_id, thread_id, revision, settlement.settled_at_unix_ms));
  VZ_TRY(check_reflection_settlement(settlement));
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  // Stamped no earlier than the creation: a settlement must never leave the
  // receipt pending because the clock stepped back since the claim.
  Statement update = VZ_TRY(writer.prepare(
      "UPDATE agent_reflection_receipts SET state = ?1, error_code = ?2, "
      "settled_at_unix_ms = max(?3, created_at_unix_ms) WHERE profile_id = ?4 AND thread_id = ?5 AND "
      "transcript_revision = ?6 AND state = 'pending'"));
  VZ_TRY(update.bind_all(reflection_receipt_state_name(settlement.state), settlement.error_code,
                         settlement.settled_at_unix_ms, profile_id, thread_id, revision));
  VZ_TRY(update.run());
  // The state = 'pending' condition makes this the only path that changes a row. Otherwise the
  // receipt is missing or already final.
  if (writer.changes() == 1) {
    VZ_TRY(transaction.commit());
    return true;
  }
  const auto stored = VZ_TRY(load_agent_reflection_receipt(writer, profile_id, thread_id, revision));
  VZ_TRY(transaction.commit());
  // Repeating the stored state gives true, so a retry after a lost answer succeeds. A different
  // state, or no receipt at all, gives false and leaves the table as it was.
  return stored == settlement.state;
}

DbResult<std::uint64_t> sweep_stale_agent_reflection_receipts(Connection& writer, std::int64_t now_unix_ms) {
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  // State and error code are both 'cancelled', the pair reflection_receipt_error_code prescribes,
  // so the swept rows still load.
  Statement update = VZ_TRY(writer.prepare(
      "UPDATE agent_reflection_receipts SET state = 'cancelled', error_code = 'cancelled', "
      "settled_at_unix_ms = max(?1, created_at_unix_ms) WHERE state = 'pending' AND created_at_unix_ms < ?2"));
  // The comparison is strict: a receipt created exactly 86,400,000 ms ago stays pending, and one
  // created a millisecond earlier is cancelled.
  VZ_TRY(update.bind_all(now_unix_ms, now_unix_ms - kStalePendingReflectionMs));
  VZ_TRY(update.run());
  const auto settled = static_cast<std::uint64_t>(writer.changes());
  VZ_TRY(transaction.commit());
  return settled;
}

boost::asio::awaitable<DbResult<std::optional<AgentReflectionReceiptState>>> claim_agent_reflection_receipt(
    PersistenceService service, core::Uuid profile_id, core::Uuid thread_id, std::string revision,
    AgentReflectionClaimSnapshot snapshot) {
  // The closure owns the revision and the snapshot, so the view and references it passes on stay
  // valid for as long as the write runs.
  auto pending = service.write([=, revision = std::move(revision), snapshot = std::move(snapshot)](Connection& writer) {
    return claim_agent_reflection_receipt(writer, profile_id, thread_id, revision, snapshot);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> settle_agent_reflection_receipt(PersistenceService service,
                                                                      core::Uuid profile_id, core::Uuid thread_id,
                                                                      std::string revision,
                                                                      AgentReflectionSettlement settlement) {
  auto pending = service.write([=, revision = std::move(revision)](Connection& writer) {
    return settle_agent_reflection_receipt(writer, profile_id, thread_id, revision, settlement);
  });
  co_return co_await std::move(pending);
}

StartupRepair stale_agent_reflection_receipts_repair() {
  return {.failed_event = "agent_reflection.stale_receipts_settle_failed",
          .changed_event = "agent_reflection.stale_receipts_settled",
          .count_field = "settled",
          .run = sweep_stale_agent_reflection_receipts};
}

}  // namespace vz::persistence
