/*
 * Binds ids, keys and other values to prepared SQL on a borrowed connection and turns what comes
 * back into checked C++ values. Each database step passes through VZ_TRY, so the first failure
 * returns to the caller and later steps do not run. The yes-or-no lookups share one helper and
 * differ only in their fixed SQL, while the UUID snapshot is built on the text snapshot and
 * inherits its limit. Stored values that do not fit the expected form become errors and are not
 * coerced. No state is kept between calls.
 */
#include "persistence/row_helpers.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "libs/core/clock.hpp"
#include "libs/core/try.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

// Clamps at both ends and drops part milliseconds: 1.9996 s after the epoch gives 1999, and an
// instant before the epoch gives 0.
std::int64_t unix_ms_at(std::chrono::system_clock::time_point instant) {
  using namespace std::chrono;
  const auto since_epoch = instant.time_since_epoch();
  if (since_epoch < system_clock::duration::zero()) return 0;
  const auto ms = duration_cast<milliseconds>(since_epoch).count();
  // Compared before the cast below, because the count's type may be wider than 64 bits on some
  // platforms.
  if (ms > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

std::int64_t now_unix_ms(const Connection& connection) {
  return std::max<std::int64_t>(0, connection.clock().now_unix_ms());
}

// Reports bad text as damaged stored data, so it suits text read from the database rather than
// user input.
DbResult<core::Uuid> parse_uuid(std::string text) {
  auto id = core::Uuid::parse(text);
  if (!id) return std::unexpected(AppError::persisted_data_invalid());
  return *id;
}

namespace {

// One permitted lookup. The views point at string literals, so they stay valid for the whole run.
struct ExistenceQuery {
  std::string_view table;
  std::string_view column;
  std::string_view sql;
};

// Names select a query; they never become SQL text.
constexpr ExistenceQuery kExistenceQueries[] = {
    {"agents", "id", "SELECT EXISTS(SELECT 1 FROM agents WHERE id = ?1)"},
    {"workspaces", "id", "SELECT EXISTS(SELECT 1 FROM workspaces WHERE id = ?1)"},
    {"chat_threads", "id", "SELECT EXISTS(SELECT 1 FROM chat_threads WHERE id = ?1)"},
    {"agent_routines", "id", "SELECT EXISTS(SELECT 1 FROM agent_routines WHERE id = ?1)"},
    {"legacy_import_place_labels", "import_id",
     "SELECT EXISTS(SELECT 1 FROM legacy_import_place_labels WHERE import_id = ?1)"},
    {"legacy_import_chat_metadata", "id", "SELECT EXISTS(SELECT 1 FROM legacy_import_chat_metadata WHERE id = ?1)"},
};

// `sql` must take exactly one parameter. SELECT EXISTS yields a row even when nothing matches, so
// a missing id comes back as false and not as an error.
template <typename Value>
DbResult<bool> exists_with(Connection& connection, std::string_view sql, const Value& value) {
  auto query = VZ_TRY(connection.prepare(sql));
  VZ_TRY(query.bind_all(value));
  return query.single_bool();
}

}  // namespace

DbResult<bool> row_exists(Connection& connection, std::string_view table, std::string_view column,
                          const core::Uuid& id) {
  for (const ExistenceQuery& query : kExistenceQueries) {
    if (query.table == table && query.column == column) return exists_with(connection, query.sql, id);
  }
  // An unlisted pair is an error rather than false, so a misspelt name cannot pass for a missing
  // row.
  return std::unexpected(AppError::persisted_data_invalid());
}

DbResult<void> ensure_workspace_exists(Connection& connection, const core::Uuid& workspace_id) {
  auto exists = VZ_TRY(exists_with(connection, "SELECT EXISTS(SELECT 1 FROM workspaces WHERE id = ?1)", workspace_id));
  if (!exists) return std::unexpected(AppError::invalid_request("The workspace does not exist."));
  return {};
}

DbResult<std::set<std::string>> load_bounded_text_column(Connection& connection, std::string_view sql) {
  auto query = VZ_TRY(connection.prepare(sql));
  // Nothing is bound here, so a placeholder in `sql` would run without a value.
  if (query.parameter_count() != 0) return std::unexpected(AppError::database("invalid parameter count"));
  std::set<std::string> values;
  for (;;) {
    auto row = VZ_TRY(query.step());
    if (!row) break;
    auto text = VZ_TRY(query.column_text(0));
    // Duplicates leave the set's size unchanged, so only distinct values count towards the limit:
    // 65,536 pass and the next new one fails.
    values.insert(std::move(text));
    // Stop as soon as the bound is passed: the answer cannot change, and a
    // huge column must not be held in memory first.
    if (values.size() > kMaxBoundedColumnValues) return std::unexpected(AppError::persisted_data_invalid());
  }
  return values;
}

// The limit applies to the texts before they are parsed, so several spellings of one UUID each
// count. One unreadable text fails the whole load.
DbResult<std::set<core::Uuid>> load_uuid_column(Connection& connection, std::string_view sql) {
  auto texts = VZ_TRY(load_bounded_text_column(connection, sql));
  std::set<core::Uuid> ids;
  for (const std::string& text : texts) {
    auto id = VZ_TRY(parse_uuid(text));
    ids.insert(id);
  }
  return ids;
}

// The copy is written before the delete, so a failed insert returns with the document still in
// place. A failed delete leaves the copy behind until the caller rolls back.
DbResult<void> quarantine_document_from_connection(Connection& connection, std::string_view source_key,
                                                   std::uint16_t schema_version, std::string_view document_json,
                                                   std::string_view reason_code) {
  const std::int64_t now = now_unix_ms(connection);
  auto insert = VZ_TRY(
      connection.prepare("INSERT INTO quarantined_documents(source_key, schema_version, document_json, reason_code, "
                         "quarantined_at_unix_ms) VALUES (?1, ?2, ?3, ?4, ?5)"));
  VZ_TRY(insert.bind_all(source_key, static_cast<std::int64_t>(schema_version), document_json, reason_code, now));
  VZ_TRY(insert.run());

  auto remove = VZ_TRY(connection.prepare("DELETE FROM documents WHERE key = ?1"));
  VZ_TRY(remove.bind_all(source_key));
  return remove.run();
}

DbResult<void> quarantine_document(Connection& writer, std::string_view source_key, std::uint16_t schema_version,
                                   std::string_view document_json, std::string_view reason_code) {
  auto transaction = VZ_TRY(Transaction::begin(writer, TransactionKind::Deferred));
  // A failure drops the transaction, which rolls the copy back.
  VZ_TRY(quarantine_document_from_connection(writer, source_key, schema_version, document_json, reason_code));
  // The commit's own result is returned, so success is reported only once both changes are
  // committed.
  return transaction.commit();
}

DbResult<std::uint16_t> document_schema_version(Connection& connection, std::string_view key) {
  auto query = VZ_TRY(connection.prepare("SELECT schema_version FROM documents WHERE key = ?1"));
  VZ_TRY(query.bind_all(key));
  auto version = VZ_TRY(query.single_int64());
  // Checked while still 64 bits wide: narrowing first would turn 65,536 into 0 and -1 into 65,535,
  // both plausible versions.
  if (version < 0 || version > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(AppError::database("schema version out of range"));
  }
  return static_cast<std::uint16_t>(version);
}

DbResult<bool> legacy_import_receipt_exists(Connection& connection, std::string_view fingerprint) {
  return exists_with(connection, "SELECT EXISTS(SELECT 1 FROM legacy_import_receipts WHERE fingerprint = ?1)",
                     fingerprint);
}

DbResult<RoutineTotals> agent_routine_totals(Connection& connection) {
  // The sum over an empty table is NULL, which COALESCE turns into 0, so no routines gives {0, 0}.
  // One statement reads both totals, so they describe the same rows.
  auto query = VZ_TRY(connection.prepare("SELECT count(*), COALESCE(sum(length(payload)), 0) FROM agent_routines"));
  auto row = VZ_TRY(query.step());
  // An aggregate without GROUP BY returns one row even for an empty table, so no row here means
  // the query itself went wrong.
  if (!row) return std::unexpected(AppError::database("query returned no rows"));
  auto rows = VZ_TRY(query.column_int64(0));
  auto bytes = VZ_TRY(query.column_int64(1));
  return RoutineTotals{rows, bytes};
}

}  // namespace vz::persistence
