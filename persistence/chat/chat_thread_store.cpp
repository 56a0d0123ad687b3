#include "persistence/chat/chat_thread_store.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "domain/chat/runs/chat_redaction.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/agent_rows/agent_rows.hpp"
#include "persistence/chat/chat_store_queries.hpp"
#include "persistence/chat/chat_tables.hpp"
#include "persistence/chat/chat_thread_payload.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

using domain::ChatThread;

namespace {

// The rows are put in order by their ids alone and their columns read
// after, so that the sort never copies a payload: the subquery runs first
// (a CROSS JOIN keeps its left side the outer loop) and hands its rows over
// in its order.
constexpr std::string_view kSelectThreadRows =
    "SELECT t.id, t.profile_id, t.updated_at_unix_ms, length(t.payload), t.payload "
    "FROM (SELECT rowid AS found FROM chat_threads WHERE id = ?1 COLLATE NOCASE ORDER BY id LIMIT 2) AS m "
    "CROSS JOIN chat_threads AS t ON t.rowid = m.found";
// The same row without its payload, which is then compared where it lies
// (length() and typeof() of a value read none of its overflow pages).
constexpr std::string_view kSelectThreadRowsInPlace =
    "SELECT id, profile_id, updated_at_unix_ms, length(payload), rowid, typeof(payload) FROM chat_threads "
    "WHERE id = ?1 COLLATE NOCASE ORDER BY id LIMIT 2";
constexpr std::string_view kSelectThreadLengths =
    "SELECT length(payload) FROM chat_threads WHERE id = ?1 COLLATE NOCASE ORDER BY id LIMIT 2";
constexpr std::string_view kUpsertThread =
    "INSERT INTO chat_threads (id, profile_id, updated_at_unix_ms, payload) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(id) DO UPDATE SET profile_id = excluded.profile_id, "
    "updated_at_unix_ms = excluded.updated_at_unix_ms, payload = excluded.payload";
constexpr std::string_view kDeleteThread = "DELETE FROM chat_threads WHERE id = ?1";
constexpr std::string_view kClaimSummary = "INSERT INTO chat_thread_summary_claims (thread_id) VALUES (?1)";
constexpr std::string_view kReleaseSummary = "DELETE FROM chat_thread_summary_claims WHERE thread_id = ?1";
constexpr std::string_view kDeleteSummary = "DELETE FROM chat_thread_summaries WHERE thread_id = ?1";
// The summary triggers' own statement, over a payload that holds only the
// members it reads (?4): the row, or no row, comes out exactly as the
// triggers would make it from the whole payload.
constexpr std::string_view kInsertSummary =
    "INSERT OR IGNORE INTO chat_thread_summaries (thread_id, profile_id, place_count, routine_id, title, provider, "
    "status, has_content, tab_order, workspace_id, pinned, created_at_unix_ms, updated_at_unix_ms) "
    "SELECT ?1, ?2, json_array_length(?4, '$.places'), json_extract(?4, '$.routineId'), json_extract(?4, '$.title'), "
    "json_extract(?4, '$.provider'), json_extract(?4, '$.status'), "
    "CASE WHEN json_array_length(?4, '$.items') > 0 THEN 1 ELSE 0 END, json_extract(?4, '$.tabOrder'), "
    "json_extract(?4, '$.workspaceId'), CASE WHEN json_extract(?4, '$.pinned') = 1 THEN 1 ELSE 0 END, "
    "json_extract(?4, '$.createdAtUnixMs'), ?3 "
    "WHERE CASE WHEN json_valid(?4) THEN json_type(?4, '$.createdAtUnixMs') = 'integer' "
    "AND COALESCE(json_type(?4, '$.tabOrder'), 'null') IN ('null', 'integer', 'real') ELSE 0 END";
constexpr std::string_view kAddToTotals =
    "UPDATE chat_archive_totals SET thread_count = thread_count + ?1, payload_bytes = payload_bytes + ?2 "
    "WHERE singleton = 1";

AppError chat_damaged() { return AppError::persisted_data_invalid(); }
AppError empty_thread_id() { return AppError::invalid_request("Chat thread identifiers must not be empty."); }

DbResult<std::string> write_chat_payload(const ChatThread& thread) {
  // A stray byte is written with the JSON writer's replacement; what can
  // still throw here (memory) is a serialization failure.
  try {
    return chat_thread_payload(thread);
  } catch (const std::exception& error) {
    return std::unexpected(AppError::serialization(error.what()));
  }
}

// A thread ready to write: the caller's own thread when storing it changes
// nothing (the common case, so a write of a large thread copies nothing),
// else its redacted copy; and its payload.
struct ChatWrite {
  std::optional<ChatThread> changed;
  const ChatThread* unchanged = nullptr;
  std::string payload;
  // The payload's SHA-256, when it was hashed beside its store.
  std::optional<core::Sha256Digest> digest;

  const ChatThread& thread() const { return changed ? *changed : *unchanged; }
  const std::string& bytes() const { return payload; }
};

// Whether redact_plugin_results would change the thread.
bool has_plugin_results(const ChatThread& thread) {
  return std::ranges::any_of(thread.items, [](const domain::ChatItem& item) {
    return item.tool_name && (!item.text.empty() || item.detail) &&
           domain::should_redact_plugin_transcript(*item.tool_name);
  });
}

// Whether the stored form differs from the thread: plugin results to redact
// or a transient plan action, which is never written.
bool stored_form_differs(const ChatThread& thread) { return thread.pending_plan_action || has_plugin_results(thread); }

DbResult<std::optional<ChatWrite>> prepare_write(const core::Uuid& thread_id, const ChatThread& thread,
                                                 EmptyThread empty, const ChatThreadLimits& limits) {
  if (thread.id.is_nil() || thread.id != thread_id) {
    return std::unexpected(AppError::invalid_request("A chat update must preserve its identifier."));
  }
  VZ_TRY(thread.validate_scoped());
  if (thread.items.empty()) {
    if (empty == EmptyThread::Absent) return std::nullopt;
    return std::unexpected(AppError::invalid_request("An expected chat snapshot must be persisted."));
  }
  ChatWrite write;
  if (stored_form_differs(thread)) {
    write.changed = thread;
    write.changed->redact_plugin_results();
    // Never written, so a thread read back never has one; the stored form
    // is what a compare-and-swap compares.
    write.changed->pending_plan_action.reset();
    VZ_TRY(write.changed->validate_scoped());
  } else {
    write.unchanged = &thread;
  }
  write.payload = VZ_TRY(write_chat_payload(write.thread()));
  if (static_cast<std::int64_t>(write.payload.size()) > limits.max_thread_payload_bytes) {
    return std::unexpected(AppError::invalid_request("A chat exceeded the safe archive size limit."));
  }
  return write;
}

DbResult<void> refuse_newer_chat_archive(Connection& connection) {
  const std::uint16_t version = VZ_TRY(chat_archive_schema_version(connection));
  if (version >= 2) return std::unexpected(AppError::unsupported_schema());
  return {};
}

// The Agent of an owned thread exists and its profile reads; a missing Agent
// is reported as `missing_agent`.
DbResult<void> require_owner_id(Connection& connection, const std::optional<core::Uuid>& profile_id,
                                AppError missing_agent) {
  if (!profile_id) return {};
  auto owner = require_valid_agent_profile(connection, *profile_id);
  if (owner) return {};
  const AppError& error = owner.error();
  if (error.kind() == domain::AppErrorKind::InvalidRequest && error.sentence() == "The agent no longer exists.") {
    return std::unexpected(std::move(missing_agent));
  }
  return owner;
}

DbResult<void> require_owner(Connection& connection, const ChatThread& thread, AppError missing_agent) {
  return require_owner_id(connection, thread.profile_id, std::move(missing_agent));
}

// The row of one thread as read, with the checks of the load that need no
// payload parse already made (from the single row to the stored length).
core::JsonLimits payload_limits(const ChatThreadLimits& limits) {
  return {.max_bytes = static_cast<std::size_t>(limits.max_thread_payload_bytes)};
}

struct StoredChatRow {
  std::optional<core::Uuid> profile_id;
  std::int64_t updated_at_unix_ms = 0;
  std::string payload;
  // The payload was byte for byte the one the caller knew, and was compared
  // where it lay instead of copied: `payload` is left empty.
  bool payload_as_known = false;
  // The payload read where SQLite holds it instead of copied out (`payload`
  // left empty); what the read gave is looked at only after the row's other
  // checks, in the order a copied payload meets them.
  std::optional<std::expected<ChatThread, core::JsonError>> read_in_place;
};

// How read_chat_row hands the payload over.
enum class PayloadHandover : std::uint8_t { Copied, ReadInPlace };

// The checks of the row's id and profile id, as the load makes them.
DbResult<void> check_row_ids(const core::Uuid& thread_id, const std::string& id_text,
                             const std::optional<std::string>& profile_text, StoredChatRow& row) {
  const std::optional<core::Uuid> id = canonical_chat_id(id_text);
  if (!id || *id != thread_id) return std::unexpected(chat_damaged());
  if (profile_text) {
    row.profile_id = canonical_chat_id(*profile_text);
    if (!row.profile_id) return std::unexpected(chat_damaged());
  }
  return {};
}

// Pieces in which a stored payload is compared where it lies.
constexpr std::size_t kInPlaceCompareBytes = 256 * 1024;

// A row's columns read without its payload, which then stays where SQLite
// keeps it (length() and typeof() of a value read none of its overflow
// pages).
struct InPlaceRow {
  std::string id_text;
  std::optional<std::string> profile_text;
  std::int64_t updated_at_unix_ms = 0;
  std::int64_t length = 0;
  std::int64_t rowid = 0;
};

// The row without its payload; none when there is no row or anything about
// it is unusual (two rows, a payload that is no blob or of an impossible
// length, an id that is no text), so the caller reads it the usual way and
// meets whatever is wrong with it there.
DbResult<std::optional<InPlaceRow>> read_in_place_row(Connection& connection, const core::Uuid& thread_id,
                                                      const ChatThreadLimits& limits) {
  Statement query = VZ_TRY(connection.prepare(kSelectThreadRowsInPlace));
  VZ_TRY(query.bind(1, thread_id));
  if (!VZ_TRY(query.step())) return std::nullopt;
  if (VZ_TRY(query.column_text(5)) != "blob") return std::nullopt;
  if (query.column_type(0) != ColumnType::Text) return std::nullopt;
  InPlaceRow row;
  row.id_text = VZ_TRY(query.column_text(0));
  row.profile_text = VZ_TRY(query.column_optional_text(1));
  row.updated_at_unix_ms = VZ_TRY(query.column_int64(2));
  row.length = VZ_TRY(query.column_int64(3));
  if (row.length < 2 || row.length > limits.max_thread_payload_bytes) return std::nullopt;
  row.rowid = VZ_TRY(query.column_int64(4));
  if (VZ_TRY(query.step())) return std::nullopt;
  return row;
}

// Hands the row's payload to `take` piece by piece where SQLite keeps it (a
// column read would first copy the whole value into a buffer of its own);
// stops at the first piece `take` refuses. True when every piece was taken
// and the payload was `length` bytes long.
template <typename Take>
DbResult<bool> take_payload_pieces(Connection& connection, const InPlaceRow& row, Take take) {
  const BlobHandle blob = VZ_TRY(connection.open_blob("chat_threads", "payload", row.rowid));
  const auto size = static_cast<std::size_t>(row.length);
  if (blob.size() != size) return false;
  std::string piece(std::min(kInPlaceCompareBytes, size), '\0');
  for (std::size_t at = 0; at < size; at += piece.size()) {
    const std::size_t count = std::min(piece.size(), size - at);
    VZ_TRY(blob.read(at, std::span<char>(piece.data(), count)));
    if (!take(at, std::string_view(piece.data(), count))) return false;
  }
  return true;
}

// The row when its payload is byte for byte `known`, compared piece by
// piece where SQLite keeps it; none when it is not, or when anything about
// the row is unusual.
DbResult<std::optional<StoredChatRow>> read_chat_row_as_known(Connection& connection, const core::Uuid& thread_id,
                                                              const ChatThreadLimits& limits,
                                                              const std::string& known) {
  const std::optional<InPlaceRow> found = VZ_TRY(read_in_place_row(connection, thread_id, limits));
  if (!found || static_cast<std::uint64_t>(found->length) != known.size()) return std::nullopt;
  const bool same = VZ_TRY(take_payload_pieces(connection, *found, [&](std::size_t at, std::string_view piece) {
    return piece == std::string_view(known).substr(at, piece.size());
  }));
  if (!same) return std::nullopt;
  StoredChatRow row;
  row.updated_at_unix_ms = found->updated_at_unix_ms;
  if (!check_row_ids(thread_id, found->id_text, found->profile_text, row)) return std::nullopt;
  row.payload_as_known = true;
  return row;
}

// Payload bytes from which a load hashes the payload for its mark on a
// second thread while it reads it: below it a second thread costs more than
// it saves.
constexpr std::size_t kParallelReadBytes = 256 * 1024;

// `known`: a payload the caller already has; a stored payload equal to it
// is not copied out. `stored_mark`, when given, gets the SHA-256 and length
// of the payload as stored (not when it was the known one).
DbResult<std::optional<StoredChatRow>> read_chat_row(Connection& connection, const core::Uuid& thread_id,
                                                     const ChatThreadLimits& limits, const std::string* known = nullptr,
                                                     PayloadHandover handover = PayloadHandover::Copied,
                                                     ChatStoreMark* stored_mark = nullptr) {
  if (known != nullptr) {
    std::optional<StoredChatRow> as_known = VZ_TRY(read_chat_row_as_known(connection, thread_id, limits, *known));
    if (as_known) return as_known;
  }
  Statement query = VZ_TRY(connection.prepare(kSelectThreadRows));
  VZ_TRY(query.bind(1, thread_id));
  if (!VZ_TRY(query.step())) return std::nullopt;
  const std::string id_text = VZ_TRY(query.column_text(0));
  const std::optional<std::string> profile_text = VZ_TRY(query.column_optional_text(1));
  StoredChatRow row;
  row.updated_at_unix_ms = VZ_TRY(query.column_int64(2));
  const std::int64_t length = VZ_TRY(query.column_int64(3));
  // The length is checked before the payload is read, so a damaged row
  // never makes the read allocate beyond the limit.
  if (length < 2 || length > limits.max_thread_payload_bytes) return std::unexpected(chat_damaged());
  const std::string_view stored = VZ_TRY(query.column_bytes_view(4));
  if (static_cast<std::int64_t>(stored.size()) != length) return std::unexpected(chat_damaged());
  row.payload_as_known = known != nullptr && *known == stored;
  if (!row.payload_as_known) {
    const auto hash = [&] {
      if (stored_mark == nullptr) return;
      stored_mark->payload_digest = core::sha256(stored);
      stored_mark->payload_bytes = stored.size();
    };
    if (handover == PayloadHandover::ReadInPlace) {
      // Read before the next step, which frees SQLite's copy; a long
      // payload is hashed for its mark while it is read.
      const auto read = [&] { row.read_in_place = read_chat_thread_payload(stored, payload_limits(limits)); };
      if (stored_mark != nullptr && stored.size() >= kParallelReadBytes) {
        core::run_in_parallel(2, 1, [&](std::size_t part) {
          if (part == 0) {
            read();
          } else {
            hash();
          }
        });
      } else {
        hash();
        read();
      }
    } else {
      hash();
      row.payload.assign(stored);
    }
  }
  // Two ids that differ only in case.
  if (VZ_TRY(query.step())) return std::unexpected(chat_damaged());
  VZ_TRY(check_row_ids(thread_id, id_text, profile_text, row));
  return row;
}

// The thread's fields agree with its row's columns, as the load checks.
bool thread_matches_row(const ChatThread& thread, const core::Uuid& thread_id, const StoredChatRow& row) {
  return thread.id == thread_id && thread.profile_id == row.profile_id &&
         thread.updated_at_unix_ms == row.updated_at_unix_ms && !thread.items.empty();
}

// The load's checks of the payload, from its parse to the redacted thread
// still validating, on a row that passed the others.
DbResult<ChatThread> read_stored_payload(Connection& connection, const core::Uuid& thread_id, StoredChatRow& row,
                                         const ChatThreadLimits& limits) {
  auto thread =
      row.read_in_place ? std::move(*row.read_in_place) : read_chat_thread_payload(row.payload, payload_limits(limits));
  if (!thread || !thread->validate_scoped()) return std::unexpected(chat_damaged());
  if (!thread_matches_row(*thread, thread_id, row)) return std::unexpected(chat_damaged());
  VZ_TRY(require_owner(connection, *thread, chat_damaged()));
  // A thread with nothing to redact was validated as it stays.
  if (has_plugin_results(*thread)) {
    thread->redact_plugin_results();
    if (!thread->validate_scoped()) return std::unexpected(chat_damaged());
  }
  return std::move(*thread);
}

// What the compare-and-swap needs of the stored thread.
struct CurrentChatThread {
  bool exists = false;
  bool equals_expected = false;
  std::int64_t created_at_unix_ms = 0;
  // The owning Agent that the load found and read, inside this transaction.
  std::optional<core::Uuid> checked_owner;
};

// The load as the compare-and-swap makes it, with every check. A stored
// payload byte-identical to the payload of the caller's expected thread is
// that thread, which was validated and redacted when it was prepared, so it
// is neither parsed nor copied again: the payload writer is the one exact
// form of a thread. Any other payload is read in full.
DbResult<CurrentChatThread> read_current_thread(Connection& writer, const core::Uuid& thread_id,
                                                const ChatThreadLimits& limits, const ChatWrite* expected) {
  std::optional<StoredChatRow> row =
      VZ_TRY(read_chat_row(writer, thread_id, limits, expected != nullptr ? &expected->bytes() : nullptr));
  if (!row) return CurrentChatThread{};
  if (row->payload_as_known) {
    const ChatThread& thread = expected->thread();
    if (!thread_matches_row(thread, thread_id, *row)) return std::unexpected(chat_damaged());
    VZ_TRY(require_owner(writer, thread, chat_damaged()));
    return CurrentChatThread{true, true, thread.created_at_unix_ms, thread.profile_id};
  }
  const ChatThread thread = VZ_TRY(read_stored_payload(writer, thread_id, *row, limits));
  return CurrentChatThread{true, expected != nullptr && thread == expected->thread(), thread.created_at_unix_ms,
                           thread.profile_id};
}

// The mark of a payload written for `thread` (its stored form).
ChatStoreMark mark_of(const ChatThread& thread, std::string_view payload,
                      std::optional<core::Sha256Digest> digest = std::nullopt) {
  return ChatStoreMark{.payload_digest = digest ? *digest : core::sha256(payload),
                       .payload_bytes = payload.size(),
                       .profile_id = thread.profile_id,
                       .updated_at_unix_ms = thread.updated_at_unix_ms,
                       .created_at_unix_ms = thread.created_at_unix_ms};
}

// The mark of what a store wrote.
ChatStoreMark mark_of(const ChatWrite& written) { return mark_of(written.thread(), written.bytes(), written.digest); }

// The load as the compare-and-swap makes it, against a running turn's mark
// of its last store: a stored payload with the marked digest and length is
// what that store wrote, which was validated and redacted when it was
// prepared, so it is hashed where it lies and neither parsed nor copied.
// Any other payload is read in full, with every check, and counts as the
// marked thread when it writes the marked bytes again.
DbResult<CurrentChatThread> read_current_against_mark(Connection& writer, const core::Uuid& thread_id,
                                                      const ChatThreadLimits& limits, const ChatStoreMark& mark) {
  const std::optional<InPlaceRow> found = VZ_TRY(read_in_place_row(writer, thread_id, limits));
  if (found && static_cast<std::uint64_t>(found->length) == mark.payload_bytes) {
    core::Sha256 digest;
    const bool read = VZ_TRY(take_payload_pieces(writer, *found, [&](std::size_t, std::string_view piece) {
      digest.update(piece);
      return true;
    }));
    StoredChatRow row;
    row.updated_at_unix_ms = found->updated_at_unix_ms;
    if (read && digest.finish() == mark.payload_digest &&
        check_row_ids(thread_id, found->id_text, found->profile_text, row)) {
      if (row.profile_id != mark.profile_id || row.updated_at_unix_ms != mark.updated_at_unix_ms) {
        return std::unexpected(chat_damaged());
      }
      VZ_TRY(require_owner_id(writer, mark.profile_id, chat_damaged()));
      return CurrentChatThread{true, true, mark.created_at_unix_ms, mark.profile_id};
    }
  }
  std::optional<StoredChatRow> row = VZ_TRY(read_chat_row(writer, thread_id, limits));
  if (!row) return CurrentChatThread{};
  const ChatThread thread = VZ_TRY(read_stored_payload(writer, thread_id, *row, limits));
  const std::string payload = VZ_TRY(write_chat_payload(thread));
  return CurrentChatThread{true, mark_of(thread, payload) == mark, thread.created_at_unix_ms, thread.profile_id};
}

// Transcript bytes above which the expected and the next thread are
// prepared on two threads: writing the JSON of a large thread is most of a
// checkpoint's own time, and the two are independent. Below it a second
// thread costs more than it saves.
constexpr std::size_t kParallelPrepareBytes = 256 * 1024;

std::size_t transcript_bytes(const ChatThread& thread) {
  std::size_t bytes = 0;
  for (const domain::ChatItem& item : thread.items) bytes += item.text.size();
  return bytes;
}

struct PreparedPair {
  std::optional<ChatWrite> expected;
  std::optional<ChatWrite> next;
};

// Prepares both sides of a compare-and-swap (none: absent). Their failures
// are reported in the same order as when prepared one after the other: the
// expected thread's first.
DbResult<PreparedPair> prepare_pair(const core::Uuid& thread_id, const ChatThread* expected, const ChatThread* next,
                                    const ChatThreadLimits& limits) {
  PreparedPair pair;
  if (expected != nullptr && next != nullptr &&
      transcript_bytes(*expected) + transcript_bytes(*next) >= kParallelPrepareBytes) {
    DbResult<std::optional<ChatWrite>> expected_write = std::nullopt;
    DbResult<std::optional<ChatWrite>> next_write = std::nullopt;
    core::run_in_parallel(2, 1, [&](std::size_t side) {
      if (side == 0) {
        expected_write = prepare_write(thread_id, *expected, EmptyThread::Refuse, limits);
      } else {
        next_write = prepare_write(thread_id, *next, EmptyThread::Absent, limits);
      }
    });
    pair.expected = VZ_TRY(std::move(expected_write));
    pair.next = VZ_TRY(std::move(next_write));
    return pair;
  }
  if (expected != nullptr) pair.expected = VZ_TRY(prepare_write(thread_id, *expected, EmptyThread::Refuse, limits));
  if (next != nullptr) pair.next = VZ_TRY(prepare_write(thread_id, *next, EmptyThread::Absent, limits));
  return pair;
}

const ChatThread* present(const std::optional<ChatThread>& thread) { return thread ? &*thread : nullptr; }

bool live_total_fits(std::int64_t without, std::int64_t added, const ChatThreadLimits& limits) {
  if (added > std::numeric_limits<std::int64_t>::max() - without) return false;
  return without + added <= limits.max_live_payload_bytes;
}

// The members of the thread's payload that the summary is made of, written
// by the payload writer from the same fields, so each has the same bytes as
// in the whole payload; one stand-in item tells whether there are any.
std::string summary_members(const ChatThread& thread) {
  ChatThread members;
  members.id = thread.id;
  members.profile_id = thread.profile_id;
  members.provider = thread.provider;
  members.places = thread.places;
  members.title = thread.title;
  if (!thread.items.empty()) members.items.emplace_back();
  members.status = thread.status;
  members.routine_id = thread.routine_id;
  members.tab_order = thread.tab_order;
  members.workspace_id = thread.workspace_id;
  members.pinned = thread.pinned;
  members.created_at_unix_ms = thread.created_at_unix_ms;
  members.updated_at_unix_ms = thread.updated_at_unix_ms;
  return chat_thread_payload(members);
}

// Inserts or replaces the row with the summary triggers held off by a claim
// on the id, and writes what they would have: the summary row from the
// thread's summary members and the totals from the lengths already known
// (`replaced`: the stored row's, when `existed`). The claim is gone again
// before this returns, inside the caller's transaction. The payload is
// bound where it lies: it outlives the statement, whose bindings are
// cleared when it goes back to the connection's cache.
DbResult<void> upsert_claimed(Connection& writer, const core::Uuid& thread_id, const ChatThread& thread,
                              const std::string& payload, bool existed, std::int64_t replaced) {
  Statement claim = VZ_TRY(writer.prepare(kClaimSummary));
  VZ_TRY(claim.bind_all(thread_id));
  VZ_TRY(claim.run());
  Statement upsert = VZ_TRY(writer.prepare(kUpsertThread));
  VZ_TRY(upsert.bind_all(thread_id, thread.profile_id, thread.updated_at_unix_ms, BlobInPlace{payload}));
  VZ_TRY(upsert.run());
  if (writer.changes() != 1) return std::unexpected(chat_damaged());
  Statement release = VZ_TRY(writer.prepare(kReleaseSummary));
  VZ_TRY(release.bind_all(thread_id));
  VZ_TRY(release.run());

  if (existed) {
    Statement remove = VZ_TRY(writer.prepare(kDeleteSummary));
    VZ_TRY(remove.bind_all(thread_id));
    VZ_TRY(remove.run());
  }
  Statement summary = VZ_TRY(writer.prepare(kInsertSummary));
  VZ_TRY(summary.bind_all(thread_id, thread.profile_id, thread.updated_at_unix_ms, summary_members(thread)));
  VZ_TRY(summary.run());
  Statement totals = VZ_TRY(writer.prepare(kAddToTotals));
  const auto written = static_cast<std::int64_t>(payload.size());
  VZ_TRY(totals.bind_all(std::int64_t{existed ? 0 : 1}, existed ? written - replaced : written));
  VZ_TRY(totals.run());
  return {};
}

// The compare-and-swap inside the open transaction, from refusing a newer
// chat archive to the upsert or delete of the row; the caller commits. A
// false answer has rolled the transaction back.
// `expected_mark`, when given, stands for the expected thread (and
// `expected` is then empty).
DbResult<bool> replace_in_open_transaction(Connection& writer, Transaction& transaction, const core::Uuid& thread_id,
                                           const std::optional<ChatWrite>& expected,
                                           const std::optional<ChatWrite>& next, ArchivedThreads archived,
                                           const ChatThreadLimits& limits,
                                           const ChatStoreMark* expected_mark = nullptr) {
  VZ_TRY(refuse_newer_chat_archive(writer));
  if (archived == ArchivedThreads::Skip && VZ_TRY(archived_chat_row_exists(writer, thread_id))) {
    transaction.rollback();
    return false;
  }
  const CurrentChatThread current =
      expected_mark != nullptr
          ? VZ_TRY(read_current_against_mark(writer, thread_id, limits, *expected_mark))
          : VZ_TRY(read_current_thread(writer, thread_id, limits, expected ? &*expected : nullptr));
  const bool expects_row = expected_mark != nullptr || expected.has_value();
  const bool unchanged = current.exists == expects_row && (!current.exists || current.equals_expected);
  if (!unchanged) {
    transaction.rollback();
    return false;
  }
  if (current.exists && next && current.created_at_unix_ms != next->thread().created_at_unix_ms) {
    return std::unexpected(AppError::invalid_request("A chat thread's identity and creation time cannot be changed."));
  }
  // The load has just found and read the Agent of the stored thread in this
  // transaction; a next thread of the same Agent needs no second look.
  if (next && !(current.exists && next->thread().profile_id == current.checked_owner)) {
    VZ_TRY(require_owner(writer, next->thread(), AppError::invalid_request("The agent no longer exists.")));
  }
  const ChatArchiveUsage usage = VZ_TRY(checked_chat_archive_usage(writer, thread_id));
  if (usage.total_bytes > limits.max_live_payload_bytes) return std::unexpected(chat_damaged());
  const auto added = next ? static_cast<std::int64_t>(next->bytes().size()) : std::int64_t{0};
  if (!live_total_fits(usage.without_thread_bytes, added, limits)) {
    return std::unexpected(AppError::invalid_request("The chat archive is too large."));
  }

  if (next) {
    const std::int64_t replaced = usage.total_bytes - usage.without_thread_bytes;
    VZ_TRY(upsert_claimed(writer, thread_id, next->thread(), next->bytes(), current.exists, replaced));
  } else if (current.exists) {
    Statement remove = VZ_TRY(writer.prepare(kDeleteThread));
    VZ_TRY(remove.bind_all(thread_id));
    VZ_TRY(remove.run());
    if (writer.changes() != 1) return std::unexpected(chat_damaged());
  }
  return true;
}

// How the pages of a replaced payload are freed.
enum class FreedPayload : std::uint8_t {
  // As the connection has it (zeroed where secure_delete is ON).
  AsConfigured,
  // Not zeroed: a running turn's store, whose new payload is its old one
  // with the turn's newest text, rewrites the whole thread about once a
  // second. Zeroing the old chain reads and writes it once more for text
  // the new payload still carries, and the earlier copies stay in the
  // write-ahead log until it wraps either way. FAST still clears what is
  // deleted inside b-tree pages.
  Unzeroed,
};

// Sets secure_delete FAST for one write where the connection has it ON, and
// puts it back after.
class UnzeroedFreedPages {
 public:
  UnzeroedFreedPages(Connection& writer, FreedPayload freed) : writer_(writer) {
    if (freed != FreedPayload::Unzeroed) return;
    auto setting = writer.prepare("PRAGMA secure_delete");
    if (!setting) return;
    auto current = setting->single_int64();
    if (!current || *current != 1) return;
    changed_ = writer.execute("PRAGMA secure_delete = FAST").has_value();
  }
  ~UnzeroedFreedPages() {
    if (changed_ && !writer_.execute("PRAGMA secure_delete = ON")) core::log_warn("chat.secure_delete_reset_failed");
  }
  UnzeroedFreedPages(const UnzeroedFreedPages&) = delete;
  UnzeroedFreedPages& operator=(const UnzeroedFreedPages&) = delete;

 private:
  Connection& writer_;
  bool changed_ = false;
};

DbResult<bool> replace_one(const Database& database, const core::Uuid& thread_id, const ChatThread* expected,
                           const ChatThread* next, ArchivedThreads archived, const ChatThreadLimits& limits) {
  // Everything that needs no database happens before the writer is taken.
  const PreparedPair prepared = VZ_TRY(prepare_pair(thread_id, expected, next, limits));
  ConnectionGuard writer = VZ_TRY(database.lock());
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  if (!VZ_TRY(replace_in_open_transaction(*writer, transaction, thread_id, prepared.expected, prepared.next, archived,
                                          limits))) {
    return false;
  }
  VZ_TRY(transaction.commit());
  return true;
}

// replace_one against a base: a mark, or the thread as the caller found it
// stored (none: no row). The answer is the prepared next thread, with
// nothing when none was given; none when the stored thread was not the
// base (nothing written).
DbResult<std::optional<PreparedPair>> replace_on_base(const Database& database, const core::Uuid& thread_id,
                                                      const RunningChatBase& base, const ChatThread* next,
                                                      FreedPayload freed) {
  const ChatThreadLimits& limits = kChatThreadLimits;
  const ChatStoreMark* mark = std::get_if<ChatStoreMark>(&base);
  PreparedPair prepared;
  if (mark != nullptr) {
    if (next != nullptr) prepared.next = VZ_TRY(prepare_write(thread_id, *next, EmptyThread::Absent, limits));
  } else {
    prepared = VZ_TRY(prepare_pair(thread_id, std::get<std::shared_ptr<const ChatThread>>(base).get(), next, limits));
  }
  const auto store = [&]() -> DbResult<bool> {
    ConnectionGuard writer = VZ_TRY(database.lock());
    const UnzeroedFreedPages pages(*writer, freed);
    Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
    if (!VZ_TRY(replace_in_open_transaction(*writer, transaction, thread_id, prepared.expected, prepared.next,
                                            ArchivedThreads::Ignore, limits, mark))) {
      return false;
    }
    VZ_TRY(transaction.commit());
    return true;
  };
  // The mark of a long payload is hashed while the transaction writes it:
  // the two only read it.
  DbResult<bool> stored = false;
  if (prepared.next && prepared.next->bytes().size() >= kParallelPrepareBytes) {
    std::optional<core::Sha256Digest> digest;
    core::run_in_parallel(2, 1, [&](std::size_t part) {
      if (part == 0) {
        stored = store();
      } else {
        digest = core::sha256(prepared.next->bytes());
      }
    });
    prepared.next->digest = digest;
  } else {
    stored = store();
  }
  if (!VZ_TRY(std::move(stored))) return std::nullopt;
  return prepared;
}

// A running turn's store: replace_one against the turn's base, answering
// the base of its next store (none: the stored thread was not the base).
DbResult<std::optional<RunningChatBase>> replace_running(const Database& database, const core::Uuid& thread_id,
                                                         const RunningChatBase& base, const ChatThread* next) {
  const std::optional<PreparedPair> written =
      VZ_TRY(replace_on_base(database, thread_id, base, next, FreedPayload::Unzeroed));
  if (!written) return std::nullopt;
  if (!written->next) return RunningChatBase{std::shared_ptr<const ChatThread>()};
  return RunningChatBase{mark_of(*written->next)};
}

// The store against a loaded row's mark: the mark of what it wrote.
DbResult<std::optional<MarkedChatWrite>> replace_on_mark(const Database& database, const core::Uuid& thread_id,
                                                         const ChatStoreMark& loaded, const ChatThread& next) {
  if (next.items.empty())
    return std::unexpected(AppError::invalid_request("An expected chat snapshot must be persisted."));
  const std::optional<PreparedPair> written =
      VZ_TRY(replace_on_base(database, thread_id, RunningChatBase{loaded}, &next, FreedPayload::AsConfigured));
  if (!written) return std::nullopt;
  return MarkedChatWrite{.mark = mark_of(*written->next), .payload_is_thread = !written->next->changed};
}

// load_chat_thread_from_connection; `mark`, when given, gets the mark of
// the payload it read.
DbResult<std::optional<ChatThread>> load_from_connection(Connection& connection, const core::Uuid& thread_id,
                                                         const ChatThreadLimits& limits, ChatStoreMark* mark) {
  std::optional<StoredChatRow> row =
      VZ_TRY(read_chat_row(connection, thread_id, limits, nullptr, PayloadHandover::ReadInPlace, mark));
  if (!row) return std::nullopt;
  ChatThread thread = VZ_TRY(read_stored_payload(connection, thread_id, *row, limits));
  if (mark != nullptr) {
    mark->profile_id = row->profile_id;
    mark->updated_at_unix_ms = row->updated_at_unix_ms;
    mark->created_at_unix_ms = thread.created_at_unix_ms;
  }
  return thread;
}

// load_chat_thread, with the mark of the payload read when `mark` is given.
DbResult<std::optional<ChatThread>> load_on_reader(const Database& database, const core::Uuid& thread_id,
                                                   ChatStoreMark* mark) {
  if (thread_id.is_nil()) return std::unexpected(empty_thread_id());
  ConnectionGuard reader = VZ_TRY(database.read_lock());
  Transaction transaction = VZ_TRY(Transaction::begin(*reader, TransactionKind::Deferred));
  VZ_TRY(refuse_newer_chat_archive(*reader));
  std::optional<ChatThread> thread = VZ_TRY(load_from_connection(*reader, thread_id, kChatThreadLimits, mark));
  VZ_TRY(transaction.commit());
  return thread;
}

}  // namespace

DbResult<std::optional<PreparedChatThread>> prepare_chat_thread_input(const core::Uuid& thread_id, ChatThread thread,
                                                                      EmptyThread empty,
                                                                      const ChatThreadLimits& limits) {
  std::optional<ChatWrite> write = VZ_TRY(prepare_write(thread_id, thread, empty, limits));
  if (!write) return std::nullopt;
  return PreparedChatThread{.thread = write->changed ? std::move(*write->changed) : std::move(thread),
                            .payload = std::move(write->payload)};
}

DbResult<std::string> chat_payload_revision(const ChatThread& thread) {
  ChatThread redacted = thread;
  redacted.redact_plugin_results();
  redacted.pending_plan_action.reset();
  VZ_TRY(redacted.validate_scoped());
  const std::string payload = VZ_TRY(write_chat_payload(redacted));
  return core::sha256_hex(std::string_view(payload));
}

DbResult<ChatArchiveTotals> chat_archive_totals(Connection& connection) {
  Statement query =
      VZ_TRY(connection.prepare("SELECT thread_count, payload_bytes FROM chat_archive_totals WHERE singleton = 1"));
  if (!VZ_TRY(query.step())) return std::unexpected(AppError::database("query returned no rows"));
  ChatArchiveTotals totals{.thread_count = VZ_TRY(query.column_int64(0)),
                           .payload_bytes = VZ_TRY(query.column_int64(1))};
  if (totals.thread_count < 0 || totals.payload_bytes < 0) return std::unexpected(chat_damaged());
  return totals;
}

DbResult<ChatArchiveUsage> checked_chat_archive_usage(Connection& connection, const core::Uuid& thread_id) {
  const ChatArchiveTotals totals = VZ_TRY(chat_archive_totals(connection));
  Statement query = VZ_TRY(connection.prepare(kSelectThreadLengths));
  VZ_TRY(query.bind(1, thread_id));
  if (!VZ_TRY(query.step())) return ChatArchiveUsage{totals.payload_bytes, totals.payload_bytes};
  const std::int64_t length = VZ_TRY(query.column_int64(0));
  if (VZ_TRY(query.step())) return std::unexpected(chat_damaged());
  if (length < 0 || totals.payload_bytes < length) return std::unexpected(chat_damaged());
  return ChatArchiveUsage{totals.payload_bytes, totals.payload_bytes - length};
}

DbResult<std::optional<ChatThread>> load_chat_thread_from_connection(Connection& connection,
                                                                     const core::Uuid& thread_id,
                                                                     const ChatThreadLimits& limits) {
  return load_from_connection(connection, thread_id, limits, nullptr);
}

DbResult<std::optional<MarkedChatThread>> load_marked_chat_thread_from_connection(Connection& connection,
                                                                                  const core::Uuid& thread_id,
                                                                                  const StoredChatThreadMark* known,
                                                                                  const ChatThreadLimits& limits) {
  std::optional<StoredChatRow> row = VZ_TRY(read_chat_row(connection, thread_id, limits));
  if (!row) return std::nullopt;
  MarkedChatThread marked{.mark = {.payload_digest = core::sha256(std::string_view(row->payload)),
                                   .profile_id = row->profile_id,
                                   .updated_at_unix_ms = row->updated_at_unix_ms},
                          .thread = std::nullopt};
  if (known != nullptr && *known == marked.mark) {
    // The same payload read against the same columns passed every check of
    // the payload before; only the Agent, read from its own row, may differ.
    VZ_TRY(require_owner_id(connection, row->profile_id, chat_damaged()));
    return marked;
  }
  marked.thread = VZ_TRY(read_stored_payload(connection, thread_id, *row, limits));
  return marked;
}

DbResult<std::optional<LoadedChatThread>> load_chat_thread_with_mark(const Database& database,
                                                                     const core::Uuid& thread_id) {
  ChatStoreMark mark;
  std::optional<ChatThread> thread = VZ_TRY(load_on_reader(database, thread_id, &mark));
  if (!thread) return std::nullopt;
  return LoadedChatThread{.thread = std::move(*thread), .mark = mark};
}

DbResult<std::optional<ChatThread>> load_chat_thread(const Database& database, const core::Uuid& thread_id) {
  return load_on_reader(database, thread_id, nullptr);
}

DbResult<bool> replace_chat_thread_checked(const Database& database, const core::Uuid& thread_id,
                                           const std::optional<ChatThread>& expected,
                                           const std::optional<ChatThread>& next, ArchivedThreads archived,
                                           const ChatThreadLimits& limits) {
  if (thread_id.is_nil()) return std::unexpected(empty_thread_id());
  return replace_one(database, thread_id, present(expected), present(next), archived, limits);
}

DbResult<bool> replace_chat_threads_checked(const Database& database, std::span<const ChatThreadReplacement> changes,
                                            const ChatThreadLimits& limits) {
  if (changes.empty()) return true;
  std::vector<PreparedPair> prepared;
  prepared.reserve(changes.size());
  for (const ChatThreadReplacement& change : changes) {
    if (change.thread_id.is_nil()) return std::unexpected(empty_thread_id());
    prepared.push_back(VZ_TRY(prepare_pair(change.thread_id, present(change.expected), present(change.next), limits)));
  }
  ConnectionGuard writer = VZ_TRY(database.lock());
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (!VZ_TRY(replace_in_open_transaction(*writer, transaction, changes[i].thread_id, prepared[i].expected,
                                            prepared[i].next, ArchivedThreads::Ignore, limits))) {
      return false;
    }
  }
  VZ_TRY(transaction.commit());
  return true;
}

DbResult<bool> chat_attachment_referenced(const Database& database, const core::Uuid& thread_id,
                                          const core::Uuid& attachment_id) {
  ConnectionGuard reader = VZ_TRY(database.read_lock());
  Statement query = VZ_TRY(
      reader->prepare("SELECT EXISTS(SELECT 1 FROM chat_threads WHERE id=?1 AND instr(CAST(payload AS TEXT),?2)>0) OR "
                      "EXISTS(SELECT 1 FROM archived_chat_threads WHERE id=?1 AND instr(CAST(payload AS TEXT),?2)>0)"));
  VZ_TRY(query.bind_all(thread_id, attachment_id));
  return query.single_bool();
}

DbResult<bool> chat_attachment_thread_belongs_to_profile(const Database& database, const core::Uuid& thread_id,
                                                         const core::Uuid& profile_id) {
  ConnectionGuard reader = VZ_TRY(database.read_lock());
  Statement query =
      VZ_TRY(reader->prepare("SELECT EXISTS(SELECT 1 FROM chat_threads WHERE id=?1 AND profile_id=?2) OR "
                             "EXISTS(SELECT 1 FROM archived_chat_threads WHERE id=?1 AND profile_id=?2)"));
  VZ_TRY(query.bind_all(thread_id, profile_id));
  return query.single_bool();
}

DbResult<bool> chat_attachment_referenced(const PersistenceService& service, const core::Uuid& thread_id,
                                          const core::Uuid& attachment_id) {
  return chat_attachment_referenced(service.database(), thread_id, attachment_id);
}

DbResult<bool> chat_attachment_thread_belongs_to_profile(const PersistenceService& service, const core::Uuid& thread_id,
                                                         const core::Uuid& profile_id) {
  return chat_attachment_thread_belongs_to_profile(service.database(), thread_id, profile_id);
}

boost::asio::awaitable<DbResult<std::optional<ChatThread>>> load_chat_thread(PersistenceService service,
                                                                             core::Uuid thread_id) {
  auto body = [thread_id](const Database& database) { return load_chat_thread(database, thread_id); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> replace_chat_thread_if_unchanged(PersistenceService service,
                                                                        core::Uuid thread_id,
                                                                        std::optional<ChatThread> expected,
                                                                        std::optional<ChatThread> next) {
  auto body = [thread_id, expected = std::move(expected), next = std::move(next)](const Database& database) {
    return replace_chat_thread_checked(database, thread_id, expected, next, ArchivedThreads::Ignore);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::optional<LoadedChatThread>>> load_chat_thread_with_mark(PersistenceService service,
                                                                                             core::Uuid thread_id) {
  auto body = [thread_id](const Database& database) { return load_chat_thread_with_mark(database, thread_id); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::optional<MarkedChatWrite>>> replace_chat_thread_on_mark(
    PersistenceService service, core::Uuid thread_id, ChatStoreMark loaded, std::shared_ptr<const ChatThread> next) {
  auto body = [thread_id, loaded, next = std::move(next)](const Database& database) {
    if (thread_id.is_nil()) return DbResult<std::optional<MarkedChatWrite>>(std::unexpected(empty_thread_id()));
    return replace_on_mark(database, thread_id, loaded, *next);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<std::optional<RunningChatBase>>> replace_running_chat_thread(
    PersistenceService service, core::Uuid thread_id, RunningChatBase expected,
    std::shared_ptr<const ChatThread> next) {
  auto body = [thread_id, expected = std::move(expected), next = std::move(next)](const Database& database) {
    if (thread_id.is_nil()) return DbResult<std::optional<RunningChatBase>>(std::unexpected(empty_thread_id()));
    return replace_running(database, thread_id, expected, next.get());
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
