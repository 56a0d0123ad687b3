#pragma once

// The archive shelf: chats the user archived wait here, whole, for thirty
// days, apart from the live threads, in `archived_chat_threads`. Archiving
// moves a live thread onto the shelf in one transaction; restoring moves it
// back the same way; purging drops it for good. An entry archived thirty
// days or more ago is expired: every operation treats it as absent, and
// each writing call deletes up to 100 expired entries of its scope.
//
// A scope is the general chats (no profile) or one standing Agent's chats.
// Listing, clean-up, restore and purge work within one scope; the shelf's
// byte quota counts every scope together.
//
// Each entry carries a shelf revision: the SHA-256 of the thread's live
// revision, a colon and a fresh random UUID, so that a restore or purge is
// tied to the one archiving the window listed, even when the same content is
// archived again.
//
// The functions over a `Database` take their connection themselves and
// block; the PersistenceService forms run them on the blocking pool. No
// shelf state lives in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/chat/chat_thread.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/chat/chat_tables.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {

class PersistenceService;

// How long an archived chat stays: thirty days.
inline constexpr std::int64_t kArchiveRetentionMs = 2'592'000'000;
// Expired entries one clean-up deletes, oldest first.
inline constexpr std::int64_t kArchiveCleanupBatch = 100;
// Entries one listing returns, newest first.
inline constexpr std::int64_t kArchivedChatListLimit = 1'000;
// A stored payload above this is damage, whatever the table admits.
inline constexpr std::int64_t kArchivedChatSanityBytes = 268'435'456;

// The byte limits of the shelf; tests pass smaller ones.
struct ArchiveShelfLimits {
  // One chat's payload on the shelf: the table's CHECK.
  std::int64_t max_chat_bytes = kMaxArchivedChatPayloadBytes;
  // Every archived payload together, the new one included.
  std::int64_t max_shelf_bytes = kMaxArchivedChatTotalBytes;
  // The live store, which a restore writes into.
  ChatThreadLimits live = kChatThreadLimits;
};
inline constexpr ArchiveShelfLimits kArchiveShelfLimits{};

// now - 30 days, saturating: an entry is on the shelf while its archive
// time is later than this, expired at or before it.
std::int64_t archive_expiry_cutoff(std::int64_t now_unix_ms);

// One entry of a listing.
struct ArchivedChatEntry {
  std::uint16_t schema_version = 1;
  core::Uuid id;
  std::optional<core::Uuid> profile_id;  // the scope
  std::string title;
  std::string revision;  // the shelf revision
  std::int64_t archived_at_unix_ms = 0;
  std::int64_t expires_at_unix_ms = 0;  // archived + 30 days, saturating

  friend bool operator==(const ArchivedChatEntry&, const ArchivedChatEntry&) = default;
};

// {"schemaVersion", "id", "profileId" (null for a general chat), "title",
// "revision", "archivedAtUnixMs", "expiresAtUnixMs"}.
core::Json to_json(const ArchivedChatEntry& entry);
VZ_DESCRIBED(ArchivedChatEntry);

// A listing: the entries that read, and what it left out. One entry that
// does not read never hides the others.
struct ArchivedChatListing {
  std::vector<ArchivedChatEntry> entries;
  // Entries left out because they are damaged (logged once per listing).
  std::int64_t skipped = 0;
  // Entries left out because a newer build wrote them; such data is never
  // rewritten or removed here. The window is told once, at its next
  // first-screen load (a held "future_archived_chats" notice).
  std::int64_t newer = 0;
};

enum class FinishArchived : std::uint8_t { Restore, Purge };

// The expiry clean-up of one scope, inside the caller's open transaction:
// deletes up to 100 of the scope's schema-1 entries archived at or before
// the cut-off, oldest first. Entries of other scopes and other schema
// versions are never touched.
DbResult<void> cleanup_archived_chats(Connection& connection, const std::optional<core::Uuid>& profile_id,
                                      std::int64_t now_unix_ms);

// Moves the live thread onto the shelf, in one "BEGIN IMMEDIATE"
// transaction. `thread` is the thread as the caller last saw it and
// `live_revision` its revision. False when nothing changed because the live
// thread is gone or differs from `thread`. Failures: a newer chat archive
// (UnsupportedSchema); a chat whose payload is over `max_chat_bytes`
// ("This chat is too large to archive. It stays in your history, where you
// can still delete it."); a full shelf ("Archived chats exceeded the storage
// limit."); an id already on the shelf (a database failure). Any failure
// leaves both tables as they were.
DbResult<bool> archive_chat(const Database& database, const domain::ChatThread& thread, std::string_view live_revision,
                            std::int64_t now_unix_ms, const ArchiveShelfLimits& limits = kArchiveShelfLimits);

// Takes the entry of `id`, this scope and this shelf revision, archived
// less than 30 days before now, off the shelf: back into the live threads
// (restore) or for good (purge), then cleans the scope; one transaction.
// False when nothing changed: no such unexpired entry, or (restore) a live
// thread with that id exists. The entry is checked first, for a purge too:
// another schema version is UnsupportedSchema; a payload that does not
// read is a serialization failure or the thread's own invalid request; an
// oversized payload or another id or scope is PersistedDataInvalid. A
// restore also needs the Agent of its scope ("The agent no longer
// exists.") and room in the live store ("The chat archive is too large.").
DbResult<bool> finish_archived_chat(const Database& database, const core::Uuid& id,
                                    const std::optional<core::Uuid>& profile_id, std::string_view shelf_revision,
                                    std::int64_t now_unix_ms, FinishArchived finish,
                                    const ArchiveShelfLimits& limits = kArchiveShelfLimits);

// The scope's unexpired entries, newest first, at most 1,000. The scope's
// clean-up runs first in a transaction of its own, so a listing that then
// fails keeps the clean-up; the entries are read in one read transaction.
DbResult<ArchivedChatListing> list_archived_chats(const Database& database, const std::optional<core::Uuid>& profile_id,
                                                  std::int64_t now_unix_ms);

// Whether any shelf row has this id, whatever its scope, version or age.
// One statement on a reader.
DbResult<bool> archived_chat_exists(const Database& database, const core::Uuid& id);

// The async forms, each one body on the blocking pool.
boost::asio::awaitable<DbResult<bool>> archive_chat(PersistenceService service, domain::ChatThread thread,
                                                    std::string live_revision, std::int64_t now_unix_ms);
boost::asio::awaitable<DbResult<bool>> finish_archived_chat(PersistenceService service, core::Uuid id,
                                                            std::optional<core::Uuid> profile_id,
                                                            std::string shelf_revision, std::int64_t now_unix_ms,
                                                            FinishArchived finish);
boost::asio::awaitable<DbResult<ArchivedChatListing>> list_archived_chats(PersistenceService service,
                                                                          std::optional<core::Uuid> profile_id,
                                                                          std::int64_t now_unix_ms);
boost::asio::awaitable<DbResult<bool>> archived_chat_exists(PersistenceService service, core::Uuid id);

}  // namespace vz::persistence
