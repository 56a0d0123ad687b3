/*
 * Stores the Agent message ledger as a single row holding a revision and a snapshot, with the send
 * receipts and wake intents that belong to it. Writers pass the revision they last saw; a save
 * goes through only if the row still has it, and then stores the next one. A send writes ledger,
 * receipt and optional wake intent in one transaction, so either all of them are kept or none.
 * Arguments are checked before the writer lock is taken, and permissions are checked inside the
 * transaction. A false answer means that the revision moved on and the caller must load again.
 */
#include "persistence/agents/agent_message_ledger_store.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "domain/agent/agent_profile.hpp"
#include "libs/core/log.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_messaging_preference.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_tables.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/row_helpers.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

// Revisions are unsigned in the program but signed 64-bit in SQLite. An expected revision must lie
// below this limit, so that adding 1 still fits the column.
constexpr std::uint64_t kLedgerRevisionLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

constexpr std::string_view kLedgerStoredRevision = "SELECT revision FROM agent_message_ledger WHERE singleton = 1";
constexpr std::string_view kUpsertLedger =
    "INSERT INTO agent_message_ledger (singleton, revision, snapshot, updated_at_unix_ms) VALUES (1, ?1, ?2, ?3) "
    "ON CONFLICT (singleton) DO UPDATE SET revision = excluded.revision, snapshot = excluded.snapshot, "
    "updated_at_unix_ms = excluded.updated_at_unix_ms";
constexpr std::string_view kInsertReceipt =
    "INSERT INTO agent_message_send_receipts (idempotency_key, sender_profile_id, sender_thread_id, "
    "recipient_profile_id, input_digest, delivery_key, message_id, disposition, created_at_unix_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kInsertIntent =
    "INSERT INTO agent_message_wake_intents (message_id, recipient_profile_id, created_at_unix_ms) "
    "VALUES (?1, ?2, ?3)";
// The key as second sort column makes the order total, so receipts written in the same millisecond
// are always evicted in the same order.
constexpr std::string_view kReceiptsOldestFirst =
    "SELECT idempotency_key, message_id FROM agent_message_send_receipts "
    "ORDER BY created_at_unix_ms, idempotency_key";
// The same order, its first rows only: the key breaks every tie, so these
// are the first rows of the whole listing.
constexpr std::string_view kOldestReceipts =
    "SELECT idempotency_key, message_id FROM agent_message_send_receipts "
    "ORDER BY created_at_unix_ms, idempotency_key LIMIT 16";

bool snapshot_length_allowed(std::string_view snapshot) {
  return snapshot.size() >= kMinAgentMessageSnapshotBytes && snapshot.size() <= kMaxAgentMessageSnapshotBytes;
}

// Refuses a receipt with any nil id, one whose sender is its own recipient, one whose message id
// equals its delivery key, and a digest that is not exactly 64 lower-case hex digits.
bool receipt_is_valid(const core::Uuid& key, const AgentMessageSendReceipt& receipt) {
  const core::Uuid* ids[] = {&key,
                             &receipt.sender_profile_id,
                             &receipt.sender_thread_id,
                             &receipt.recipient_profile_id,
                             &receipt.delivery_key,
                             &receipt.message_id};
  if (std::any_of(std::begin(ids), std::end(ids), [](const core::Uuid* id) { return id->is_nil(); })) return false;
  return receipt.recipient_profile_id != receipt.sender_profile_id && receipt.message_id != receipt.delivery_key &&
         core::is_lower_hex(receipt.input_digest, 64);
}

// No row is revision 0.
DbResult<std::uint64_t> stored_ledger_revision(Connection& writer) {
  Statement query = VZ_TRY(writer.prepare(kLedgerStoredRevision));
  // With no row, a caller that expects 0 creates the ledger, and its first save stores revision 1.
  if (!VZ_TRY(query.step())) return std::uint64_t{0};
  const std::int64_t revision = VZ_TRY(query.column_int64(0));
  if (revision < 0) return std::unexpected(AppError::persisted_data_invalid());
  return static_cast<std::uint64_t>(revision);
}

// Every save rewrites the whole snapshot: SQLite frees the old row's
// overflow pages and writes the new snapshot into others. Where the library
// zeroes freed pages (secure_delete ON, as some builds have it by default)
// that writes the old chain once more, zeroed, and doubles what each save
// puts into the write-ahead log and the checkpoints after it. The earlier
// snapshots stay in that log until it wraps either way, so a save frees
// the chain without zeroing it (FAST, which still clears deleted rows
// inside their pages); the connection's own setting comes back after.
class LedgerSaveSettings {
 public:
  explicit LedgerSaveSettings(Connection& writer) : writer_(writer) {
    auto setting = writer.prepare("PRAGMA secure_delete");
    if (!setting) return;
    auto current = setting->single_int64();
    // SQLite reports 0 for off, 1 for on and 2 for FAST. Only 1 is changed, so off and FAST stay
    // as they are. A failed read also leaves the setting alone, and the save goes ahead as usual.
    if (!current || *current != 1) return;
    changed_ = writer.execute("PRAGMA secure_delete = FAST").has_value();
  }
  // A destructor cannot return the failure, so it is logged; the connection then stays on FAST.
  ~LedgerSaveSettings() {
    if (changed_ && !writer_.execute("PRAGMA secure_delete = ON")) {
      core::log_warn("agent_message.secure_delete_reset_failed");
    }
  }
  LedgerSaveSettings(const LedgerSaveSettings&) = delete;
  LedgerSaveSettings& operator=(const LedgerSaveSettings&) = delete;

 private:
  Connection& writer_;
  bool changed_ = false;
};

// The snapshot is bound in place: a copy of it by SQLite would be a
// buffer as large as the snapshot, fresh for every save.
DbResult<void> upsert_ledger(Connection& writer, std::uint64_t revision, std::string_view snapshot) {
  Statement upsert = VZ_TRY(writer.prepare(kUpsertLedger));
  // `snapshot` must stay alive and unchanged until run() returns, because the statement points
  // into the caller's bytes.
  VZ_TRY(upsert.bind_all(static_cast<std::int64_t>(revision), BlobInPlace{snapshot}, now_unix_ms(writer)));
  return upsert.run();
}

// The row's id: `singleton` is its INTEGER PRIMARY KEY, always 1.
constexpr std::int64_t kLedgerRowid = 1;

// Whether the blob's bytes are exactly `known`, compared a piece at a time
// so that no copy of the whole is made.
DbResult<bool> blob_is(const BlobHandle& blob, std::string_view known) {
  // Different sizes settle the answer before any byte is read.
  if (blob.size() != known.size()) return false;
  std::array<char, 32'768> piece;
  for (std::size_t at = 0; at < known.size(); at += piece.size()) {
    // The last piece may be short: 70,000 bytes are compared as 32,768, 32,768 and 4,464. The
    // first piece that differs ends the reading.
    const std::size_t length = std::min(piece.size(), known.size() - at);
    VZ_TRY(blob.read(at, std::span(piece.data(), length)));
    if (std::memcmp(piece.data(), known.data() + at, length) != 0) return false;
  }
  return true;
}

DbResult<std::int64_t> mail_row_count(Connection& connection, std::string_view sql) {
  Statement query = VZ_TRY(connection.prepare(sql));
  return query.single_int64();
}

// The sender's thread counts only when it is live and its column names the
// sender (the store keeps the column equal to the payload's owner).
DbResult<bool> thread_owned_by(Connection& connection, const core::Uuid& thread_id, const core::Uuid& agent_id) {
  Statement query =
      VZ_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM chat_threads WHERE id = ?1 AND profile_id = ?2)"));
  VZ_TRY(query.bind_all(thread_id, agent_id));
  return query.single_bool();
}

// Must run inside the sending transaction: the write lock then keeps the permissions, the thread's
// owner and both profiles as checked until the commit. A missing or unreadable Agent gives its own
// error; the four conditions at the end share one.
DbResult<void> require_send_authority(Connection& writer, const AgentMessageSendReceipt& receipt) {
  if (VZ_TRY(chat_archive_schema_version(writer)) > 1) return std::unexpected(AppError::unsupported_schema());
  const domain::AgentProfile sender = VZ_TRY(load_required_agent_profile(writer, receipt.sender_profile_id));
  const domain::AgentProfile recipient = VZ_TRY(load_required_agent_profile(writer, receipt.recipient_profile_id));
  const bool own_thread = VZ_TRY(thread_owned_by(writer, receipt.sender_thread_id, receipt.sender_profile_id));
  const bool enabled = VZ_TRY(agent_messaging_preferences::enabled(writer));
  // Messaging needs the general preference, a live thread of the sender, and the permission of
  // both Agents. A recipient that has turned messaging off blocks the send just as the sender
  // would.
  if (!enabled || !own_thread || !sender.allow_agent_messaging || !recipient.allow_agent_messaging) {
    return std::unexpected(AppError::invalid_request("The Agent messaging capability is no longer authorized."));
  }
  return {};
}

// A message id's bytes as two words: sorted and searched with two integer
// compares, where its 36 characters of text need memcmp, about ten
// thousand times a send. Only equality is asked of the order.
struct IdKey {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  friend auto operator<=>(const IdKey&, const IdKey&) = default;
};

// The 16 bytes are copied, not cast, which avoids any demand on their alignment. The words take
// the machine's byte order, so sorted keys need not follow the order of the id text.
IdKey id_key(const core::Uuid::ByteArray& bytes) {
  IdKey key;
  std::memcpy(&key.first, bytes.data(), sizeof key.first);
  std::memcpy(&key.second, bytes.data() + sizeof key.first, sizeof key.second);
  return key;
}

std::vector<IdKey> sorted_keys(std::span<const core::Uuid> ids) {
  std::vector<IdKey> keys;
  keys.reserve(ids.size());
  for (const core::Uuid& id : ids) keys.push_back(id_key(id.bytes()));
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The key of an id as the receipts store it (lower-case hyphenated text);
// none for any other text, which no id's stored text equals.
std::optional<IdKey> stored_id_key(std::string_view text) {
  // Only the canonical spelling is accepted. An upper-case form of a known id therefore gives no
  // key, just as it would fail an exact text comparison.
  const std::optional<core::Uuid> id = core::Uuid::parse_canonical(text);
  if (!id) return std::nullopt;
  return id_key(id->bytes());
}

// `sorted` must come from sorted_keys, since the binary search relies on its order. Text that is
// no canonical id counts as not held, which makes its receipt one that may be evicted.
bool holds(const std::vector<IdKey>& sorted, std::string_view text) {
  const std::optional<IdKey> key = stored_id_key(text);
  return key && std::binary_search(sorted.begin(), sorted.end(), *key);
}

// The keys of the oldest `wanted` receipts whose message is not among
// `replayable`, oldest first; fewer when there are not that many.
DbResult<std::vector<std::string>> departed_receipts(Connection& writer, std::string_view sql,
                                                     const std::vector<IdKey>& replayable, std::size_t wanted) {
  std::vector<std::string> departed;
  Statement query = VZ_TRY(writer.prepare(sql));
  // The size is tested first, so no further row is read once enough keys are found.
  while (departed.size() < wanted && VZ_TRY(query.step())) {
    if (!holds(replayable, VZ_TRY(query.column_text(1)))) departed.push_back(VZ_TRY(query.column_text(0)));
  }
  return departed;
}

// Deletes the oldest receipts whose message left the ledger's replay
// records until one more fits. Receipts of replayable messages stay, so a
// retried call still finds its answer.
DbResult<void> make_receipt_room(Connection& writer, std::span<const core::Uuid> replay_message_ids) {
  std::int64_t count = VZ_TRY(mail_row_count(writer, "SELECT count(*) FROM agent_message_send_receipts"));
  // Below the limit nothing is deleted, and the replay ids are not even sorted.
  if (count < kMaxAgentMessageSendReceipts) return {};
  const std::vector<IdKey> replayable = sorted_keys(replay_message_ids);
  // Enough to end one below the limit. At exactly the limit this is 1; at two above it, it is 3,
  // which leaves limit - 1 rows and room for the new one.
  const auto wanted = static_cast<std::size_t>(count - kMaxAgentMessageSendReceipts + 1);
  // The oldest receipts have mostly left the replay records already, so
  // the first few usually do; the whole listing only when they do not.
  std::vector<std::string> departed = VZ_TRY(departed_receipts(writer, kOldestReceipts, replayable, wanted));
  // The short listing looks at 16 rows at most. If it falls short, its result is dropped and the
  // search starts again from the oldest receipt, so no key is collected twice.
  if (departed.size() < wanted) departed = VZ_TRY(departed_receipts(writer, kReceiptsOldestFirst, replayable, wanted));
  // The keys were gathered beforehand, so no listing is being stepped while its table loses rows.
  for (const std::string& key : departed) {
    Statement remove = VZ_TRY(writer.prepare("DELETE FROM agent_message_send_receipts WHERE idempotency_key = ?1"));
    VZ_TRY(remove.bind_all(key));
    VZ_TRY(remove.run());
  }
  count -= static_cast<std::int64_t>(departed.size());
  // Reached when too many of the receipts are still replayable. The error ends the send, and the
  // deletions above are rolled back with it.
  if (count >= kMaxAgentMessageSendReceipts) {
    return std::unexpected(AppError::invalid_request("The Agent message receipt ledger is full."));
  }
  return {};
}

// A plain insert without a conflict clause: a row the table rejects is an error that undoes the
// whole send, and an existing receipt is never overwritten.
DbResult<void> insert_receipt(Connection& writer, const core::Uuid& key, const AgentMessageSendReceipt& receipt) {
  Statement insert = VZ_TRY(writer.prepare(kInsertReceipt));
  VZ_TRY(insert.bind_all(key, receipt.sender_profile_id, receipt.sender_thread_id, receipt.recipient_profile_id,
                         receipt.input_digest, receipt.delivery_key, receipt.message_id, name(receipt.disposition),
                         now_unix_ms(writer)));
  return insert.run();
}

DbResult<void> insert_wake_intent(Connection& writer, const AgentMessageWakeIntent& intent) {
  // The intent carries a recipient id of its own, so that Agent is looked up here, separately from
  // the receipt's two profiles.
  if (!VZ_TRY(agent_exists(writer, intent.recipient_profile_id))) {
    return std::unexpected(AppError::invalid_request("The Agent message recipient is unavailable."));
  }
  // A full wake queue refuses the send. Unlike receipts, no older intent is deleted to make room.
  if (VZ_TRY(mail_row_count(writer, "SELECT count(*) FROM agent_message_wake_intents")) >=
      kMaxAgentMessageWakeIntents) {
    return std::unexpected(AppError::invalid_request("The Agent message wake queue is full."));
  }
  Statement insert = VZ_TRY(writer.prepare(kInsertIntent));
  VZ_TRY(insert.bind_all(intent.message_id, intent.recipient_profile_id, now_unix_ms(writer)));
  return insert.run();
}

// Needs no database, so a malformed request is turned away before it can hold up other writers.
DbResult<void> check_send_arguments(std::uint64_t expected_revision, std::string_view snapshot, const core::Uuid& key,
                                    const AgentMessageSendReceipt& receipt,
                                    const std::optional<AgentMessageWakeIntent>& intent) {
  if (!snapshot_length_allowed(snapshot)) {
    return std::unexpected(AppError::invalid_request("The Agent message ledger snapshot is invalid."));
  }
  if (!receipt_is_valid(key, receipt)) {
    return std::unexpected(AppError::invalid_request("The Agent message send receipt is invalid."));
  }
  if (intent && (intent->message_id.is_nil() || intent->recipient_profile_id.is_nil() ||
                 intent->message_id == intent->recipient_profile_id)) {
    return std::unexpected(AppError::invalid_request("The Agent message wake intent is invalid."));
  }
  // The largest revision accepted is the limit minus 1, whose successor is the limit itself and
  // still fits.
  if (expected_revision >= kLedgerRevisionLimit) {
    return std::unexpected(AppError::invalid_request("The Agent message ledger revision is invalid."));
  }
  return {};
}

// The send path never stores a nil id, so a nil one read back is treated as damaged data, not as
// an absent value.
DbResult<core::Uuid> stored_mail_id(const Statement& row, int column) {
  const core::Uuid id = VZ_TRY(parse_uuid(VZ_TRY(row.column_text(column))));
  if (id.is_nil()) return std::unexpected(AppError::persisted_data_invalid());
  return id;
}

}  // namespace

// These texts are what the receipt table stores. load_agent_message_send_receipt accepts exactly
// these two, so a changed spelling would make existing receipts unreadable.
std::string_view name(AgentMessageSendDisposition disposition) {
  return disposition == AgentMessageSendDisposition::WakeRequested ? "wake_requested" : "queued";
}

DbResult<std::optional<AgentMessageLedgerRecord>> load_agent_message_ledger(const Database& database) {
  auto reader = VZ_TRY(database.read_lock());
  Statement query = VZ_TRY(reader->prepare("SELECT revision, snapshot FROM agent_message_ledger WHERE singleton = 1"));
  if (!VZ_TRY(query.step())) return std::nullopt;
  const std::int64_t revision = VZ_TRY(query.column_int64(0));
  std::string snapshot = VZ_TRY(query.column_bytes_as_text(1));
  // Saves store revisions from 1 upwards, so a row with 0 or less is damaged. A missing row has
  // already been answered as none.
  if (revision <= 0 || snapshot.empty() || snapshot.size() > kMaxAgentMessageSnapshotBytes) {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  return AgentMessageLedgerRecord{static_cast<std::uint64_t>(revision), std::move(snapshot)};
}

// Lets a caller that still holds the snapshot avoid a second copy. If the stored bytes equal
// `known`, the answer carries the revision with an empty snapshot and `known` set; otherwise it
// carries the stored bytes. Without a row, the record is none.
DbResult<AgentMessageLedgerRead> load_agent_message_ledger_for_change(Connection& connection, std::string_view known) {
  // One read transaction: the revision and the bytes of the same row.
  Transaction read = VZ_TRY(Transaction::begin(connection, TransactionKind::Deferred));
  AgentMessageLedgerRead answer;
  {
    // This block ends the statement before the commit; SQLite keeps a read snapshot open for as
    // long as a reading statement is unfinished.
    Statement query = VZ_TRY(connection.prepare(kLedgerStoredRevision));
    if (!VZ_TRY(query.step())) {
      VZ_TRY(read.commit());
      return answer;
    }
    const std::int64_t revision = VZ_TRY(query.column_int64(0));
    if (revision <= 0) return std::unexpected(AppError::persisted_data_invalid());
    answer.record = AgentMessageLedgerRecord{static_cast<std::uint64_t>(revision), {}};
  }
  {
    const BlobHandle stored = VZ_TRY(connection.open_blob("agent_message_ledger", "snapshot", kLedgerRowid));
    // The size comes from the open handle, so an oversized snapshot is refused before memory is
    // set aside for it.
    if (stored.size() == 0 || stored.size() > kMaxAgentMessageSnapshotBytes) {
      return std::unexpected(AppError::persisted_data_invalid());
    }
    // An empty `known` means that the caller holds nothing, so the comparison is skipped and the
    // bytes are read.
    answer.known = !known.empty() && VZ_TRY(blob_is(stored, known));
    if (!answer.known) {
      answer.record->snapshot.resize(stored.size());
      VZ_TRY(stored.read(0, std::span(answer.record->snapshot.data(), answer.record->snapshot.size())));
    }
  }
  VZ_TRY(read.commit());
  return answer;
}

// The full send. An error at any step after the transaction has begun undoes the earlier ones, so
// a new ledger never stands without its receipt. `replay_message_ids` names the messages whose
// receipts must survive an eviction.
DbResult<bool> replace_agent_message_ledger_if_revision(const Database& database, std::uint64_t expected_revision,
                                                        std::string_view snapshot, const core::Uuid& idempotency_key,
                                                        const AgentMessageSendReceipt& receipt,
                                                        const std::optional<AgentMessageWakeIntent>& wake_intent,
                                                        std::span<const core::Uuid> replay_message_ids) {
  VZ_TRY(check_send_arguments(expected_revision, snapshot, idempotency_key, receipt, wake_intent));
  auto writer = VZ_TRY(database.lock());
  // Declared between lock and transaction on purpose. Destruction runs in reverse, so the setting
  // comes back after the transaction has ended and while the writer is still locked.
  const LedgerSaveSettings settings(*writer);
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  // Comes before the revision check, so a sender that lost its permission gets that error even
  // when its revision is out of date too.
  VZ_TRY(require_send_authority(*writer, receipt));
  if (VZ_TRY(stored_ledger_revision(*writer)) != expected_revision) {
    // Nothing has been written at this point; the commit merely closes the transaction.
    VZ_TRY(transaction.commit());
    return false;
  }
  VZ_TRY(upsert_ledger(*writer, expected_revision + 1, snapshot));
  // Room must be made before the insert, or the table would pass its limit by one.
  VZ_TRY(make_receipt_room(*writer, replay_message_ids));
  VZ_TRY(insert_receipt(*writer, idempotency_key, receipt));
  if (wake_intent) VZ_TRY(insert_wake_intent(*writer, *wake_intent));
  VZ_TRY(transaction.commit());
  return true;
}

// Saves a snapshot that sends nothing: the same revision check and increment, but no receipt, no
// wake intent and no check of messaging permissions.
DbResult<bool> replace_agent_message_read_ledger_if_revision(const Database& database, std::uint64_t expected_revision,
                                                             std::string_view snapshot) {
  if (!snapshot_length_allowed(snapshot)) {
    return std::unexpected(AppError::invalid_request("The Agent message ledger snapshot is invalid."));
  }
  if (expected_revision >= kLedgerRevisionLimit) {
    return std::unexpected(AppError::invalid_request("The Agent message ledger revision is invalid."));
  }
  auto writer = VZ_TRY(database.lock());
  const LedgerSaveSettings settings(*writer);
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  if (VZ_TRY(stored_ledger_revision(*writer)) != expected_revision) {
    VZ_TRY(transaction.commit());
    return false;
  }
  VZ_TRY(upsert_ledger(*writer, expected_revision + 1, snapshot));
  VZ_TRY(transaction.commit());
  return true;
}

// Replaces a snapshot that the caller found damaged by an empty one and keeps the damaged text in
// `quarantined_documents`. Copy and replacement share a transaction, so the old text is not lost
// if the second step fails. The revision goes up by one, which makes saves based on the damaged
// version answer false.
DbResult<bool> quarantine_agent_message_ledger(const Database& database, std::uint64_t expected_revision,
                                               std::string_view damaged_snapshot, std::string_view empty_snapshot) {
  if (!snapshot_length_allowed(empty_snapshot)) {
    return std::unexpected(AppError::invalid_request("The Agent message ledger snapshot is invalid."));
  }
  // Revision 0 stands for no row, so there would be nothing to set aside.
  if (expected_revision == 0 || expected_revision >= kLedgerRevisionLimit) {
    return std::unexpected(AppError::invalid_request("The Agent message ledger revision is invalid."));
  }
  auto writer = VZ_TRY(database.lock());
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  if (VZ_TRY(stored_ledger_revision(*writer)) != expected_revision) {
    VZ_TRY(transaction.commit());
    return false;
  }
  Statement copy = VZ_TRY(writer->prepare(
      "INSERT INTO quarantined_documents (source_key, schema_version, document_json, reason_code, "
      "quarantined_at_unix_ms) VALUES ('agent-message-ledger', 1, ?1, 'invalid_agent_message_ledger', ?2)"));
  // The text stored is the caller's, not read again here; the matching revision is what ties it to
  // the row being replaced.
  VZ_TRY(copy.bind_all(damaged_snapshot, now_unix_ms(*writer)));
  VZ_TRY(copy.run());
  VZ_TRY(upsert_ledger(*writer, expected_revision + 1, empty_snapshot));
  VZ_TRY(transaction.commit());
  return true;
}

// Looks up the answer to an earlier send by its key; none means that no receipt is stored under
// it. A receipt with a damaged field is an error and not none, so a caller can tell it from a send
// that was never recorded.
DbResult<std::optional<AgentMessageSendReceipt>> load_agent_message_send_receipt(const Database& database,
                                                                                 const core::Uuid& idempotency_key) {
  if (idempotency_key.is_nil()) {
    return std::unexpected(AppError::invalid_request("The Agent message idempotency key is invalid."));
  }
  auto reader = VZ_TRY(database.read_lock());
  Statement query = VZ_TRY(reader->prepare(
      "SELECT sender_profile_id, sender_thread_id, recipient_profile_id, input_digest, delivery_key, message_id, "
      "disposition FROM agent_message_send_receipts WHERE idempotency_key = ?1"));
  VZ_TRY(query.bind_all(idempotency_key));
  if (!VZ_TRY(query.step())) return std::nullopt;
  AgentMessageSendReceipt receipt;
  receipt.sender_profile_id = VZ_TRY(stored_mail_id(query, 0));
  receipt.sender_thread_id = VZ_TRY(stored_mail_id(query, 1));
  receipt.recipient_profile_id = VZ_TRY(stored_mail_id(query, 2));
  receipt.input_digest = VZ_TRY(query.column_text(3));
  receipt.delivery_key = VZ_TRY(stored_mail_id(query, 4));
  receipt.message_id = VZ_TRY(stored_mail_id(query, 5));
  const std::string disposition = VZ_TRY(query.column_text(6));
  if (!core::is_lower_hex(receipt.input_digest, 64)) return std::unexpected(AppError::persisted_data_invalid());
  if (disposition == "wake_requested") {
    receipt.disposition = AgentMessageSendDisposition::WakeRequested;
  } else if (disposition == "queued") {
    receipt.disposition = AgentMessageSendDisposition::Queued;
  } else {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  return receipt;
}

boost::asio::awaitable<DbResult<std::optional<AgentMessageLedgerRecord>>> load_agent_message_ledger(
    PersistenceService service) {
  auto pending = service.run([](const Database& database) { return load_agent_message_ledger(database); });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> replace_agent_message_ledger_if_revision(
    PersistenceService service, std::uint64_t expected_revision, std::string snapshot, core::Uuid idempotency_key,
    AgentMessageSendReceipt receipt, std::optional<AgentMessageWakeIntent> wake_intent,
    std::vector<core::Uuid> replay_message_ids) {
  // The job owns copies of everything it uses, because the blocking form takes views, a span and
  // references that must hold until the save is done.
  auto pending = service.run([=, snapshot = std::move(snapshot), receipt = std::move(receipt),
                              ids = std::move(replay_message_ids)](const Database& database) {
    return replace_agent_message_ledger_if_revision(database, expected_revision, snapshot, idempotency_key, receipt,
                                                    wake_intent, ids);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> replace_agent_message_read_ledger_if_revision(PersistenceService service,
                                                                                     std::uint64_t expected_revision,
                                                                                     std::string snapshot) {
  auto pending = service.run([expected_revision, snapshot = std::move(snapshot)](const Database& database) {
    return replace_agent_message_read_ledger_if_revision(database, expected_revision, snapshot);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::optional<AgentMessageSendReceipt>>> load_agent_message_send_receipt(
    PersistenceService service, core::Uuid idempotency_key) {
  auto pending = service.run([idempotency_key](const Database& database) {
    return load_agent_message_send_receipt(database, idempotency_key);
  });
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> quarantine_agent_message_ledger(PersistenceService service,
                                                                       std::uint64_t expected_revision,
                                                                       std::string damaged_snapshot,
                                                                       std::string empty_snapshot) {
  // Both snapshots move into the job, which keeps the views passed on below valid while it runs.
  auto pending = service.run([expected_revision, damaged = std::move(damaged_snapshot),
                              empty = std::move(empty_snapshot)](const Database& database) {
    return quarantine_agent_message_ledger(database, expected_revision, damaged, empty);
  });
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
