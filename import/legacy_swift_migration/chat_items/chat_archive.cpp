/*
 * Opens an SQLite chat archive, checks it, lists its rows, and later turns single rows into
 * converted threads. open_archive makes the connection and hands it to read_archive, which checks
 * the schema version, then the row count, then builds the listing; the first failure ends the work
 * and closes the connection. The listing carries row ids and a size flag only, so payloads are
 * loaded one at a time by read_archive_row. That call locks the shared connection just for the
 * read, and parses and converts outside the lock.
 */
#include "import/legacy_swift_migration/chat_items/chat_archive.hpp"

#include <sqlite3.h>

#include <limits>
#include <string_view>
#include <utility>

#include "libs/core/json/json.hpp"
#include "libs/core/try.hpp"

namespace vz::import::legacy_swift_migration::chats {
namespace {

using Reason = MigrationReason;

struct ArchiveStatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using ArchiveStatement = std::unique_ptr<sqlite3_stmt, ArchiveStatementFinalizer>;

// A failed prepare gives a null handle, which callers must test before they bind or step.
ArchiveStatement archive_statement(sqlite3* connection, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return ArchiveStatement(nullptr);
  }
  return ArchiveStatement(statement);
}

// For a BLOB, length() counts bytes, and ?1 is the limit bound by list_rows. The second sort key
// fixes the order of threads that share an `updated_at`.
constexpr const char* kListingSql =
    "SELECT rowid, length(payload) > ?1 FROM chat_threads\n"
    "                 ORDER BY updated_at DESC, id";

std::expected<ArchiveConnection, Reason> open_connection(const std::filesystem::path& path) {
  const std::string& name = path.native();
  // SQLite takes a C string, so a path with an inner NUL would be cut there and name a different
  // file.
  if (name.find('\0') != std::string::npos) return std::unexpected(Reason::SourceInvalid);
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is owned before the
  // result is looked at.
  ArchiveConnection connection(raw);
  if (opened != SQLITE_OK || sqlite3_busy_timeout(connection.get(), kArchiveBusyTimeoutMs) != SQLITE_OK ||
      sqlite3_exec(connection.get(), "PRAGMA query_only=ON; PRAGMA trusted_schema=OFF;", nullptr, nullptr,
                   nullptr) != SQLITE_OK) {
    return std::unexpected(Reason::SourceInvalid);
  }
  return connection;
}

std::expected<void, Reason> check_schema_version(sqlite3* connection) {
  ArchiveStatement query = archive_statement(connection, "SELECT value FROM archive_metadata WHERE key='schema_version'");
  // The type is tested before the text is fetched, because sqlite3_column_text would turn an
  // integer 1 into "1" and let it pass.
  if (!query || sqlite3_step(query.get()) != SQLITE_ROW || sqlite3_column_type(query.get(), 0) != SQLITE_TEXT) {
    return std::unexpected(Reason::SourceInvalid);
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(query.get(), 0));
  // Taking the length from SQLite keeps an inner NUL in the comparison instead of ending the value
  // there.
  const std::string_view value(text, static_cast<std::size_t>(sqlite3_column_bytes(query.get(), 0)));
  if (value != "1") return std::unexpected(Reason::SourceFutureVersion);
  return {};
}

std::expected<void, Reason> check_row_count(sqlite3* connection) {
  ArchiveStatement query = archive_statement(connection, "SELECT count(*) FROM chat_threads");
  if (!query || sqlite3_step(query.get()) != SQLITE_ROW) return std::unexpected(Reason::SourceInvalid);
  // Exactly 16,384 rows pass and 16,385 are refused. Running this before list_rows also bounds the
  // vector built there.
  if (sqlite3_column_int64(query.get(), 0) > kMaxArchiveRows) return std::unexpected(Reason::SourceTooLarge);
  return {};
}

std::expected<std::vector<ArchiveRow>, Reason> list_rows(sqlite3* connection) {
  ArchiveStatement query = archive_statement(connection, kListingSql);
  if (!query || sqlite3_bind_int64(query.get(), 1, kMaxArchivePayloadBytes) != SQLITE_OK) {
    return std::unexpected(Reason::SourceInvalid);
  }
  std::vector<ArchiveRow> rows;
  for (;;) {
    // Any result besides a row or the end, such as a busy or damaged database, discards the rows
    // gathered so far: a partial listing is never returned.
    const int step = sqlite3_step(query.get());
    if (step == SQLITE_DONE) return rows;
    // A NULL payload compares to NULL, which is no truth value.
    if (step != SQLITE_ROW || sqlite3_column_type(query.get(), 0) != SQLITE_INTEGER ||
        sqlite3_column_type(query.get(), 1) != SQLITE_INTEGER) {
      return std::unexpected(Reason::SourceInvalid);
    }
    rows.push_back({sqlite3_column_int64(query.get(), 0), sqlite3_column_int64(query.get(), 1) != 0});
  }
}

}  // namespace

// With sqlite3_close_v2, a connection that still has unfinalized statements is released once the
// last of them is finalized.
void ArchiveConnectionCloser::operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }

std::expected<std::unique_ptr<ChatArchive>, MigrationReason> open_archive(const std::filesystem::path& path) {
  auto connection = VZ_TRY(open_connection(path));
  return read_archive(std::move(connection));
}

std::expected<std::unique_ptr<ChatArchive>, MigrationReason> read_archive(ArchiveConnection connection) {
  VZ_TRY(check_schema_version(connection.get()));
  VZ_TRY(check_row_count(connection.get()));
  auto rows = VZ_TRY(list_rows(connection.get()));
  auto archive = std::make_unique<ChatArchive>();
  archive->connection = std::move(connection);
  archive->rows = std::move(rows);
  return archive;
}

std::optional<std::string> read_payload(sqlite3* connection, std::int64_t rowid) {
  ArchiveStatement query = archive_statement(connection, "SELECT payload FROM chat_threads WHERE rowid = ?1");
  if (!query || sqlite3_bind_int64(query.get(), 1, rowid) != SQLITE_OK) return std::nullopt;
  if (sqlite3_step(query.get()) != SQLITE_ROW || sqlite3_column_type(query.get(), 0) != SQLITE_BLOB) {
    return std::nullopt;
  }
  const void* bytes = sqlite3_column_blob(query.get(), 0);
  const int size = sqlite3_column_bytes(query.get(), 0);
  // SQLite returns a null pointer for a zero-length BLOB, so the size is tested before the
  // pointer. An empty payload is thus an empty string, not a missing one.
  if (size == 0) return std::string();
  if (bytes == nullptr || size < 0) return std::nullopt;
  // The bytes belong to the statement, which is finalized on return, so they have to be copied.
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::pair<ConversionOutcome, Tally> read_archive_row(ChatArchive& archive, std::int64_t rowid,
                                                     const ChatConversionContext& context) {
  Tally tally;
  std::optional<std::string> payload;
  {
    std::lock_guard lock(archive.mutex);
    payload = read_payload(archive.connection.get(), rowid);
  }
  if (!payload) return {Reason::ThreadSkipped, std::move(tally)};
  // No byte limit applies here: the size limit lives in the listing's `oversized` flag, which the
  // caller must heed before asking for a row.
  auto document = core::parse_json(*payload, {.max_bytes = std::numeric_limits<std::size_t>::max(),
                                              .max_depth = kMaxPayloadNesting,
                                              .duplicates = core::DuplicateMembers::Refuse});
  // Frees the raw text, which can reach 268,435,456 bytes for a row not flagged as oversized,
  // before the conversion allocates its own data.
  payload.reset();
  if (!document) return {Reason::ThreadSkipped, std::move(tally)};
  ConversionOutcome outcome = convert_thread(*document, context, std::nullopt, tally);
  return {std::move(outcome), std::move(tally)};
}

}  // namespace vz::import::legacy_swift_migration::chats
