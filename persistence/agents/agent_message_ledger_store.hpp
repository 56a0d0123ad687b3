#pragma once

// The stored side of Agent mail: the ledger snapshot in its one row of
// `agent_message_ledger`, the send receipts that make `agent_send`
// exactly-once, and the wake intent a send leaves for the wake loop. The
// snapshot is an opaque blob here; its format belongs to the mail ledger.
//
// Revisions: 0 stands for a ledger never saved. A save names the revision
// it loaded and, when that is still the stored one, writes revision + 1
// (the first save writes 1); otherwise it answers false and writes nothing.
//
// The send transaction, in one "BEGIN IMMEDIATE" transaction on the writer
// after its argument checks: the chat archive must not be a newer build's;
// both Agents must exist, the sender's thread must be its own, the
// messaging preference on and both profiles must allow messaging ("The
// Agent messaging capability is no longer authorized."); then the revision
// compare, the ledger upsert, the receipt (at most 1,024: when full, the
// oldest receipts whose message is no longer among the replay records of
// the new snapshot are pruned first) and the wake intent (at most 256).
// Either all of it is committed or nothing is. A save frees the pages of
// the snapshot it replaces without zeroing them, whatever the library's
// secure_delete default; the writer's setting is put back after.
//
// Every failure is an AppError; a refused call leaves the database as it
// was. The Database functions take their own connection and block (call
// them on the blocking pool, as the PersistenceService forms do).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

inline constexpr std::size_t kMaxAgentMessageSnapshotBytes = 1'048'576;
// The table's own lower bound: nothing shorter is a JSON object.
inline constexpr std::size_t kMinAgentMessageSnapshotBytes = 2;
inline constexpr std::int64_t kMaxAgentMessageSendReceipts = 1'024;
inline constexpr std::int64_t kMaxAgentMessageWakeIntents = 256;

struct AgentMessageLedgerRecord {
  std::uint64_t revision = 0;  // at least 1
  std::string snapshot;        // the bytes as stored

  friend bool operator==(const AgentMessageLedgerRecord&, const AgentMessageLedgerRecord&) = default;
};

enum class AgentMessageSendDisposition : std::uint8_t { WakeRequested, Queued };
// "wake_requested", "queued".
std::string_view name(AgentMessageSendDisposition disposition);

// What a send bound to its idempotency key (the key itself is not part of
// it: it is where the receipt is kept).
struct AgentMessageSendReceipt {
  core::Uuid sender_profile_id;
  core::Uuid sender_thread_id;
  core::Uuid recipient_profile_id;
  std::string input_digest;  // 64 lower-case hexadecimal characters
  core::Uuid delivery_key;
  core::Uuid message_id;
  AgentMessageSendDisposition disposition = AgentMessageSendDisposition::Queued;

  friend bool operator==(const AgentMessageSendReceipt&, const AgentMessageSendReceipt&) = default;
};

struct AgentMessageWakeIntent {
  core::Uuid message_id;
  core::Uuid recipient_profile_id;
};

// On a reader: the stored ledger, or none before the first save. A row
// with a revision below 1 or a snapshot outside 1..1,048,576 bytes is
// PersistedDataInvalid.
DbResult<std::optional<AgentMessageLedgerRecord>> load_agent_message_ledger(const Database& database);

// The stored ledger for an operation that saves it next, on a borrowed
// connection (the writer: its page cache holds the ledger it saved last,
// where a reader reads every page again after any other connection's
// commit). When the stored snapshot is byte for byte `known` (compared in
// place, nothing copied), `known` is answered true and the record's
// snapshot left empty; otherwise it holds the stored bytes. The same
// refusals as load_agent_message_ledger.
struct AgentMessageLedgerRead {
  std::optional<AgentMessageLedgerRecord> record;  // none before the first save
  bool known = false;
};
DbResult<AgentMessageLedgerRead> load_agent_message_ledger_for_change(Connection& connection, std::string_view known);

// The send transaction. `replay_message_ids` are the message ids of the
// new snapshot's replay records: the receipts of those messages are never
// pruned. True when committed, false when the stored revision differs.
DbResult<bool> replace_agent_message_ledger_if_revision(const Database& database, std::uint64_t expected_revision,
                                                        std::string_view snapshot, const core::Uuid& idempotency_key,
                                                        const AgentMessageSendReceipt& receipt,
                                                        const std::optional<AgentMessageWakeIntent>& wake_intent,
                                                        std::span<const core::Uuid> replay_message_ids);

// Saves a ledger whose messages were only marked read: writes the ledger
// and nothing else, checks no permission.
DbResult<bool> replace_agent_message_read_ledger_if_revision(const Database& database, std::uint64_t expected_revision,
                                                             std::string_view snapshot);

// Sets a stored snapshot that failed validation aside: in one "BEGIN
// IMMEDIATE" transaction, when the stored revision is still
// `expected_revision`, copies it into `quarantined_documents` (key
// "agent-message-ledger", reason "invalid_agent_message_ledger") and
// replaces it with `empty_snapshot` at the next revision. False when the
// ledger moved meanwhile (nothing written).
DbResult<bool> quarantine_agent_message_ledger(const Database& database, std::uint64_t expected_revision,
                                               std::string_view damaged_snapshot, std::string_view empty_snapshot);

// On a reader: the receipt kept under the key, or none. A nil key is "The
// Agent message idempotency key is invalid."; a row that breaks the
// receipt's rules is PersistedDataInvalid.
DbResult<std::optional<AgentMessageSendReceipt>> load_agent_message_send_receipt(const Database& database,
                                                                                 const core::Uuid& idempotency_key);

// --- The async forms, each one body on the blocking pool ---------------------

boost::asio::awaitable<DbResult<std::optional<AgentMessageLedgerRecord>>> load_agent_message_ledger(
    PersistenceService service);
boost::asio::awaitable<DbResult<bool>> replace_agent_message_ledger_if_revision(
    PersistenceService service, std::uint64_t expected_revision, std::string snapshot, core::Uuid idempotency_key,
    AgentMessageSendReceipt receipt, std::optional<AgentMessageWakeIntent> wake_intent,
    std::vector<core::Uuid> replay_message_ids);
boost::asio::awaitable<DbResult<bool>> replace_agent_message_read_ledger_if_revision(PersistenceService service,
                                                                                     std::uint64_t expected_revision,
                                                                                     std::string snapshot);
boost::asio::awaitable<DbResult<std::optional<AgentMessageSendReceipt>>> load_agent_message_send_receipt(
    PersistenceService service, core::Uuid idempotency_key);
boost::asio::awaitable<DbResult<bool>> quarantine_agent_message_ledger(PersistenceService service,
                                                                       std::uint64_t expected_revision,
                                                                       std::string damaged_snapshot,
                                                                       std::string empty_snapshot);

}  // namespace vz::persistence
