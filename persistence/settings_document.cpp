/*
 * Reads, writes and sets aside single rows of `documents` through prepared statements on a
 * connection the caller lends. The two document reads share one step that turns a result row into
 * a version and a text, and both kinds of write share one binder, so they differ only in their
 * SQL. Failing database calls return early through VZ_TRY, which keeps an error distinct from the
 * empty optional that means no usable row.
 */
#include "persistence/settings_document.hpp"

#include <limits>

#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/row_helpers.hpp"

namespace vz::persistence {

namespace {

// `step_document` reads by position, so this query and the capped one must keep the version in
// column 0 and the text in column 1.
constexpr std::string_view kReadDocument = "SELECT schema_version, document_json FROM documents WHERE key = ?1";
// The cap is applied in the query, so an oversized text never leaves SQLite.
constexpr std::string_view kReadDocumentWithin =
    "SELECT schema_version, CASE WHEN length(CAST(document_json AS BLOB)) <= ?2 THEN document_json END "
    "FROM documents WHERE key = ?1";
constexpr std::string_view kReadVersion = "SELECT schema_version FROM documents WHERE key = ?1";
// `excluded` names the values the insert tried to store, so a conflict replaces version, text and
// time together.
constexpr std::string_view kUpsertDocument =
    "INSERT INTO documents(key, schema_version, document_json, updated_at_unix_ms) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(key) DO UPDATE SET schema_version = excluded.schema_version, "
    "document_json = excluded.document_json, updated_at_unix_ms = excluded.updated_at_unix_ms";
// Takes the same four parameters in the same order as the upsert, because `write_row` binds both.
constexpr std::string_view kInsertIfAbsent =
    "INSERT INTO documents(key, schema_version, document_json, updated_at_unix_ms) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(key) DO NOTHING";

// Column 0 of the current row as a stored version.
DbResult<std::uint16_t> version_column(const Statement& query) {
  const std::int64_t version = VZ_TRY(query.column_int64(0));
  // Checked before the narrowing cast, which would otherwise wrap: 65536 would become version 0
  // and -1 would become 65535.
  if (version < 0 || version > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(AppError::database("document schema version out of range"));
  }
  return static_cast<std::uint16_t>(version);
}

// Steps a prepared document read to its row: version in column 0, text (or
// NULL for a text over the cap) in column 1.
DbResult<std::optional<StoredDocument>> step_document(Statement& query) {
  if (!VZ_TRY(query.step())) return std::nullopt;
  const std::uint16_t version = VZ_TRY(version_column(query));
  std::optional<std::string> text = VZ_TRY(query.column_optional_text(1));
  // The version was read first, so a row with an out-of-range version is an error even when its
  // text is over the cap.
  if (!text) return std::nullopt;
  return StoredDocument{version, std::move(*text)};
}

DbResult<void> write_row(Connection& writer, std::string_view sql, std::string_view key, std::uint16_t version,
                         std::string_view text) {
  Statement statement = VZ_TRY(writer.prepare(sql));
  VZ_TRY(statement.bind(1, key));
  VZ_TRY(statement.bind(2, std::int64_t{version}));
  VZ_TRY(statement.bind(3, text));
  VZ_TRY(statement.bind(4, now_unix_ms(writer)));
  return statement.run();
}

}  // namespace

DbResult<std::optional<StoredDocument>> read_document(Connection& connection, std::string_view key) {
  Statement query = VZ_TRY(connection.prepare(kReadDocument));
  VZ_TRY(query.bind(1, key));
  return step_document(query);
}

DbResult<std::optional<StoredDocument>> read_document_within(Connection& connection, std::string_view key,
                                                             std::size_t max_bytes) {
  Statement query = VZ_TRY(connection.prepare(kReadDocumentWithin));
  VZ_TRY(query.bind(1, key));
  // SQLite integers are signed 64-bit, so `max_bytes` has to fit in that range; a negative cap
  // would match no text.
  VZ_TRY(query.bind(2, static_cast<std::int64_t>(max_bytes)));
  return step_document(query);
}

DbResult<std::optional<std::uint16_t>> read_document_version(Connection& connection, std::string_view key) {
  Statement query = VZ_TRY(connection.prepare(kReadVersion));
  VZ_TRY(query.bind(1, key));
  if (!VZ_TRY(query.step())) return std::nullopt;
  return VZ_TRY(version_column(query));
}

// SQLite does not nest BEGIN, so the open transaction decides which quarantine call runs. The
// warning follows the move, so a failed move returns its error without logging. Inside a caller's
// transaction the warning is already written even if that transaction later rolls back.
DbResult<void> set_document_aside(Connection& writer, std::string_view key, const StoredDocument& row,
                                  std::string_view reason) {
  VZ_TRY(writer.in_transaction() ? quarantine_document_from_connection(writer, key, row.version, row.text, reason)
                                 : quarantine_document(writer, key, row.version, row.text, reason));
  core::log_warn("settings_document.quarantined",
                 {{"key", key}, {"schema_version", std::uint64_t{row.version}}, {"reason", reason}});
  return {};
}

DbResult<void> refuse_newer_document(Connection& writer, std::string_view key, std::uint16_t highest) {
  const std::optional<std::uint16_t> stored = VZ_TRY(read_document_version(writer, key));
  // Only a strictly higher version is refused: with `highest` 2, a stored 2 passes and a stored 3
  // fails.
  if (stored && *stored > highest) return std::unexpected(AppError::unsupported_schema());
  return {};
}

DbResult<void> upsert_document(Connection& writer, std::string_view key, std::uint16_t version, std::string_view text) {
  return write_row(writer, kUpsertDocument, key, version, text);
}

// The check and the upsert are two separate statements, so the caller must keep hold of the writer
// across the call.
DbResult<void> save_settings_document(Connection& writer, std::string_view key, std::uint16_t version,
                                      std::string_view text) {
  VZ_TRY(refuse_newer_document(writer, key, version));
  return upsert_document(writer, key, version, text);
}

DbResult<bool> insert_document_if_absent(Connection& writer, std::string_view key, std::uint16_t version,
                                         std::string_view text) {
  VZ_TRY(write_row(writer, kInsertIfAbsent, key, version, text));
  // DO NOTHING on an existing key counts as zero changed rows. The count belongs to the latest
  // write on this connection, so it is read straight after it.
  return writer.changes() == 1;
}

void log_newer_document(std::string_view key, std::uint16_t version) {
  core::log_warn("settings_document.newer_version", {{"key", key}, {"schema_version", std::uint64_t{version}}});
}

}  // namespace vz::persistence
