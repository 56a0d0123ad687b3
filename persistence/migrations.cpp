/*
 * Upgrades a SQLite file one migration at a time, using the table schema_migrations as its only
 * memory of progress. apply() creates that table, refuses a file from a newer build, then walks
 * the ordered list and hands each unrecorded migration to apply_one(), which runs the SQL and adds
 * the record in one transaction. is_applied() and recorded_version() read the table directly, so
 * it must exist before they are called; records_none() looks for it first.
 */
#include "persistence/migrations.hpp"

#include "libs/core/try.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence::migrations {

namespace {

// IF NOT EXISTS lets apply() run again on an upgraded file, and the primary key makes a second
// record of the same version fail.
constexpr std::string_view kCreateSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version INTEGER PRIMARY KEY NOT NULL,"
    " applied_at_unix_ms INTEGER NOT NULL"
    ") STRICT";

// An empty table has no highest version and passes; 26 passes too, 27 is refused.
DbResult<void> refuse_newer(Connection& connection) {
  auto recorded = VZ_TRY(recorded_version(connection));
  if (recorded && *recorded > kLatestVersion) return std::unexpected(AppError::unsupported_schema());
  return {};
}

DbResult<void> record(Connection& connection, std::int64_t version, std::int64_t applied_at_unix_ms) {
  auto insert =
      VZ_TRY(connection.prepare("INSERT INTO schema_migrations(version, applied_at_unix_ms) VALUES (?1, ?2)"));
  VZ_TRY(insert.bind_all(version, applied_at_unix_ms));
  return insert.run();
}

// One migration in its own immediate transaction. The transaction rolls
// back on every early return.
DbResult<void> apply_one(Connection& connection, const Migration& migration, std::int64_t applied_at_unix_ms) {
  // Immediate takes the write lock at BEGIN, so what is read below cannot go stale before the
  // commit.
  auto transaction = VZ_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  // Another process may have applied it while we waited for the lock.
  auto applied = VZ_TRY(is_applied(connection, migration.version));
  if (applied) return transaction.commit();
  // Repeats the check in apply(), because a newer build may have upgraded the file before this
  // lock was won.
  VZ_TRY(refuse_newer(connection));
  VZ_TRY(connection.execute(migration.sql));
  // Shares the transaction with the SQL above, so a failure leaves neither the change nor its
  // record.
  VZ_TRY(record(connection, migration.version, applied_at_unix_ms));
  return transaction.commit();
}

}  // namespace

DbResult<bool> is_applied(Connection& connection, std::int64_t version) {
  auto query = VZ_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version = ?1)"));
  VZ_TRY(query.bind_all(version));
  return query.single_bool();
}

// Asks sqlite_master first, since preparing a query on a table that does not exist fails in
// SQLite.
DbResult<bool> records_none(Connection& connection) {
  auto table = VZ_TRY(connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations')"));
  if (!VZ_TRY(table.single_bool())) return true;
  return !VZ_TRY(recorded_version(connection)).has_value();
}

// MAX over no rows still returns one row, holding NULL, hence the optional. The result says
// nothing about gaps: records 1 to 5 and 7 give 7.
DbResult<std::optional<std::int64_t>> recorded_version(Connection& connection) {
  auto query = VZ_TRY(connection.prepare("SELECT MAX(version) FROM schema_migrations"));
  return query.single_optional_int64();
}

DbResult<void> apply(Connection& writer, std::int64_t applied_at_unix_ms) {
  VZ_TRY(writer.execute(kCreateSchemaMigrations));
  VZ_TRY(refuse_newer(writer));
  // Tests each version instead of starting after the highest one, so a gap below it is filled as
  // well.
  for (const Migration& migration : all()) {
    auto applied = VZ_TRY(is_applied(writer, migration.version));
    if (applied) continue;
    VZ_TRY(apply_one(writer, migration, applied_at_unix_ms));
  }
  return {};
}

}  // namespace vz::persistence::migrations
