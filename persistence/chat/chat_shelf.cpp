/*
 * Moves chats between the live table and the archive shelf, and lists, restores, purges and
 * expires what is shelved. Each move checks the row, writes one table and deletes from the other
 * inside a single immediate transaction, so both changes commit together. A result of false means
 * the chat is gone, has changed or has its id in use, while refused or damaged data is an error.
 * Expiry is worked out from the time the caller passes in, and expired rows are hidden from
 * restores and listings even before a cleanup deletes them.
 */
#include "persistence/chat/chat_shelf.hpp"

#include <limits>
#include <utility>

#include "libs/core/crypto.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/agent_rows/agent_rows.hpp"
#include "persistence/chat/chat_tables.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

using domain::ChatThread;

namespace {

namespace codec = core::codec;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// `IS` also matches a null profile, which `=` would not, so general chats expire too. Each run
// removes at most 100 rows, oldest first; expired rows beyond that wait for a later run. Rows of
// another schema version are left alone.
constexpr std::string_view kCleanupShelf =
    "DELETE FROM archived_chat_threads WHERE id IN (SELECT id FROM archived_chat_threads WHERE profile_id IS ?1 "
    "AND schema_version = 1 AND archived_at_unix_ms <= ?2 ORDER BY archived_at_unix_ms LIMIT 100)";
constexpr std::string_view kInsertShelved =
    "INSERT INTO archived_chat_threads(id, profile_id, schema_version, archived_at_unix_ms, revision, payload) "
    "VALUES (?1, ?2, 1, ?3, ?4, ?5)";
constexpr std::string_view kDeleteLive = "DELETE FROM chat_threads WHERE id = ?1";
// Id, scope, revision and expiry are matched together, so a stale revision or an expired row looks
// just like a missing one. The strict `>` mirrors the `<=` of the cleanup: a row exactly at the
// cutoff counts as expired in both.
constexpr std::string_view kSelectShelved =
    "SELECT schema_version, length(payload), payload FROM archived_chat_threads "
    "WHERE id = ?1 AND profile_id IS ?2 AND revision = ?3 AND archived_at_unix_ms > ?4";
constexpr std::string_view kInsertRestored =
    "INSERT INTO chat_threads(id, profile_id, updated_at_unix_ms, payload) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kDeleteShelved = "DELETE FROM archived_chat_threads WHERE id = ?1";
// The length is always returned, but the payload only up to the given size, so an oversized one is
// not handed over just to be rejected. The newest 1000 rows are read, and rows that turn out
// unreadable count towards that number.
constexpr std::string_view kListShelf =
    "SELECT id, schema_version, archived_at_unix_ms, revision, length(payload), "
    "CASE WHEN length(payload) <= ?3 THEN payload ELSE NULL END FROM archived_chat_threads "
    "WHERE profile_id IS ?1 AND archived_at_unix_ms > ?2 ORDER BY archived_at_unix_ms DESC LIMIT 1000";

constexpr RecoveryNotice kNewerArchivedChats{
    "future_archived_chats", "Some archived chats were written by a newer Velmora build and are not listed."};

constexpr auto kEntry = codec::record<ArchivedChatEntry>(
    "ArchivedChatEntry", codec::field("schemaVersion", &ArchivedChatEntry::schema_version),
    codec::field("id", &ArchivedChatEntry::id), codec::field("profileId", &ArchivedChatEntry::profile_id),
    codec::field("title", &ArchivedChatEntry::title), codec::field("revision", &ArchivedChatEntry::revision),
    codec::field("archivedAtUnixMs", &ArchivedChatEntry::archived_at_unix_ms),
    codec::field("expiresAtUnixMs", &ArchivedChatEntry::expires_at_unix_ms));

AppError too_large_to_archive() {
  return AppError::invalid_request(
      "This chat is too large to archive. It stays in your history, where you can still delete it.");
}

// Signed overflow is undefined, so the sum stops at the largest value. The test subtracts instead
// of adding and so cannot overflow itself: with b = 5 and a three below the maximum, a is greater
// than kInt64Max - 5 and the maximum is returned. The guard is for a positive b, which suits the
// sizes and the retention time added here.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kInt64Max - b) return kInt64Max;
  return a + b;
}

// Both moves call this before they touch a row. Listing does not: it judges each row by its own
// version and counts the newer ones.
DbResult<void> refuse_newer_archive(Connection& connection) {
  if (VZ_TRY(chat_archive_schema_version(connection)) >= 2) return std::unexpected(AppError::unsupported_schema());
  return {};
}

// The stored thread of a shelf row, checked as every reader of the shelf
// checks it: it reads, validates whole, and carries this id and scope.
DbResult<ChatThread> read_shelved_thread(std::string_view payload, const core::Uuid& id,
                                         const std::optional<core::Uuid>& profile_id) {
  auto thread =
      domain::parse_chat_thread_json(payload, {.max_bytes = static_cast<std::size_t>(kArchivedChatSanityBytes)});
  if (!thread) return std::unexpected(AppError::serialization(thread.error().message));
  VZ_TRY(thread->validate_scoped());
  // The payload carries its own id and scope, which must agree with those asked for. Otherwise a
  // payload filed under the wrong row could bring a chat back into another profile.
  if (thread->id != id || thread->profile_id != profile_id) return std::unexpected(AppError::persisted_data_invalid());
  return std::move(*thread);
}

// The move onto the shelf inside its open transaction; false, rolled back,
// when the live thread is gone or not the one the caller saw.
DbResult<bool> archive_in_transaction(Connection& writer, Transaction& transaction, const PreparedChatThread& prepared,
                                      std::string_view live_revision, std::int64_t now_unix_ms,
                                      const ArchiveShelfLimits& limits) {
  const ChatThread& thread = prepared.thread;
  VZ_TRY(refuse_newer_archive(writer));
  const std::optional<ChatThread> live = VZ_TRY(load_chat_thread_from_connection(writer, thread.id, limits.live));
  // The whole thread is compared, not only its id, so a chat edited since the caller read it is
  // not archived in its older form. The comparison works because the caller's thread was first
  // brought into its stored form.
  if (!live || *live != thread) {
    transaction.rollback();
    return false;
  }
  // Runs before the space check, so expired chats of this scope do not count against the new one.
  VZ_TRY(cleanup_archived_chats(writer, thread.profile_id, now_unix_ms));
  const auto payload_bytes = static_cast<std::int64_t>(prepared.payload.size());
  // A payload of exactly the limit is accepted. On an error the function returns before the
  // commit.
  if (payload_bytes > limits.max_chat_bytes) return std::unexpected(too_large_to_archive());
  VZ_TRY(check_archive_shelf_space(writer, payload_bytes, limits.max_shelf_bytes));
  // The random part gives each archiving its own revision, even for an unchanged chat. A revision
  // from an earlier listing therefore cannot restore or purge the chat after it was restored and
  // archived again.
  const std::string revision = core::sha256_hex(std::string(live_revision) + ":" + core::Uuid::v4().to_string());
  Statement insert = VZ_TRY(writer.prepare(kInsertShelved));
  VZ_TRY(insert.bind_all(thread.id, thread.profile_id, now_unix_ms, revision, Blob{prepared.payload}));
  VZ_TRY(insert.run());
  Statement remove = VZ_TRY(writer.prepare(kDeleteLive));
  VZ_TRY(remove.bind_all(thread.id));
  VZ_TRY(remove.run());
  // Exactly one live row must have gone. Committing after a delete that matched nothing would
  // leave a shelf row without a matching removal.
  if (writer.changes() != 1) return std::unexpected(AppError::persisted_data_invalid());
  VZ_TRY(transaction.commit());
  return true;
}

// The shelf row a restore or purge names, read and checked.
struct ShelvedChat {
  ChatThread thread;
  // The stored bytes are kept beside the parsed thread, because a restore measures and inserts
  // them as they are instead of writing the thread out again.
  std::string payload;
};

DbResult<std::optional<ShelvedChat>> select_shelved(Connection& writer, const core::Uuid& id,
                                                    const std::optional<core::Uuid>& profile_id,
                                                    std::string_view shelf_revision, std::int64_t now_unix_ms) {
  Statement query = VZ_TRY(writer.prepare(kSelectShelved));
  VZ_TRY(query.bind_all(id, profile_id, shelf_revision, archive_expiry_cutoff(now_unix_ms)));
  // No matching row is not an error; the caller turns it into false.
  if (!VZ_TRY(query.step())) return std::nullopt;
  // Checked before the payload is parsed, since the payload is read by the rules of version 1.
  // Lower versions are refused as well as higher ones.
  if (VZ_TRY(query.column_int64(0)) != 1) return std::unexpected(AppError::unsupported_schema());
  // The length is checked before the payload is read.
  if (VZ_TRY(query.column_int64(1)) > kArchivedChatSanityBytes) {
    return std::unexpected(AppError::persisted_data_invalid());
  }
  ShelvedChat shelved{.thread = {}, .payload = VZ_TRY(query.column_bytes_as_text(2))};
  shelved.thread = VZ_TRY(read_shelved_thread(shelved.payload, id, profile_id));
  return shelved;
}

// Puts the shelved chat back among the live threads; false when a live
// thread has its id.
DbResult<bool> restore_live(Connection& writer, const ShelvedChat& shelved, const ArchiveShelfLimits& limits) {
  const ChatThread& thread = shelved.thread;
  // A live thread with this id wins. The caller then rolls back, so the shelved chat stays where
  // it is.
  if (VZ_TRY(load_chat_thread_from_connection(writer, thread.id, limits.live))) return false;
  // The live store holds no thread without items; such an entry could
  // only come back as damage.
  if (thread.items.empty()) return std::unexpected(AppError::persisted_data_invalid());
  // A chat that belongs to a profile needs that profile to pass its check. A general chat has none
  // and skips this.
  if (thread.profile_id) VZ_TRY(require_valid_agent_profile(writer, *thread.profile_id));
  const ChatArchiveUsage usage = VZ_TRY(checked_chat_archive_usage(writer, thread.id));
  const auto added = static_cast<std::int64_t>(shelved.payload.size());
  // Both the single chat and the new total must fit, and a value equal to its limit passes. With
  // 900 bytes in use and a limit of 1,000, a chat of 100 is restored and one of 101 is refused. A
  // total too big to represent saturates and is refused for any limit below the maximum.
  if (added > limits.live.max_thread_payload_bytes ||
      saturating_add(usage.total_bytes, added) > limits.live.max_live_payload_bytes) {
    return std::unexpected(AppError::invalid_request("The chat archive is too large."));
  }
  Statement insert = VZ_TRY(writer.prepare(kInsertRestored));
  // The chat returns with the update time it had when archived, not the time of the restore.
  VZ_TRY(insert.bind_all(thread.id, thread.profile_id, thread.updated_at_unix_ms, Blob{shelved.payload}));
  VZ_TRY(insert.run());
  return true;
}

DbResult<bool> finish_in_transaction(Connection& writer, Transaction& transaction, const core::Uuid& id,
                                     const std::optional<core::Uuid>& profile_id, std::string_view shelf_revision,
                                     std::int64_t now_unix_ms, FinishArchived finish,
                                     const ArchiveShelfLimits& limits) {
  VZ_TRY(refuse_newer_archive(writer));
  // A purge reads and validates the row just as a restore does, so a row that fails the checks
  // ends either one with an error and stays on the shelf.
  const std::optional<ShelvedChat> shelved =
      VZ_TRY(select_shelved(writer, id, profile_id, shelf_revision, now_unix_ms));
  if (!shelved) {
    transaction.rollback();
    return false;
  }
  // The first test short-circuits, so a purge never touches the live table. When a restore finds
  // the id in use, the shelf row must survive, hence the rollback before the delete.
  if (finish == FinishArchived::Restore && !VZ_TRY(restore_live(writer, *shelved, limits))) {
    transaction.rollback();
    return false;
  }
  // The id alone is enough here, as scope and revision were matched above in the same write
  // transaction.
  Statement remove = VZ_TRY(writer.prepare(kDeleteShelved));
  VZ_TRY(remove.bind_all(id));
  VZ_TRY(remove.run());
  // Part of the same transaction: if the cleanup fails, the restore or purge is not committed
  // either.
  VZ_TRY(cleanup_archived_chats(writer, profile_id, now_unix_ms));
  VZ_TRY(transaction.commit());
  return true;
}

// Why one listed row is left out, or nothing when it reads.
enum class RowProblem : std::uint8_t { Damaged, Newer };

// One listed row as an entry, or why it is left out.
std::expected<ArchivedChatEntry, RowProblem> read_listed_row(Statement& row,
                                                             const std::optional<core::Uuid>& profile_id) {
  auto id_text = row.column_text(0);
  auto version = row.column_int64(1);
  auto archived_at = row.column_int64(2);
  auto revision = row.column_text(3);
  auto length = row.column_int64(4);
  // A column that cannot be read makes this one row damaged instead of failing the whole listing.
  if (!id_text || !version || !archived_at || !revision || !length) return std::unexpected(RowProblem::Damaged);
  // The version is judged before size and payload, so a newer row is reported as newer whatever it
  // holds. Version 2 is newer, while 0 or a negative version is damage.
  if (*version != 1) return std::unexpected(*version > 1 ? RowProblem::Newer : RowProblem::Damaged);
  // The null test matches the query, which withholds a payload over the size limit.
  if (*length > kArchivedChatSanityBytes || row.column_is_null(5)) return std::unexpected(RowProblem::Damaged);
  auto payload = row.column_bytes_as_text(5);
  if (!payload) return std::unexpected(RowProblem::Damaged);
  const std::optional<core::Uuid> id = core::Uuid::parse(*id_text);
  if (!id) return std::unexpected(RowProblem::Damaged);
  auto thread = read_shelved_thread(*payload, *id, profile_id);
  // The id as stored, byte for byte: an upper-case alias is damage.
  if (!thread || thread->id.to_string() != *id_text) return std::unexpected(RowProblem::Damaged);
  return ArchivedChatEntry{.schema_version = 1,
                           .id = *id,
                           .profile_id = profile_id,
                           .title = std::move(thread->title),
                           .revision = std::move(*revision),
                           .archived_at_unix_ms = *archived_at,
                           .expires_at_unix_ms = saturating_add(*archived_at, kArchiveRetentionMs)};
}

DbResult<ArchivedChatListing> read_listing(Connection& reader, const std::optional<core::Uuid>& profile_id,
                                           std::int64_t now_unix_ms) {
  Statement rows = VZ_TRY(reader.prepare(kListShelf));
  VZ_TRY(rows.bind_all(profile_id, archive_expiry_cutoff(now_unix_ms), kArchivedChatSanityBytes));
  ArchivedChatListing listing;
  // Only a failing step ends the listing with an error. Rows that cannot be shown are counted, so
  // the caller can report them.
  while (VZ_TRY(rows.step())) {
    auto entry = read_listed_row(rows, profile_id);
    if (entry) {
      listing.entries.push_back(std::move(*entry));
    } else if (entry.error() == RowProblem::Newer) {
      ++listing.newer;
    } else {
      ++listing.skipped;
    }
  }
  return listing;
}

DbResult<void> cleanup_in_transaction(const Database& database, const std::optional<core::Uuid>& profile_id,
                                      std::int64_t now_unix_ms) {
  // Locals are destroyed in reverse order, so the transaction ends before the guard lets go of the
  // connection. Keep the guard declared first.
  ConnectionGuard writer = VZ_TRY(database.lock());
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  VZ_TRY(cleanup_archived_chats(*writer, profile_id, now_unix_ms));
  return transaction.commit();
}

}  // namespace

// Rows archived at or before the returned time are expired. If the retention were 1,000 ms, a
// clock of 5,000 would give 4,000: a row from 4,000 is expired and one from 4,001 is not. A clock
// too close to the smallest value would overflow the subtraction, so it yields that smallest
// value.
std::int64_t archive_expiry_cutoff(std::int64_t now_unix_ms) {
  if (now_unix_ms < kInt64Min + kArchiveRetentionMs) return kInt64Min;
  return now_unix_ms - kArchiveRetentionMs;
}

core::Json to_json(const ArchivedChatEntry& entry) { return kEntry.write(entry); }

VZ_DESCRIBE(kEntry)

DbResult<void> cleanup_archived_chats(Connection& connection, const std::optional<core::Uuid>& profile_id,
                                      std::int64_t now_unix_ms) {
  // Opens no transaction of its own, so that it can run inside a move. The caller must hold a
  // connection that may write.
  Statement cleanup = VZ_TRY(connection.prepare(kCleanupShelf));
  VZ_TRY(cleanup.bind_all(profile_id, archive_expiry_cutoff(now_unix_ms)));
  return cleanup.run();
}

DbResult<bool> archive_chat(const Database& database, const ChatThread& thread, std::string_view live_revision,
                            std::int64_t now_unix_ms, const ArchiveShelfLimits& limits) {
  // The stored form of the caller's thread (validated, redacted) and its
  // payload, before the writer is taken.
  const std::optional<PreparedChatThread> prepared =
      VZ_TRY(prepare_chat_thread_input(thread.id, thread, EmptyThread::Absent, limits.live));
  // A thread without items is never live.
  if (!prepared) return false;
  // The writer is taken only once the input is known to be good, so validating a large chat does
  // not hold up other writers.
  ConnectionGuard writer = VZ_TRY(database.lock());
  // An immediate transaction claims the write lock at the start, so no other writer can change the
  // live chat between the comparison and the delete.
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  return archive_in_transaction(*writer, transaction, *prepared, live_revision, now_unix_ms, limits);
}

DbResult<bool> finish_archived_chat(const Database& database, const core::Uuid& id,
                                    const std::optional<core::Uuid>& profile_id, std::string_view shelf_revision,
                                    std::int64_t now_unix_ms, FinishArchived finish, const ArchiveShelfLimits& limits) {
  // Lock first, then transaction, as in the archiving move; the row found by the select is then
  // still the same one when it is deleted.
  ConnectionGuard writer = VZ_TRY(database.lock());
  Transaction transaction = VZ_TRY(Transaction::begin(*writer, TransactionKind::Immediate));
  return finish_in_transaction(*writer, transaction, id, profile_id, shelf_revision, now_unix_ms, finish, limits);
}

DbResult<ArchivedChatListing> list_archived_chats(const Database& database, const std::optional<core::Uuid>& profile_id,
                                                  std::int64_t now_unix_ms) {
  // Commits and releases the writer before the reader is taken, so the listing sees the result and
  // does not hold the writer while it parses payloads. A failed cleanup fails the listing.
  VZ_TRY(cleanup_in_transaction(database, profile_id, now_unix_ms));
  ConnectionGuard reader = VZ_TRY(database.read_lock());
  Transaction transaction = VZ_TRY(Transaction::begin(*reader, TransactionKind::Deferred));
  ArchivedChatListing listing = VZ_TRY(read_listing(*reader, profile_id, now_unix_ms));
  VZ_TRY(transaction.commit());
  // The warning carries only the count and the kind of scope, with no ids or titles.
  if (listing.skipped > 0) {
    core::log_warn("chat.archived_chats_skipped",
                   {{"count", listing.skipped}, {"scope", profile_id ? "agent" : "general"}});
  }
  if (listing.newer > 0) database.held_notices().hold(kNewerArchivedChats);
  return listing;
}

// Asks about the id alone. Scope, version and expiry are ignored, so an expired chat that has not
// been cleaned up yet still counts as existing.
DbResult<bool> archived_chat_exists(const Database& database, const core::Uuid& id) {
  ConnectionGuard reader = VZ_TRY(database.read_lock());
  Statement query = VZ_TRY(reader->prepare("SELECT 1 FROM archived_chat_threads WHERE id = ?1"));
  VZ_TRY(query.bind(1, id));
  return query.step();
}

// Parameters are taken by value because a coroutine can outlive the caller's arguments; references
// could dangle once it suspends.
boost::asio::awaitable<DbResult<bool>> archive_chat(PersistenceService service, ChatThread thread,
                                                    std::string live_revision, std::int64_t now_unix_ms) {
  // The closure owns the thread and the revision, which the blocking overload takes by reference
  // and by view. Limits are not passed, so this path uses the default ones.
  auto body = [thread = std::move(thread), live_revision = std::move(live_revision), now_unix_ms](
                  const Database& database) { return archive_chat(database, thread, live_revision, now_unix_ms); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> finish_archived_chat(PersistenceService service, core::Uuid id,
                                                            std::optional<core::Uuid> profile_id,
                                                            std::string shelf_revision, std::int64_t now_unix_ms,
                                                            FinishArchived finish) {
  // Only the revision is worth moving; the other captures are small values. As above, the default
  // limits apply.
  auto body = [id, profile_id, shelf_revision = std::move(shelf_revision), now_unix_ms,
               finish](const Database& database) {
    return finish_archived_chat(database, id, profile_id, shelf_revision, now_unix_ms, finish);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<ArchivedChatListing>> list_archived_chats(PersistenceService service,
                                                                          std::optional<core::Uuid> profile_id,
                                                                          std::int64_t now_unix_ms) {
  // Cleanup and read both happen inside this one body, so a single awaited call covers the whole
  // listing.
  auto body = [profile_id, now_unix_ms](const Database& database) {
    return list_archived_chats(database, profile_id, now_unix_ms);
  };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

boost::asio::awaitable<DbResult<bool>> archived_chat_exists(PersistenceService service, core::Uuid id) {
  auto body = [id](const Database& database) { return archived_chat_exists(database, id); };
  auto pending = service.run(std::move(body));
  co_return co_await std::move(pending);
}

}  // namespace vz::persistence
