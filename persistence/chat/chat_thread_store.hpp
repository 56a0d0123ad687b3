#pragma once

// The chat thread store: every persisted chat kept whole as one row of
// `chat_threads`, whose payload is the thread's compact JSON
// (domain::write_chat_thread_json). One summary row per thread and the
// archive totals change in the same transaction as the write: the upserts
// here write both themselves from the thread in hand, under a claim on the
// id that holds the table's triggers off (they would parse the whole payload
// again); a delete, and every other writer of the table, leaves them to the
// triggers. Either way the rows are the same.
//
// Rules that every function below keeps:
//   - ids are written and bound as canonical text (36 lower-case hex,
//     hyphenated); lookups by id are case-insensitive, and a stored id that
//     is not exactly the canonical text asked for is damage, so an upper-case
//     alias can neither hide a thread nor get past the compare-and-swap;
//   - a thread without transcript items is never stored;
//   - every read of a thread checks the row and its payload whole (see
//     load_chat_thread_from_connection) and refuses damage with
//     AppError::PersistedDataInvalid; a chat archive of a newer build is
//     AppError::UnsupportedSchema;
//   - the one write path is replace_chat_thread_checked: insert, replace or
//     delete one thread by compare-and-swap in one "BEGIN IMMEDIATE"
//     transaction. A refused write leaves the database as it was.
//
// The `Database` functions take their connection themselves and block; call
// them on the blocking pool (the PersistenceService overloads do). The
// functions over a `Connection&` run inside the caller's transaction.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/chat_thread.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

// The byte limits of the live store. The defaults are the store's; tests
// pass smaller ones to reach the edges without building 256 MiB threads.
struct ChatThreadLimits {
  // One thread's payload; a stored length outside 2..this is damage.
  std::int64_t max_thread_payload_bytes = 268'435'456;
  // All live payloads together after a write, and the most the recorded
  // total may say before one.
  std::int64_t max_live_payload_bytes = 536'870'912;
};
inline constexpr ChatThreadLimits kChatThreadLimits{};

// A thread ready to store: validated, plugin results redacted, transient
// state cleared, and its payload.
struct PreparedChatThread {
  domain::ChatThread thread;
  std::string payload;
};

enum class EmptyThread : std::uint8_t {
  // A thread without items is refused: "An expected chat snapshot must be
  // persisted."
  Refuse,
  // A thread without items prepares to nothing (the row should not exist).
  Absent,
};

// Checks and writes a thread for storage: the id must be `thread_id` and not
// nil ("A chat update must preserve its identifier."); the thread validates
// whole (its own error); empty per `empty`; plugin results redacted and the
// thread validated again; the payload at most the limit ("A chat exceeded
// the safe archive size limit."). Touches no database.
DbResult<std::optional<PreparedChatThread>> prepare_chat_thread_input(
    const core::Uuid& thread_id, domain::ChatThread thread, EmptyThread empty,
    const ChatThreadLimits& limits = kChatThreadLimits);

// The thread's revision: SHA-256 of the payload of its redacted, validated
// copy, as 64 lower-case hex digits. Items and size are not checked.
DbResult<std::string> chat_payload_revision(const domain::ChatThread& thread);

struct ChatArchiveTotals {
  std::int64_t thread_count = 0;
  std::int64_t payload_bytes = 0;
};

// The trigger-kept totals row. A negative value is PersistedDataInvalid; a
// missing row a database failure.
DbResult<ChatArchiveTotals> chat_archive_totals(Connection& connection);

struct ChatArchiveUsage {
  std::int64_t total_bytes = 0;
  std::int64_t without_thread_bytes = 0;  // the total less this thread's row
};

// The recorded total, and the total without the row of `thread_id`. Two rows
// for the id, a negative length or a length above the total is
// PersistedDataInvalid.
DbResult<ChatArchiveUsage> checked_chat_archive_usage(Connection& connection, const core::Uuid& thread_id);

// The stored thread, or none. Checks, in order: at most one row for the id
// case-insensitively; the row's id parses, is not nil and is exactly the
// canonical text of `thread_id`; a profile id parses, is not nil and is
// canonical; the stored length lies within 2..limit and matches the blob;
// the payload parses and validates whole; the thread's id, profile id and
// update time agree with the columns and it has items; its Agent exists and
// reads; redacted, it still validates. Any failure is PersistedDataInvalid,
// except a failure of the Agent's profile other than its absence, which is
// passed on.
DbResult<std::optional<domain::ChatThread>> load_chat_thread_from_connection(
    Connection& connection, const core::Uuid& thread_id, const ChatThreadLimits& limits = kChatThreadLimits);

// What one successful load read of a stored thread: the SHA-256 of its
// payload and the columns the load checks the payload against. The load is
// a function of these and the owning Agent alone, so a row that still
// carries the same mark reads as the same thread.
struct StoredChatThreadMark {
  core::Sha256Digest payload_digest{};
  std::optional<core::Uuid> profile_id;
  std::int64_t updated_at_unix_ms = 0;

  friend bool operator==(const StoredChatThreadMark&, const StoredChatThreadMark&) = default;
};

struct MarkedChatThread {
  StoredChatThreadMark mark;
  // As load_chat_thread_from_connection reads it; none when the row still
  // carries the mark the caller knew, so it was not parsed again.
  std::optional<domain::ChatThread> thread;
};

// load_chat_thread_from_connection with the mark of what it read, except
// that a row still carrying `known` is not parsed again: the row's checks
// and the Agent's run as in the load, with the same failures, and the
// thread is left out. None when no thread is stored.
DbResult<std::optional<MarkedChatThread>> load_marked_chat_thread_from_connection(
    Connection& connection, const core::Uuid& thread_id, const StoredChatThreadMark* known,
    const ChatThreadLimits& limits = kChatThreadLimits);

// On a reader, in one read transaction: refuses a nil id ("Chat thread
// identifiers must not be empty."), a newer chat archive, then loads.
DbResult<std::optional<domain::ChatThread>> load_chat_thread(const Database& database, const core::Uuid& thread_id);

enum class ArchivedThreads : std::uint8_t {
  Ignore,
  // A thread whose id is on the archive shelf is not written (result false).
  Skip,
};

// Compare-and-swap of one thread. `expected` is the thread as the caller
// last saw it stored (none: no row), `next` what should be stored (none, or
// a thread without items: no row). In one "BEGIN IMMEDIATE" transaction on
// the writer: a newer chat archive is UnsupportedSchema; the stored thread
// is loaded with every check; when it differs from `expected` the answer is
// false and nothing is written. Otherwise the creation time must stay ("A
// chat thread's identity and creation time cannot be changed."), the owning
// Agent must exist ("The agent no longer exists."), and the live total after
// the write must fit ("The chat archive is too large."); then the row is
// upserted or deleted and the answer is true. Every failure rolls back.
DbResult<bool> replace_chat_thread_checked(const Database& database, const core::Uuid& thread_id,
                                           const std::optional<domain::ChatThread>& expected,
                                           const std::optional<domain::ChatThread>& next, ArchivedThreads archived,
                                           const ChatThreadLimits& limits = kChatThreadLimits);

// One thread's compare-and-swap among several written together.
struct ChatThreadReplacement {
  core::Uuid thread_id;
  std::optional<domain::ChatThread> expected;
  std::optional<domain::ChatThread> next;
};

// Several compare-and-swaps in one "BEGIN IMMEDIATE" transaction, each with
// every check of replace_chat_thread_checked (archived ids ignored), in the
// given order: true when all were written; false, and nothing written, when
// any stored thread was not its `expected`. Any failure rolls all back.
// Nothing to change answers true without touching the database.
DbResult<bool> replace_chat_threads_checked(const Database& database, std::span<const ChatThreadReplacement> changes,
                                            const ChatThreadLimits& limits = kChatThreadLimits);

// Whether the live or archived payload of the thread mentions the
// attachment id anywhere. Ids match exactly (canonical text). One statement
// on a reader; blocks.
DbResult<bool> chat_attachment_referenced(const Database& database, const core::Uuid& thread_id,
                                          const core::Uuid& attachment_id);
// Whether the live or archived thread belongs to the Agent profile. One
// statement on a reader; blocks.
DbResult<bool> chat_attachment_thread_belongs_to_profile(const Database& database, const core::Uuid& thread_id,
                                                         const core::Uuid& profile_id);
// The same two on the service's database, for bodies already on the
// blocking pool.
DbResult<bool> chat_attachment_referenced(const PersistenceService& service, const core::Uuid& thread_id,
                                          const core::Uuid& attachment_id);
DbResult<bool> chat_attachment_thread_belongs_to_profile(const PersistenceService& service, const core::Uuid& thread_id,
                                                         const core::Uuid& profile_id);

// The async forms, each one body on the blocking pool.
boost::asio::awaitable<DbResult<std::optional<domain::ChatThread>>> load_chat_thread(PersistenceService service,
                                                                                     core::Uuid thread_id);
// replace_chat_thread_checked with archived ids ignored.
boost::asio::awaitable<DbResult<bool>> replace_chat_thread_if_unchanged(PersistenceService service,
                                                                        core::Uuid thread_id,
                                                                        std::optional<domain::ChatThread> expected,
                                                                        std::optional<domain::ChatThread> next);

// What a running turn's store wrote, enough to know that row again without
// keeping the thread or its payload: the payload's SHA-256 and length, and
// the columns and members the compare-and-swap checks beside the payload.
struct ChatStoreMark {
  core::Sha256Digest payload_digest{};
  std::uint64_t payload_bytes = 0;
  std::optional<core::Uuid> profile_id;
  std::int64_t updated_at_unix_ms = 0;
  std::int64_t created_at_unix_ms = 0;

  friend bool operator==(const ChatStoreMark&, const ChatStoreMark&) = default;
};

// The base of a running turn's next compare-and-swap: the thread as the
// turn found it stored (none: no row) until its first store of its own,
// the mark of its last store after that.
using RunningChatBase = std::variant<std::shared_ptr<const domain::ChatThread>, ChatStoreMark>;

// A running turn's store of its working copy, replace_chat_thread_checked
// with archived ids ignored, save that the stored row is compared with the
// base as it stands: with a mark, by the digest of the stored payload,
// hashed in pieces where SQLite keeps it (a payload in other bytes is read
// and counts as the base when it writes the marked bytes again). `next` is
// read where it lies: the caller keeps it unchanged until the answer, so a
// store of a long thread copies nothing but the payload it writes, and
// keeps nothing of it after. The replaced payload's pages are freed without
// being zeroed (secure_delete FAST for the write where the connection has
// it ON): the run's next payload carries the same text again. The answer is
// the base of the turn's next store (the mark of what was written), or none
// when the stored thread was not the base (nothing written).
boost::asio::awaitable<DbResult<std::optional<RunningChatBase>>> replace_running_chat_thread(
    PersistenceService service, core::Uuid thread_id, RunningChatBase expected,
    std::shared_ptr<const domain::ChatThread> next);

// A stored thread as load_chat_thread reads it, with the mark of the
// payload it was read from, so that a compare-and-swap against the row as
// loaded needs neither a copy of the thread nor its payload written again.
struct LoadedChatThread {
  domain::ChatThread thread;
  ChatStoreMark mark;
};

// load_chat_thread with the mark of what it read: the same checks, failures
// and answer, plus the SHA-256 of the payload as stored.
DbResult<std::optional<LoadedChatThread>> load_chat_thread_with_mark(const Database& database,
                                                                     const core::Uuid& thread_id);

// What replace_chat_thread_on_mark wrote.
struct MarkedChatWrite {
  ChatStoreMark mark;
  // The payload is the thread's own (nothing was redacted or dropped to
  // store it), so the mark's digest is the thread's revision.
  bool payload_is_thread = false;
};

// replace_chat_thread_checked with archived ids ignored, against the mark
// of the row as it was loaded instead of a copy of the thread: the stored
// payload is hashed where it lies, and a payload in other bytes is read and
// counts as the loaded one when it writes the marked bytes again. `next`
// must have items and is read where it lies: the caller keeps it unchanged
// until the answer. Freed pages are zeroed as the connection has it. None
// when the stored thread was not the loaded one (nothing written).
boost::asio::awaitable<DbResult<std::optional<MarkedChatWrite>>> replace_chat_thread_on_mark(
    PersistenceService service, core::Uuid thread_id, ChatStoreMark loaded,
    std::shared_ptr<const domain::ChatThread> next);

// The async form of load_chat_thread_with_mark, one body on the blocking
// pool.
boost::asio::awaitable<DbResult<std::optional<LoadedChatThread>>> load_chat_thread_with_mark(PersistenceService service,
                                                                                             core::Uuid thread_id);

}  // namespace vz::persistence
