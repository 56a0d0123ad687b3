#pragma once

// The receipts that make each state of an Agent's conversation reflected on
// at most once. A receipt is keyed by the Agent, the chat thread and the
// transcript revision (the chat store's revision of the thread). The worker
// claims it before a reflection pass, inside one "BEGIN IMMEDIATE"
// transaction that also checks the stored Agent and thread are still what
// the worker prepared the pass from, and settles it when the pass ends.
//
// The table holds at most 4,096 rows; a claim first deletes the oldest
// settled rows down to 4,095 and never deletes pending ones. A settlement
// is stamped no earlier than the receipt's creation, so a clock that stepped
// back cannot leave it pending; a pending receipt a crashed process left
// behind for more than a day is settled cancelled when the database opens.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_profile.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::int64_t kAgentReflectionReceiptCap = 4'096;
inline constexpr std::int64_t kStalePendingReflectionMs = 24LL * 60 * 60 * 1000;

inline constexpr std::string_view kReflectionIdentityInvalid = "The Agent reflection receipt identity is invalid.";
inline constexpr std::string_view kReflectionClaimInvalid = "The Agent reflection claim is invalid.";
inline constexpr std::string_view kReflectionThreadGone = "The Agent reflection thread no longer exists.";
inline constexpr std::string_view kReflectionAuthorityChanged = "The Agent reflection authority changed.";
inline constexpr std::string_view kReflectionLedgerFull = "The Agent reflection receipt ledger is full.";
inline constexpr std::string_view kReflectionPendingSettle = "A pending reflection receipt cannot settle.";
inline constexpr std::string_view kReflectionSettlementInvalid = "The Agent reflection settlement is invalid.";

enum class AgentReflectionReceiptState : std::uint8_t { Pending, Succeeded, Blocked, Failed, Cancelled, Stale };
std::string_view reflection_receipt_state_name(AgentReflectionReceiptState state);
// The error code each final state is stored with (none for pending and succeeded).
std::optional<std::string_view> reflection_receipt_error_code(AgentReflectionReceiptState state);

struct AgentReflectionClaimSnapshot {
  domain::AgentProfile profile;
  domain::ChatThread thread;
  std::int64_t created_at_unix_ms = 0;
};

struct AgentReflectionSettlement {
  AgentReflectionReceiptState state = AgentReflectionReceiptState::Succeeded;
  std::optional<std::string> error_code;
  std::int64_t settled_at_unix_ms = 0;
};

// Nothing: claimed now, run the pass. A state: a receipt already exists and
// nothing changed.
DbResult<std::optional<AgentReflectionReceiptState>> claim_agent_reflection_receipt(
    Connection& writer, const core::Uuid& profile_id, const core::Uuid& thread_id, std::string_view revision,
    const AgentReflectionClaimSnapshot& snapshot);
// True when the pending receipt was settled now with this state, or had
// been settled with it before.
DbResult<bool> settle_agent_reflection_receipt(Connection& writer, const core::Uuid& profile_id,
                                               const core::Uuid& thread_id, std::string_view revision,
                                               const AgentReflectionSettlement& settlement);
// The stored state, decoded strictly, inside the caller's transaction.
DbResult<std::optional<AgentReflectionReceiptState>> load_agent_reflection_receipt(Connection& connection,
                                                                                  const core::Uuid& profile_id,
                                                                                  const core::Uuid& thread_id,
                                                                                  std::string_view revision);
DbResult<void> prune_agent_reflection_receipts(Connection& writer);
// Settles cancelled the pending receipts created before now less a day;
// returns how many.
DbResult<std::uint64_t> sweep_stale_agent_reflection_receipts(Connection& writer, std::int64_t now_unix_ms);
// The sweep as a start-up repair: "agent_reflection.stale_receipts_settled"
// {settled} when it settled any,
// "agent_reflection.stale_receipts_settle_failed" when it failed.
StartupRepair stale_agent_reflection_receipts_repair();

// The same on the blocking pool.
boost::asio::awaitable<DbResult<std::optional<AgentReflectionReceiptState>>> claim_agent_reflection_receipt(
    PersistenceService service, core::Uuid profile_id, core::Uuid thread_id, std::string revision,
    AgentReflectionClaimSnapshot snapshot);
boost::asio::awaitable<DbResult<bool>> settle_agent_reflection_receipt(PersistenceService service,
                                                                      core::Uuid profile_id, core::Uuid thread_id,
                                                                      std::string revision,
                                                                      AgentReflectionSettlement settlement);

}  // namespace vz::persistence
