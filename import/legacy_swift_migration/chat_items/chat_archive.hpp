#pragma once

// The older Mac application's chat archive, `chats.sqlite3`: one row per
// thread in `chat_threads`, each holding the whole thread as one JSON
// document in its BLOB `payload`. The migration's private staged copy is
// opened read-write (so SQLite may use its copied write-ahead log) without
// creating it, with "query_only" on and "trusted_schema" off for the
// connection's whole life: the archive is never changed and its schema is
// not trusted. Only the tables and columns named below are read.
//
// Every function blocks; call them on the blocking pool. One `ChatArchive`
// serves one run of the chats item; the row tasks share it behind its
// mutex, held only while a payload is read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "import/legacy_swift_migration/chat_items/chat_conversion.hpp"
#include "import/legacy_swift_migration/migration_vocabulary.hpp"

struct sqlite3;

namespace vz::import::legacy_swift_migration::chats {

inline constexpr std::int64_t kMaxArchiveRows = 16'384;
// A payload longer than this is listed as oversized and never read.
inline constexpr std::int64_t kMaxArchivePayloadBytes = 268'435'456;
inline constexpr int kArchiveBusyTimeoutMs = 1'000;
inline constexpr std::size_t kMaxPayloadNesting = 128;

struct ArchiveRow {
  std::int64_t rowid = 0;
  bool oversized = false;
  friend bool operator==(const ArchiveRow&, const ArchiveRow&) = default;
};

struct ArchiveConnectionCloser {
  void operator()(sqlite3* connection) const;
};
using ArchiveConnection = std::unique_ptr<sqlite3, ArchiveConnectionCloser>;

struct ChatArchive {
  ArchiveConnection connection;
  // Newest `updated_at` first, then by ascending `id`.
  std::vector<ArchiveRow> rows;
  std::mutex mutex;  // held around read_payload only
};

// Opens and checks the staged archive and lists its rows: `sourceInvalid`
// for a file that cannot be opened or read as an archive (a missing one is
// not created), `sourceFutureVersion` for a schema version other than the
// text "1", `sourceTooLarge` past 16,384 threads.
std::expected<std::unique_ptr<ChatArchive>, MigrationReason> open_archive(const std::filesystem::path& path);
// The same checks and listing over a connection opened as open_archive
// opens one ("query_only" on, "trusted_schema" off).
std::expected<std::unique_ptr<ChatArchive>, MigrationReason> read_archive(ArchiveConnection connection);

// The BLOB payload of one row; none when there is no such row or the
// payload is not a BLOB.
std::optional<std::string> read_payload(sqlite3* connection, std::int64_t rowid);

// The row read task: reads one row under the archive's mutex, parses it and
// converts it. Unreadable or not JSON: `threadSkipped`. The tally holds the
// reasons noted for this thread alone.
std::pair<ConversionOutcome, Tally> read_archive_row(ChatArchive& archive, std::int64_t rowid,
                                                     const ChatConversionContext& context);

}  // namespace vz::import::legacy_swift_migration::chats
