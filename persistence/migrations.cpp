#include "persistence/migrations.hpp"

#include "libs/core/try.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence::migrations {

namespace {

constexpr std::string_view kCreateSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version INTEGER PRIMARY KEY NOT NULL,"
    " applied_at_unix_ms INTEGER NOT NULL"
    ") STRICT";

DbResult<void> refuse_newer(Connection& connection) {
  auto recorded = recorded_version(connection);
  if (!recorded) return std::unexpected(recorded.error());
  if (*recorded && **recorded > kLatestVersion) return std::unexpected(AppError::unsupported_schema());
  return {};
}

DbResult<void> record(Connection& connection, std::int64_t version, std::int64_t applied_at_unix_ms) {
  auto insert = connection.prepare("INSERT INTO schema_migrations(version, applied_at_unix_ms) VALUES (?1, ?2)");
  if (!insert) return std::unexpected(insert.error());
  VZ_TRY(insert->bind_all(version, applied_at_unix_ms));
  return insert->run();
}

// One migration in its own immediate transaction. The transaction rolls
// back on every early return.
DbResult<void> apply_one(Connection& connection, const Migration& migration, std::int64_t applied_at_unix_ms) {
  auto transaction = Transaction::begin(connection, TransactionKind::Immediate);
  if (!transaction) return std::unexpected(transaction.error());
  // Another process may have applied it while we waited for the lock.
  auto applied = is_applied(connection, migration.version);
  if (!applied) return std::unexpected(applied.error());
  if (*applied) return transaction->commit();
  if (auto newer = refuse_newer(connection); !newer) return newer;
  if (auto executed = connection.execute(migration.sql); !executed) return executed;
  if (auto recorded = record(connection, migration.version, applied_at_unix_ms); !recorded) return recorded;
  return transaction->commit();
}

}  // namespace

DbResult<bool> is_applied(Connection& connection, std::int64_t version) {
  auto query = connection.prepare("SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version = ?1)");
  if (!query) return std::unexpected(query.error());
  VZ_TRY(query->bind_all(version));
  return query->single_bool();
}

DbResult<std::optional<std::int64_t>> recorded_version(Connection& connection) {
  auto query = connection.prepare("SELECT MAX(version) FROM schema_migrations");
  if (!query) return std::unexpected(query.error());
  return query->single_optional_int64();
}

DbResult<void> apply(Connection& writer, std::int64_t applied_at_unix_ms) {
  if (auto created = writer.execute(kCreateSchemaMigrations); !created) return created;
  if (auto newer = refuse_newer(writer); !newer) return newer;
  for (const Migration& migration : all()) {
    auto applied = is_applied(writer, migration.version);
    if (!applied) return std::unexpected(applied.error());
    if (*applied) continue;
    if (auto done = apply_one(writer, migration, applied_at_unix_ms); !done) return done;
  }
  return {};
}

}  // namespace vz::persistence::migrations
