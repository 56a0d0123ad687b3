/*
 * Keeps a ledger of Agent tool calls by idempotency key, so a repeated call finds its earlier
 * receipt instead of starting again. A claim inserts a pending row or returns the stored one, a
 * revision replaces the plan of a pending row, and settling moves it once to succeeded or failed.
 * The sweep fails pending rows that have grown too old. These writes run in immediate
 * transactions, and all but the sweep first check that the thread belongs to the Agent. The
 * awaitable overloads queue the connection overloads on the service's writer.
 */
#include "persistence/agents/agent_tool_receipts.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "libs/core/json/json.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_tool_context.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {
namespace {

// Matched exactly, for new calls and for loaded rows alike: dropping a name here makes stored
// receipts that carry it load as invalid data.
constexpr std::array<std::string_view, 5> kReceiptTools = {"memory_add", "memory_update", "memory_forget",
                                                           "skill_used", "schedule"};
constexpr std::array<std::string_view, 3> kTargetKinds = {"user", "skill", "memory"};

// Upper-case digits fail, so equal digests are equal text and can be compared as strings, here and
// in SQL.
bool lower_hex_64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Absent text passes, but with a minimum of 1 a present empty string does not. Sizes are bytes, so
// non-ASCII text reaches the limit with fewer characters.
bool within_bytes(const std::optional<std::string>& text, std::size_t min, std::size_t max) {
  return !text || (text->size() >= min && text->size() <= max);
}

DbResult<void> check_identity(const AgentToolReceiptIdentity& id) {
  const bool valid = !id.idempotency_key.is_nil() && !id.profile_id.is_nil() && !id.thread_id.is_nil() &&
                     std::ranges::find(kReceiptTools, id.tool_name) != kReceiptTools.end() &&
                     lower_hex_64(id.input_digest);
  if (!valid) return std::unexpected(AppError::invalid_request("The Agent tool receipt is invalid."));
  return {};
}

bool plan_valid(const AgentToolReceiptPlan& plan) {
  if (plan.target_kind && std::ranges::find(kTargetKinds, *plan.target_kind) == kTargetKinds.end()) return false;
  if (plan.pre_revision && !lower_hex_64(*plan.pre_revision)) return false;
  if (plan.post_revision && !lower_hex_64(*plan.post_revision)) return false;
  return within_bytes(plan.target_id, 1, 256) && within_bytes(plan.plan_marker, 1, 256);
}

// Shared by new input and by rows read back, so a rule tightened here also applies to receipts
// already stored.
DbResult<void> check_input(const AgentToolReceiptIdentity& id, const AgentToolReceiptPlan& plan) {
  VZ_TRY(check_identity(id));
  if (!plan_valid(plan)) return std::unexpected(AppError::invalid_request("The Agent tool receipt plan is invalid."));
  return {};
}

// Length is tested before parsing, so oversized text never reaches the parser. The lower bound of
// 2 admits {} but refuses a lone 7, though that is valid JSON; 24'000 bytes still pass.
DbResult<void> check_result(std::string_view result_json) {
  if (result_json.size() < 2 || result_json.size() > 24'000 || !core::parse_json(result_json)) {
    return std::unexpected(AppError::invalid_request("The Agent tool result is invalid."));
  }
  return {};
}

// Digits and upper case are refused: internal_error passes, http_404 does not.
DbResult<void> check_error_code(std::string_view code) {
  const bool valid = !code.empty() && code.size() <= 64 &&
                     std::ranges::all_of(code, [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  if (!valid) return std::unexpected(AppError::invalid_request("The Agent tool error code is invalid."));
  return {};
}

AppError receipt_refusal(std::string_view sentence) {
  return AppError::invalid_request(domain::StaticSentence::from_table(sentence));
}

// Inside the caller's immediate transaction: the thread is the Agent's.
DbResult<void> ensure_owned(Connection& writer, const AgentToolReceiptIdentity& id) {
  // Checked under the write lock that the later write also uses, so ownership cannot change in
  // between. An error from the check itself passes through unchanged; only a plain false becomes
  // this refusal.
  if (!VZ_TRY(validate_agent_tool_context(writer, id.profile_id, id.thread_id))) {
    return std::unexpected(receipt_refusal(kReceiptThreadNotOwned));
  }
  return {};
}

// The round trip accepts just the spelling that to_string writes; text that parses but is spelled
// otherwise counts as damaged data.
DbResult<core::Uuid> stored_uuid(const std::string& text) {
  auto id = core::Uuid::parse(text);
  if (!id || id->is_nil() || id->to_string() != text) return std::unexpected(AppError::persisted_data_invalid());
  return *id;
}

// Keeps the table within its cap: the oldest settled rows go first.
DbResult<void> prune_agent_tool_receipts(Connection& writer) {
  Statement count = VZ_TRY(writer.prepare("SELECT count(*) FROM agent_tool_receipts"));
  const std::int64_t rows = VZ_TRY(count.single_int64());
  if (rows < 0) return std::unexpected(AppError::persisted_data_invalid());
  if (rows < kAgentToolReceiptCap) return {};
  // Pending rows are never candidates, since deleting one would let its key be claimed again while
  // the first call is still open. The key breaks ties between equal settle times, which keeps the
  // order fixed.
  Statement prune = VZ_TRY(writer.prepare(
      "DELETE FROM agent_tool_receipts WHERE idempotency_key IN (SELECT idempotency_key FROM agent_tool_receipts "
      "WHERE state IN ('succeeded', 'failed') ORDER BY settled_at_unix_ms, idempotency_key LIMIT ?1)"));
  // Leaves room for one insert. Were the cap 100, 100 rows would ask for 1 deletion and 103 rows
  // for 4, both ending at 99. Fewer go when there are not enough settled rows.
  VZ_TRY(prune.bind_all(rows - (kAgentToolReceiptCap - 1)));
  return prune.run();
}

// Decides whether a repeated key is the same call. The key itself is not compared, because the
// stored receipt was looked up by it.
bool claim_matches(const AgentToolReceipt& stored, const AgentToolReceiptIdentity& id,
                   const AgentToolReceiptPlan& plan) {
  if (stored.profile_id != id.profile_id || stored.thread_id != id.thread_id || stored.tool_name != id.tool_name ||
      stored.input_digest != id.input_digest) {
    return false;
  }
  // A receipt claimed before its target was known accepts whatever plan the repeat brings.
  if (stored.plan.empty()) return true;
  // Only a target the repeat names is compared; revisions and marker may differ. With memory and a
  // stored, a repeat naming just memory matches, while one naming b conflicts. A stored plan
  // lacking a part that the repeat names conflicts too.
  if (plan.target_kind && stored.plan.target_kind != plan.target_kind) return false;
  if (plan.target_id && stored.plan.target_id != plan.target_id) return false;
  return true;
}

// Takes the write lock before the body reads, so no other writer can slip between its checks and
// its writes. An error from the body returns ahead of the commit. The body must return a DbResult,
// which is why the lambdas spell out their return types.
template <typename Body>
auto in_immediate(Connection& writer, Body body) -> decltype(body()) {
  Transaction transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Immediate));
  auto result = VZ_TRY(body());
  VZ_TRY(transaction.commit());
  return result;
}

// Returns false when no pending row matches the whole identity: unknown key, differing call, or a
// receipt already settled. The first outcome therefore stands.
DbResult<bool> settle(Connection& writer, const AgentToolReceiptIdentity& id, bool success, std::string_view value) {
  return in_immediate(writer, [&]() -> DbResult<bool> {
    VZ_TRY(ensure_owned(writer, id));
    // Both statements number their parameters alike, so one bind serves either; ?1 is the result
    // or the error code. Each clears the other outcome column, as loading demands. The max guards
    // against a clock set back: created at 5000 and settled at 4800 is stored as 5000.
    Statement update = VZ_TRY(writer.prepare(
        success ? "UPDATE agent_tool_receipts SET state = 'succeeded', result_json = ?1, error_code = NULL, "
                  "settled_at_unix_ms = max(?2, created_at_unix_ms) WHERE idempotency_key = ?3 AND profile_id = ?4 "
                  "AND thread_id = ?5 AND tool_name = ?6 AND input_digest = ?7 AND state = 'pending'"
                : "UPDATE agent_tool_receipts SET state = 'failed', error_code = ?1, result_json = NULL, "
                  "settled_at_unix_ms = max(?2, created_at_unix_ms) WHERE idempotency_key = ?3 AND profile_id = ?4 "
                  "AND thread_id = ?5 AND tool_name = ?6 AND input_digest = ?7 AND state = 'pending'"));
    VZ_TRY(update.bind_all(value, now_unix_ms(writer), id.idempotency_key, id.profile_id, id.thread_id, id.tool_name,
                           id.input_digest));
    VZ_TRY(update.run());
    return writer.changes() == 1;
  });
}

}  // namespace

// These names equal the state texts written in the SQL and read back on load; change them
// together.
std::string_view receipt_state_name(AgentToolReceiptState state) {
  switch (state) {
    case AgentToolReceiptState::Pending:
      return "pending";
    case AgentToolReceiptState::Succeeded:
      return "succeeded";
    case AgentToolReceiptState::Failed:
      return "failed";
  }
  return "pending";
}

// A key with no row gives an empty optional, while a row that breaks the rules is an error, so
// damage is never mistaken for an unclaimed key.
DbResult<std::optional<AgentToolReceipt>> load_agent_tool_receipt(Connection& connection, const core::Uuid& key) {
  Statement query = VZ_TRY(connection.prepare(
      "SELECT profile_id, thread_id, tool_name, input_digest, state, target_kind, target_id, pre_revision, "
      "post_revision, plan_marker, result_json, error_code FROM agent_tool_receipts WHERE idempotency_key = ?1"));
  VZ_TRY(query.bind_all(key));
  if (!VZ_TRY(query.step())) return std::nullopt;
  AgentToolReceipt receipt;
  receipt.idempotency_key = key;
  // Column numbers follow the order of the SELECT list; reordering one means reordering the other.
  receipt.profile_id = VZ_TRY(stored_uuid(VZ_TRY(query.column_text(0))));
  receipt.thread_id = VZ_TRY(stored_uuid(VZ_TRY(query.column_text(1))));
  receipt.tool_name = VZ_TRY(query.column_text(2));
  receipt.input_digest = VZ_TRY(query.column_text(3));
  const std::string state = VZ_TRY(query.column_text(4));
  receipt.plan.target_kind = VZ_TRY(query.column_optional_text(5));
  receipt.plan.target_id = VZ_TRY(query.column_optional_text(6));
  receipt.plan.pre_revision = VZ_TRY(query.column_optional_text(7));
  receipt.plan.post_revision = VZ_TRY(query.column_optional_text(8));
  receipt.plan.plan_marker = VZ_TRY(query.column_optional_text(9));
  receipt.result_json = VZ_TRY(query.column_optional_text(10));
  receipt.error_code = VZ_TRY(query.column_optional_text(11));
  if (state == "pending") {
    receipt.state = AgentToolReceiptState::Pending;
  } else if (state == "succeeded") {
    receipt.state = AgentToolReceiptState::Succeeded;
  } else if (state == "failed") {
    receipt.state = AgentToolReceiptState::Failed;
  } else {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  const AgentToolReceiptIdentity identity{key, receipt.profile_id, receipt.thread_id, receipt.tool_name,
                                          receipt.input_digest};
  // The validation error is replaced, because the fault lies in the stored row and not in the
  // caller's request.
  if (!check_input(identity, receipt.plan)) return std::unexpected(AppError::persisted_data_invalid());
  // A pending receipt has neither outcome, a succeeded one just a result, a failed one just an
  // error code.
  const bool outcome_valid = receipt.state == AgentToolReceiptState::Pending     ? !receipt.result_json && !receipt.error_code
                             : receipt.state == AgentToolReceiptState::Succeeded ? receipt.result_json && !receipt.error_code
                                                                                 : receipt.error_code && !receipt.result_json;
  if (!outcome_valid) return std::unexpected(AppError::persisted_data_invalid());
  return receipt;
}

DbResult<AgentToolReceiptClaim> claim_agent_tool_receipt(Connection& writer, const AgentToolReceiptIdentity& id,
                                                         const AgentToolReceiptPlan& plan) {
  VZ_TRY(check_input(id, plan));
  return in_immediate(writer, [&]() -> DbResult<AgentToolReceiptClaim> {
    VZ_TRY(ensure_owned(writer, id));
    // Must run before pruning, which could delete this key's own settled receipt and let a
    // finished call be claimed anew.
    if (auto stored = VZ_TRY(load_agent_tool_receipt(writer, id.idempotency_key))) {
      if (!claim_matches(*stored, id, plan)) return std::unexpected(receipt_refusal(kReceiptKeyConflicts));
      // The stored receipt may be in any of the three states; the caller has to look at it to tell
      // an open call from a finished one.
      return AgentToolReceiptClaim(std::move(*stored));
    }
    VZ_TRY(prune_agent_tool_receipts(writer));
    Statement count = VZ_TRY(writer.prepare("SELECT count(*) FROM agent_tool_receipts"));
    // Counted again because pruning spares pending rows. With a cap of 100 and 100 pending rows
    // nothing is freed, and 100 > 99 refuses the claim; 99 rows pass, and the insert fills the
    // table to the cap.
    if (VZ_TRY(count.single_int64()) > kAgentToolReceiptCap - 1) {
      return std::unexpected(receipt_refusal(kReceiptLedgerFull));
    }
    Statement insert = VZ_TRY(writer.prepare(
        "INSERT INTO agent_tool_receipts (idempotency_key, profile_id, thread_id, tool_name, input_digest, state, "
        "target_kind, target_id, pre_revision, post_revision, plan_marker, result_json, error_code, "
        "created_at_unix_ms, settled_at_unix_ms) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, ?7, ?8, ?9, ?10, NULL, "
        "NULL, ?11, NULL)"));
    VZ_TRY(insert.bind_all(id.idempotency_key, id.profile_id, id.thread_id, id.tool_name, id.input_digest,
                           plan.target_kind, plan.target_id, plan.pre_revision, plan.post_revision, plan.plan_marker,
                           now_unix_ms(writer)));
    VZ_TRY(insert.run());
    return AgentToolReceiptClaim(ReceiptClaimed{});
  });
}

// Replaces all five plan columns, so a field absent from the new plan becomes NULL rather than
// keeping its old value: pass the full plan. A settled receipt is left alone and gives false.
DbResult<bool> revise_agent_tool_receipt_plan(Connection& writer, const AgentToolReceiptIdentity& id,
                                              const AgentToolReceiptPlan& plan) {
  VZ_TRY(check_input(id, plan));
  return in_immediate(writer, [&]() -> DbResult<bool> {
    VZ_TRY(ensure_owned(writer, id));
    Statement update = VZ_TRY(writer.prepare(
        "UPDATE agent_tool_receipts SET target_kind = ?1, target_id = ?2, pre_revision = ?3, post_revision = ?4, "
        "plan_marker = ?5 WHERE idempotency_key = ?6 AND profile_id = ?7 AND thread_id = ?8 AND tool_name = ?9 "
        "AND input_digest = ?10 AND state = 'pending'"));
    VZ_TRY(update.bind_all(plan.target_kind, plan.target_id, plan.pre_revision, plan.post_revision, plan.plan_marker,
                           id.idempotency_key, id.profile_id, id.thread_id, id.tool_name, id.input_digest));
    VZ_TRY(update.run());
    return writer.changes() == 1;
  });
}

DbResult<bool> settle_agent_tool_receipt_success(Connection& writer, const AgentToolReceiptIdentity& id,
                                                 std::string_view result_json) {
  // Input is checked before the transaction opens, so a malformed call never takes the write lock.
  VZ_TRY(check_identity(id));
  VZ_TRY(check_result(result_json));
  return settle(writer, id, true, result_json);
}

DbResult<bool> settle_agent_tool_receipt_failure(Connection& writer, const AgentToolReceiptIdentity& id,
                                                 std::string_view error_code) {
  VZ_TRY(check_identity(id));
  VZ_TRY(check_error_code(error_code));
  return settle(writer, id, false, error_code);
}

// Works across all Agents and threads, hence no ownership check. A call that tries to settle after
// its receipt was swept gets false.
DbResult<std::uint64_t> sweep_stale_agent_tool_receipts(Connection& writer, std::int64_t now_unix_ms) {
  return in_immediate(writer, [&]() -> DbResult<std::uint64_t> {
    Statement update = VZ_TRY(writer.prepare(
        "UPDATE agent_tool_receipts SET state = 'failed', error_code = 'internal_error', "
        "settled_at_unix_ms = max(?1, created_at_unix_ms) WHERE state = 'pending' AND created_at_unix_ms < ?2"));
    // The comparison is strict: with a window of 1000 and now at 5000, a receipt created at 3999
    // is failed and one created at 4000 stays pending.
    VZ_TRY(update.bind_all(now_unix_ms, now_unix_ms - kStalePendingReceiptMs));
    VZ_TRY(update.run());
    return static_cast<std::uint64_t>(writer.changes());
  });
}

boost::asio::awaitable<DbResult<AgentToolReceiptClaim>> claim_agent_tool_receipt(PersistenceService service,
                                                                                 AgentToolReceiptIdentity identity,
                                                                                 AgentToolReceiptPlan plan) {
  // The closure owns identity and plan, so they live as long as the queued work. The Connection
  // argument selects the synchronous overload.
  auto pending = service.write([identity = std::move(identity), plan = std::move(plan)](Connection& writer) {
    return claim_agent_tool_receipt(writer, identity, plan);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> revise_agent_tool_receipt_plan(PersistenceService service,
                                                                      AgentToolReceiptIdentity identity,
                                                                      AgentToolReceiptPlan plan) {
  auto pending = service.write([identity = std::move(identity), plan = std::move(plan)](Connection& writer) {
    return revise_agent_tool_receipt_plan(writer, identity, plan);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> settle_agent_tool_receipt_success(PersistenceService service,
                                                                         AgentToolReceiptIdentity identity,
                                                                         std::string result_json) {
  // The closure keeps the string itself, since the synchronous overload takes only a view of it.
  auto pending = service.write([identity = std::move(identity), result = std::move(result_json)](Connection& writer) {
    return settle_agent_tool_receipt_success(writer, identity, result);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> settle_agent_tool_receipt_failure(PersistenceService service,
                                                                         AgentToolReceiptIdentity identity,
                                                                         std::string error_code) {
  auto pending = service.write([identity = std::move(identity), code = std::move(error_code)](Connection& writer) {
    return settle_agent_tool_receipt_failure(writer, identity, code);
  });
  co_return co_await std::move(pending);
}

// Packs the sweep as a repair step. The sweep takes the time as an argument, so its runner
// supplies the clock, and it returns how many receipts it failed.
StartupRepair stale_agent_tool_receipts_repair() {
  return {.failed_event = "agent_tool.stale_receipts_settle_failed",
          .changed_event = "agent_tool.stale_receipts_settled",
          .count_field = "settled",
          .run = sweep_stale_agent_tool_receipts};
}

}  // namespace vz::persistence
