#pragma once

// The durable authority of mail wakes. A wake intent (written by the send
// transaction, agent_message_ledger_store.hpp) asks for a wake of one
// recipient for one message; a wake run binds one recipient to one fresh
// chat and to 1 to 5 ordered messages, under a lease of 120 s taken at the
// claim (hand-off and start do not renew it).
//
// States and transitions (nothing else moves a run):
//   (none)   -> claimed    claim: no active run, messaging on, the recipient
//                          allows it, every message still has its intent
//   claimed  -> launching  mark launching by the same owner and identities
//   claimed  -> (deleted)  release by the owner; the sweep of expired
//                          claims; a new claim for the recipient once the
//                          lease has passed
//   launching-> started    mark started; the messages' intents are deleted
//   launching-> ambiguous  quarantine once the lease has passed; the
//                          messages' intents are deleted (no second wake)
//   started or ambiguous -> (deleted)  complete
//   any      -> (deleted)  the recipient Agent is deleted
// A recipient has at most one active (claimed, launching, started) run;
// the database's unique index backs that up.
//
// Every operation first checks the wake authority it is given (claim id,
// recipient, thread non-nil; 1 to 5 distinct non-nil message ids) and
// refuses with "The Agent message wake authority is invalid.". Writes go
// through the writer, multi-step ones in one "BEGIN IMMEDIATE" transaction
// rolled back on any failure; times come from the connection's clock
// unless the caller passes one. The Database functions block (call them on
// the blocking pool, as the PersistenceService forms do).

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::int64_t kAgentMessageWakeLeaseMs = 120'000;
inline constexpr std::size_t kMaxAgentMessageWakeMessages = 5;
inline constexpr std::size_t kMaxAgentMessageWakeListing = 256;

enum class AgentMessageWakeRunState : std::uint8_t { Claimed, Launching, Started, Ambiguous };
// "claimed", "launching", "started", "ambiguous".
std::string_view name(AgentMessageWakeRunState state);

struct AgentMessageWakeRun {
  core::Uuid claim_id;
  core::Uuid owner_instance_id;
  core::Uuid recipient_profile_id;
  core::Uuid thread_id;
  AgentMessageWakeRunState state = AgentMessageWakeRunState::Claimed;
  std::vector<core::Uuid> message_ids;  // in ordinal order

  friend bool operator==(const AgentMessageWakeRun&, const AgentMessageWakeRun&) = default;
};

// The identities every run operation names.
struct AgentMessageWakeAuthority {
  core::Uuid claim_id;
  core::Uuid owner_instance_id;
  core::Uuid recipient_profile_id;
  core::Uuid thread_id;
  std::vector<core::Uuid> message_ids;
};

// Claim id, recipient and thread non-nil; 1 to 5 distinct non-nil ids.
DbResult<void> validate_agent_message_wake_run_identity(const core::Uuid& claim_id, const core::Uuid& recipient,
                                                        const core::Uuid& thread_id,
                                                        const std::vector<core::Uuid>& message_ids);

// The run of `claim_id` on `connection`, or none.
DbResult<std::optional<AgentMessageWakeRun>> load_agent_message_wake_run_by_claim(Connection& connection,
                                                                                  const core::Uuid& claim_id);
// The recipient's active run, or none.
DbResult<std::optional<AgentMessageWakeRun>> load_agent_message_wake_run_for_recipient(Connection& connection,
                                                                                       const core::Uuid& recipient);

// On a reader: whether any intent or any run exists.
DbResult<bool> agent_message_wake_work_pending(const Database& database);
// On a reader: up to 256 recipients with intents and no active run,
// oldest intent first.
DbResult<std::vector<core::Uuid>> agent_message_wake_recipients(const Database& database);
// On the writer: the recipient's oldest 5 intents' message ids.
DbResult<std::vector<core::Uuid>> agent_message_wake_intent_ids(const Database& database, const core::Uuid& recipient);

// The new run, the recipient's run that is already active (whoever owns
// it), or none when messaging is off, the recipient does not allow it or a
// message lost its intent.
DbResult<std::optional<AgentMessageWakeRun>> claim_agent_message_wake_run(const Database& database,
                                                                          const AgentMessageWakeAuthority& authority);
DbResult<bool> mark_agent_message_wake_run_launching(const Database& database,
                                                     const AgentMessageWakeAuthority& authority);
DbResult<bool> mark_agent_message_wake_run_started(const Database& database,
                                                   const AgentMessageWakeAuthority& authority);
// Deletes the owner's claimed run; the owner id of `authority` is compared,
// its message ids are not looked at.
DbResult<bool> release_agent_message_wake_run(const Database& database, const AgentMessageWakeAuthority& authority);
// True when the run is gone afterwards; the owner is not compared.
DbResult<bool> complete_agent_message_wake_run(const Database& database, const AgentMessageWakeAuthority& authority);
DbResult<bool> retire_agent_message_wake_intent(const Database& database, const core::Uuid& recipient,
                                                const core::Uuid& message_id);
// Deletes the claimed runs whose lease ended at or before `now_unix_ms`.
DbResult<std::uint64_t> release_expired_agent_message_wake_runs(const Database& database, std::int64_t now_unix_ms);
// Sets expired hand-offs aside as ambiguous; answers every ambiguous run
// (up to 256), those of earlier calls too.
DbResult<std::vector<AgentMessageWakeRun>> quarantine_expired_agent_message_wake_handoffs(const Database& database,
                                                                                          std::int64_t now_unix_ms);
// On a reader: every started run, oldest first.
DbResult<std::vector<AgentMessageWakeRun>> list_started_agent_message_wake_runs(const Database& database);

// --- The async forms, each one body on the blocking pool ---------------------

boost::asio::awaitable<DbResult<bool>> agent_message_wake_work_pending(PersistenceService service);
boost::asio::awaitable<DbResult<std::vector<core::Uuid>>> agent_message_wake_recipients(PersistenceService service);
boost::asio::awaitable<DbResult<std::vector<core::Uuid>>> agent_message_wake_intent_ids(PersistenceService service,
                                                                                        core::Uuid recipient);
boost::asio::awaitable<DbResult<std::optional<AgentMessageWakeRun>>> claim_agent_message_wake_run(
    PersistenceService service, AgentMessageWakeAuthority authority);
boost::asio::awaitable<DbResult<bool>> mark_agent_message_wake_run_launching(PersistenceService service,
                                                                             AgentMessageWakeAuthority authority);
boost::asio::awaitable<DbResult<bool>> mark_agent_message_wake_run_started(PersistenceService service,
                                                                           AgentMessageWakeAuthority authority);
boost::asio::awaitable<DbResult<bool>> release_agent_message_wake_run(PersistenceService service,
                                                                      AgentMessageWakeAuthority authority);
boost::asio::awaitable<DbResult<bool>> complete_agent_message_wake_run(PersistenceService service,
                                                                       AgentMessageWakeAuthority authority);
boost::asio::awaitable<DbResult<bool>> retire_agent_message_wake_intent(PersistenceService service,
                                                                        core::Uuid recipient, core::Uuid message_id);
boost::asio::awaitable<DbResult<std::uint64_t>> release_expired_agent_message_wake_runs(PersistenceService service,
                                                                                        std::int64_t now_unix_ms);
boost::asio::awaitable<DbResult<std::vector<AgentMessageWakeRun>>> quarantine_expired_agent_message_wake_handoffs(
    PersistenceService service, std::int64_t now_unix_ms);
boost::asio::awaitable<DbResult<std::vector<AgentMessageWakeRun>>> list_started_agent_message_wake_runs(
    PersistenceService service);

}  // namespace vz::persistence
