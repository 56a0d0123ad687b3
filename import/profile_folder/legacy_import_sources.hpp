#pragma once

// The first stage of a profile-folder import: the chosen folder's sources
// are opened through the checked file layer (legacy_import_files_current),
// read whole into memory, the chat archive database turned into one JSON
// array of chats through a private copy (the user's database is never opened
// in place), everything read a second time to prove that nothing changed,
// and the whole digested. The preview and the apply run it on the blocking
// pool; the apply compares its digest with the preview's.
//
// Blocking functions without shared state; any thread may call them.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "import/profile_folder/legacy_import_files_current.hpp"
#include "import/profile_folder/legacy_import_rows.hpp"
#include "libs/core/crypto.hpp"

struct sqlite3;

namespace vz::import {

enum class LegacyImportFailureKind : std::uint8_t {
  Unavailable,    // the folder, a source or a private folder cannot be opened, trusted, read, created or written
  RecoveryWrite,  // writing the recovery copy failed
  TooLarge,       // a size or count bound is exceeded
  Invalid,        // content breaks a rule (schema version, ids, payload shape)
  Changed,        // the sources differ between two reads, or from the previewed digest
  Internal,       // a database or serialization failure
};

// A source file that the checked file layer refused, and why: told to the
// user beside the import's failure.
struct RefusedSource {
  std::string_view file;  // one of kLegacySourceFileNames
  SourceRefusal reason = SourceRefusal::Unreadable;
  friend bool operator==(const RefusedSource&, const RefusedSource&) = default;
};

struct LegacyImportFailure {
  LegacyImportFailureKind kind = LegacyImportFailureKind::Internal;
  std::string label;  // RecoveryWrite: the item that failed; empty otherwise
  std::optional<RefusedSource> refused = std::nullopt;  // Unavailable: the source file refused, when one was

  // Every kind reaches the window as the one import failure.
  std::string_view code() const { return "legacy_import_failed"; }
  domain::StaticSentence message() const {
    return "Import could not complete. Original source files remain unchanged. Choose the folder again to retry.";
  }
  friend bool operator==(const LegacyImportFailure&, const LegacyImportFailure&) = default;
};

template <typename T>
using ImportResult = std::expected<T, LegacyImportFailure>;

inline constexpr std::uint64_t kMaxLegacyArchiveFileBytes = 67'108'864;  // each file of the chat archive

// One file of the chat archive snapshot; the name is one of the fixed three.
struct LegacyArchiveFile {
  std::string_view name;
  std::string bytes;
  friend bool operator==(const LegacyArchiveFile&, const LegacyArchiveFile&) = default;
};
// chats.sqlite3, then chats.sqlite3-wal and chats.sqlite3-shm when present.
using LegacyArchiveSnapshot = std::vector<LegacyArchiveFile>;

// None when `root/chats.sqlite3` is missing; a refused file is Unavailable,
// the files kept over `budget` together TooLarge.
ImportResult<std::optional<LegacyArchiveSnapshot>> read_legacy_archive_snapshot(const std::filesystem::path& root,
                                                                                 std::uint64_t budget);

// The chats source built from a snapshot: the payloads of the archive's
// chat_threads rows as one JSON array, read from a private copy.
ImportResult<std::string> legacy_archive_chats(const LegacyArchiveSnapshot& snapshot);
// The same read from an archive already open as the copy is (query-only,
// its schema untrusted, inside a deferred transaction): schema version "1",
// at most 4,096 rows and 64 MiB of payloads, each one JSON object whose
// `id` is its row's, in id order.
ImportResult<std::string> legacy_archive_chats_in(sqlite3* archive);

struct NativeSourceAtPath {
  std::filesystem::path path;
  std::string_view name;  // the source file's name, one of kLegacySourceFileNames
  NativeLegacyImportSource source;
};

// `root/name` through the checked opener: none when missing, Unavailable
// (naming the file and why) when refused. `name` is one of the source file
// names, kept by the failure: a text of static storage.
ImportResult<std::optional<NativeSourceAtPath>> preflight(const std::filesystem::path& root, std::string_view name,
                                                         std::uint64_t max_bytes);

// True when the two paths have the same components; a trailing separator
// does not matter. Letter case does: file systems here are case-sensitive,
// and a folder reached through a link whose target differs only in case
// must not pass for its canonical self.
bool path_matches_canonical(const std::filesystem::path& path, const std::filesystem::path& canonical);

// The bytes of one import, in the order of its digest.
struct OwnedSources {
  std::optional<LegacyArchiveSnapshot> snapshot;
  std::optional<std::string> agents;
  std::optional<std::string> workspaces;
  std::optional<std::string> routines;
  std::optional<std::string> chats;  // from the archive when there is one, else chats.json

  // SHA-256 over the framed snapshot and sources (see the .cpp).
  core::Sha256Digest digest() const;
  // The four JSON texts as the planner reads them, borrowed from this.
  LegacyImportSources planner_sources() const;
  friend bool operator==(const OwnedSources&, const OwnedSources&) = default;
};

// The four JSON sources of a folder, opened and checked, not yet read.
class PreflightSources {
 public:
  // `folder` is the canonical path of the chosen folder: a real directory
  // (not a link) whose path matches its canonical form. The four sources
  // are checked within their bounds and 128 MiB together.
  static ImportResult<PreflightSources> open(const std::filesystem::path& folder);
  // Reads everything twice (archive, sources) and gives the first reading.
  // `between_reads`, when given, runs after the first reading (tests change
  // the folder there).
  static ImportResult<OwnedSources> read(PreflightSources sources,
                                         const std::function<void()>& between_reads = {});

 private:
  PreflightSources() = default;

  std::filesystem::path folder_;
  std::optional<NativeSourceAtPath> agents_, workspaces_, routines_, chats_;
};

// What the preview keeps of a folder it read.
struct PreparedLegacySources {
  std::filesystem::path canonical_root;
  OwnedSources sources;
  core::Sha256Digest digest{};
};

// The preview's step on the disk: `picked` must itself be a folder (not a
// link to one) whose path is its canonical form; its sources are then
// opened, read and digested.
ImportResult<PreparedLegacySources> prepare_legacy_sources(const std::filesystem::path& picked);

// The apply's step on the disk: the folder read again must digest to what
// the preview kept, else Changed.
ImportResult<OwnedSources> reverify_legacy_sources(const std::filesystem::path& canonical_root,
                                                   const core::Sha256Digest& previewed);

}  // namespace vz::import
