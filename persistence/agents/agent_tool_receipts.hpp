#pragma once

// The receipts that make an Agent's memory, skill and schedule tool calls
// happen at most once. A receipt is claimed for the caller's idempotency key
// before the home folder or the routine book is touched, carries the plan of
// a file change while it is pending (a schedule call has none), and is
// settled with the call's JSON result or an error code. A repeated key finds
// the receipt and answers from it.
//
// The table holds at most 4,096 rows; a claim first deletes the oldest
// settled rows down to 4,095 and never deletes pending ones. A pending
// receipt that a crashed process left behind and nobody resumed for a day is
// settled failed ("internal_error") when the database opens, so that it ages
// out like any other and cannot fill the table for good.
//
// The three refusals the executor tells apart carry fixed sentences:
// kReceiptLedgerFull, kReceiptKeyConflicts, kReceiptThreadNotOwned.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::string_view kReceiptLedgerFull = "The Agent tool receipt ledger is full.";
inline constexpr std::string_view kReceiptKeyConflicts = "The Agent tool idempotency key conflicts.";
inline constexpr std::string_view kReceiptThreadNotOwned = "The Agent tool capability does not own this thread.";

inline constexpr std::int64_t kAgentToolReceiptCap = 4'096;
// Pending receipts older than this are settled failed when the database opens.
inline constexpr std::int64_t kStalePendingReceiptMs = 24LL * 60 * 60 * 1000;

enum class AgentToolReceiptState : std::uint8_t { Pending, Succeeded, Failed };
std::string_view receipt_state_name(AgentToolReceiptState state);

struct AgentToolReceiptPlan {
  std::optional<std::string> target_kind{};
  std::optional<std::string> target_id{};
  std::optional<std::string> pre_revision{};
  std::optional<std::string> post_revision{};
  std::optional<std::string> plan_marker{};
  bool empty() const { return !target_kind && !target_id && !pre_revision && !post_revision && !plan_marker; }
  friend bool operator==(const AgentToolReceiptPlan&, const AgentToolReceiptPlan&) = default;
};

// Who a receipt belongs to and what it was for.
struct AgentToolReceiptIdentity {
  core::Uuid idempotency_key;
  core::Uuid profile_id;
  core::Uuid thread_id;
  std::string tool_name;
  std::string input_digest;
};

struct AgentToolReceipt {
  core::Uuid idempotency_key;
  core::Uuid profile_id;
  core::Uuid thread_id;
  std::string tool_name;
  std::string input_digest;
  AgentToolReceiptState state = AgentToolReceiptState::Pending;
  AgentToolReceiptPlan plan;
  std::optional<std::string> result_json;
  std::optional<std::string> error_code;
  friend bool operator==(const AgentToolReceipt&, const AgentToolReceipt&) = default;
};

struct ReceiptClaimed {};
using AgentToolReceiptClaim = std::variant<ReceiptClaimed, AgentToolReceipt>;

// Connection-level operations; each runs its own "BEGIN IMMEDIATE" on the
// writer the caller holds.
DbResult<AgentToolReceiptClaim> claim_agent_tool_receipt(Connection& writer, const AgentToolReceiptIdentity& identity,
                                                         const AgentToolReceiptPlan& plan);
DbResult<bool> revise_agent_tool_receipt_plan(Connection& writer, const AgentToolReceiptIdentity& identity,
                                              const AgentToolReceiptPlan& plan);
DbResult<bool> settle_agent_tool_receipt_success(Connection& writer, const AgentToolReceiptIdentity& identity,
                                                 std::string_view result_json);
DbResult<bool> settle_agent_tool_receipt_failure(Connection& writer, const AgentToolReceiptIdentity& identity,
                                                 std::string_view error_code);
// The stored receipt of a key, decoded strictly (inside the caller's
// transaction).
DbResult<std::optional<AgentToolReceipt>> load_agent_tool_receipt(Connection& connection, const core::Uuid& key);
// Settles pending receipts created before `now - kStalePendingReceiptMs` as
// failed with "internal_error"; returns how many.
DbResult<std::uint64_t> sweep_stale_agent_tool_receipts(Connection& writer, std::int64_t now_unix_ms);
// The sweep as a start-up repair: "agent_tool.stale_receipts_settled"
// {settled} when it settled any, "agent_tool.stale_receipts_settle_failed"
// when it failed.
StartupRepair stale_agent_tool_receipts_repair();

// The same on the blocking pool.
boost::asio::awaitable<DbResult<AgentToolReceiptClaim>> claim_agent_tool_receipt(PersistenceService service,
                                                                                 AgentToolReceiptIdentity identity,
                                                                                 AgentToolReceiptPlan plan);
boost::asio::awaitable<DbResult<bool>> revise_agent_tool_receipt_plan(PersistenceService service,
                                                                      AgentToolReceiptIdentity identity,
                                                                      AgentToolReceiptPlan plan);
boost::asio::awaitable<DbResult<bool>> settle_agent_tool_receipt_success(PersistenceService service,
                                                                         AgentToolReceiptIdentity identity,
                                                                         std::string result_json);
boost::asio::awaitable<DbResult<bool>> settle_agent_tool_receipt_failure(PersistenceService service,
                                                                         AgentToolReceiptIdentity identity,
                                                                         std::string error_code);

}  // namespace vz::persistence
