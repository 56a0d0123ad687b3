#pragma once

// The Files pane's unsaved edits, one document per user, workspace and
// Files scope in the documents table: "files-drafts:<sha256(owner)>:
// <workspace>:<scope>" (row version 1; the raw owner is never stored).
// Each entry names a workspace file by its path components and keeps the
// edited text with the revision of the file the edit started from.
//
// A stored document this build cannot use (another row version, over 8 MiB,
// anything but the exact members, a bound broken) reads as the fixed
// read-only document with a recovery message, and every save refuses it:
// the user's text is never overwritten or moved aside. A save is a
// compare-and-swap on the revision inside one immediate transaction, so of
// two editors saving from one revision the second is told its draft is
// kept but not stored. Drafts nobody touched for thirty days are deleted
// when the database opens, their text overwritten on disk as they go.
//
// The connection functions run on the caller's thread with the connection
// the caller holds; the service functions run on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"

namespace vz::persistence {
class PersistenceService;
}

namespace vz::persistence::files_drafts {

inline constexpr std::string_view kKeyPrefix = "files-drafts:";
inline constexpr std::int64_t kStaleAfterMs = 2'592'000'000;  // 30 days

inline constexpr std::size_t kMaxDraftFiles = 32;
inline constexpr std::size_t kMaxPathComponents = 128;
inline constexpr std::size_t kMaxComponentBytes = 1'024;
inline constexpr std::size_t kMaxPathBytes = 4'096;
inline constexpr std::size_t kMaxDraftTextBytes = 1'048'576;
inline constexpr std::size_t kMaxDocumentBytes = 8'388'608;
inline constexpr std::size_t kMaxOwnerBytes = 512;
inline constexpr std::uint64_t kMaxRevision = 9'007'199'254'740'990;  // 2^53 - 2

inline constexpr std::string_view kUnreadableMessage =
    "Saved Files drafts could not be read by this build. The original recovery data is preserved.";

struct FilesDraftEntry {
  std::vector<std::string> path;  // one string per component
  std::optional<std::string> draft_text;
  std::optional<std::string> baseline_revision;  // set whenever draft_text is

  friend bool operator==(const FilesDraftEntry&, const FilesDraftEntry&) = default;
};
VZ_DESCRIBED(FilesDraftEntry);

struct FilesDraftDocument {
  std::uint16_t schema_version = 1;
  std::uint64_t revision = 0;  // 0: nothing stored
  std::vector<FilesDraftEntry> files;
  std::optional<std::vector<std::string>> selected_path;
  bool read_only = false;
  std::optional<std::string> recovery_message;

  // Nothing stored yet.
  static FilesDraftDocument empty() { return {}; }
  // What a stored document this build cannot use reads as.
  static FilesDraftDocument unreadable();

  friend bool operator==(const FilesDraftDocument&, const FilesDraftDocument&) = default;
};
VZ_DESCRIBED(FilesDraftDocument);

// The entries and the selected path keep every bound: at most 32 entries
// of distinct paths of 1 to 128 plain components (1 to 1,024 bytes each,
// none ".", "..", or holding "/", ":", "\" or a control character; 4,096
// bytes in all), texts of at most 1 MiB with a lower-case SHA-256 baseline,
// and a selected path that is null or one entry's.
bool validate(const std::vector<FilesDraftEntry>& files, const std::optional<std::vector<std::string>>& selected_path);

// The document key of (owner, workspace, scope); "The Files recovery owner
// is invalid." for an owner over 512 bytes or only white space, or a nil id.
DbResult<std::string> document_key(std::string_view owner, const core::Uuid& workspace_id, const core::Uuid& scope_id);

// Fails only when the database does.
DbResult<FilesDraftDocument> load(Connection& connection, std::string_view key);

// Stores the next revision when the stored one is `expected_revision`.
DbResult<FilesDraftDocument> save(Connection& writer, std::string_view key, std::uint64_t expected_revision,
                                  std::vector<FilesDraftEntry> files,
                                  std::optional<std::vector<std::string>> selected_path);

boost::asio::awaitable<DbResult<FilesDraftDocument>> load_files_drafts(PersistenceService service, std::string key);
boost::asio::awaitable<DbResult<FilesDraftDocument>> save_files_drafts(
    PersistenceService service, std::string key, std::uint64_t expected_revision, std::vector<FilesDraftEntry> files,
    std::optional<std::vector<std::string>> selected_path);

// The shortest text above every text that starts with `prefix`, or none when
// the prefix is only U+10FFFF characters (or empty). "files-drafts:" gives
// "files-drafts;".
std::optional<std::string> prefix_upper_bound(std::string_view prefix);

// Deletes the version-1 documents whose key starts with `prefix` and that
// were last written before `cutoff_unix_ms`, in one immediate transaction
// with secure deletion switched on for it (and set back afterwards). Answers
// how many were deleted; with nothing to delete, no setting is touched and no
// transaction opened.
DbResult<std::uint64_t> prune_stale_documents_with_prefix(Connection& connection, std::string_view prefix,
                                                          std::int64_t cutoff_unix_ms);

// The drafts last written more than thirty days before `now_unix_ms`.
DbResult<std::uint64_t> prune_stale_files_drafts(Connection& connection, std::int64_t now_unix_ms);
// The prune as a start-up repair: "files.stale_drafts_pruned" {pruned} when
// it deleted any, "files.stale_drafts_prune_failed" when it failed.
StartupRepair stale_drafts_repair();

}  // namespace vz::persistence::files_drafts
