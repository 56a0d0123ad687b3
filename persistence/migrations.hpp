#pragma once

// The schema of the main database is versioned inside the file: table
// `schema_migrations` records every migration applied. The list below is a
// file format: a file written by any earlier build must upgrade to exactly
// the schema a fresh file gets, so a migration's SQL never changes once it
// has shipped; new schema work is a new migration at the end.

#include <cstdint>
#include <span>
#include <string_view>

#include "persistence/connection.hpp"

namespace vz::persistence::migrations {

// The highest version this build knows. A file that records a higher one
// was written by a newer build and is refused.
inline constexpr std::int64_t kLatestVersion = 26;

struct Migration {
  std::int64_t version;
  std::string_view sql;  // one batch of statements
};

// The migrations in ascending version order, 1 to kLatestVersion.
std::span<const Migration> all();

// Brings the schema up to date on the writer connection: creates
// `schema_migrations` if needed, refuses a file that records a version
// above kLatestVersion (AppError::UnsupportedSchema, nothing written), then
// applies every unrecorded migration in order, each with its record in one
// "BEGIN IMMEDIATE" transaction. Every record made by this call carries
// `applied_at_unix_ms`. A failing migration is rolled back; those committed
// before it stay, so the next open resumes there.
DbResult<void> apply(Connection& writer, std::int64_t applied_at_unix_ms);

// Whether `version` is recorded.
DbResult<bool> is_applied(Connection& connection, std::int64_t version);

// Whether the file records no migration at all (a file made just now).
DbResult<bool> records_none(Connection& connection);

// The highest recorded version, or none for a file without migrations.
DbResult<std::optional<std::int64_t>> recorded_version(Connection& connection);

}  // namespace vz::persistence::migrations
