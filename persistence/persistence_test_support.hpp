#pragma once

// Helpers for the persistence tests: databases seeded at a given schema
// version, one-line reads of scalars, and documents rows written and read
// by hand. Header-only; tests only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "persistence/connection.hpp"
#include "persistence/migrations.hpp"

namespace vz::persistence::testing {

// Opens a plain read-write connection (no pragmas, no migrations).
inline Connection open_raw(const std::filesystem::path& path) {
  auto connection = Connection::open(path, {});
  if (!connection) throw std::runtime_error("open failed: " + connection.error().detail());
  return std::move(*connection);
}

inline void exec(Connection& connection, std::string_view sql) {
  auto done = connection.execute(sql);
  ASSERT_TRUE(done.has_value()) << done.error().detail() << "\n" << sql;
}

// Applies migrations 1..`version` the way a build of that version did, each
// with its record, on a fresh connection. Foreign keys are on, as on every
// connection of the application.
inline void seed_to_version(Connection& connection, std::int64_t version, std::int64_t applied_at = 1'000) {
  exec(connection, "PRAGMA foreign_keys = ON");
  exec(connection,
       "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY NOT NULL, "
       "applied_at_unix_ms INTEGER NOT NULL) STRICT");
  // One transaction: seeding a file statement by statement is slow.
  exec(connection, "BEGIN");
  for (const migrations::Migration& migration : migrations::all()) {
    if (migration.version > version) break;
    exec(connection, migration.sql);
    exec(connection, "INSERT INTO schema_migrations VALUES (" + std::to_string(migration.version) + ", " +
                         std::to_string(applied_at) + ")");
  }
  exec(connection, "COMMIT");
}

inline std::int64_t scalar(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) throw std::runtime_error(statement.error().detail());
  auto value = statement->single_int64();
  if (!value) throw std::runtime_error(value.error().detail());
  return *value;
}

inline std::string text_scalar(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) throw std::runtime_error(statement.error().detail());
  auto row = statement->step();
  if (!row || !*row) throw std::runtime_error("no row: " + std::string(sql));
  auto text = statement->column_bytes_as_text(0);
  if (!text) throw std::runtime_error(text.error().detail());
  return *text;
}

// Writes a documents row by hand, stamped 5, so that a test can tell
// whether a later write touched it.
inline void store_document(Connection& connection, std::string_view key, std::int64_t version, std::string_view text) {
  auto statement = connection.prepare("INSERT OR REPLACE INTO documents VALUES (?1, ?2, ?3, 5)");
  ASSERT_TRUE(statement && statement->bind(1, key) && statement->bind(2, version) && statement->bind(3, text) &&
              statement->step());
}

// "<version> <time> <text>" of a documents row, or "none".
inline std::string document_row(Connection& connection, std::string_view key) {
  return text_scalar(connection,
                     "SELECT coalesce(max(schema_version || ' ' || updated_at_unix_ms || ' ' || document_json), 'none') "
                     "FROM documents WHERE key = '" + std::string(key) + "'");
}

inline std::vector<std::int64_t> int_column(Connection& connection, std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) throw std::runtime_error(statement.error().detail());
  std::vector<std::int64_t> values;
  for (;;) {
    auto row = statement->step();
    if (!row) throw std::runtime_error(row.error().detail());
    if (!*row) break;
    values.push_back(statement->column_int64(0).value_or(-1));
  }
  return values;
}

// Every table, index and trigger with its SQL, in a stable order: two
// databases with the same text here have the same schema. The runner's own
// `schema_migrations` is left out (each build's runner wrote its own text).
inline std::vector<std::string> schema_of(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_%' AND name <> 'schema_migrations' ORDER BY type, name");
  if (!statement) throw std::runtime_error(statement.error().detail());
  std::vector<std::string> lines;
  for (;;) {
    auto row = statement->step();
    if (!row) throw std::runtime_error(row.error().detail());
    if (!*row) break;
    lines.push_back(statement->column_text(0).value_or(""));
  }
  return lines;
}

// What a writer killed between commits left: the file passes its integrity
// check, and every slot it acknowledged holds the acknowledged revision, or
// the next one for at most one slot (a commit can land after the last
// acknowledgement read), none behind, with the body `body_of` gives for it.
// `select` reads one slot's revision and body, the slot bound as ?1.
inline void expect_acknowledged_revisions(Connection& connection, std::string_view select,
                                          const std::map<std::uint32_t, std::uint32_t>& acknowledged,
                                          const std::function<std::string(std::uint32_t, std::uint32_t)>& body_of) {
  EXPECT_EQ(text_scalar(connection, "PRAGMA integrity_check"), "ok");
  int ahead = 0;
  for (const auto& [slot, revision] : acknowledged) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    auto statement = connection.prepare(select);
    ASSERT_TRUE(statement.has_value());
    ASSERT_TRUE(statement->bind_all(std::int64_t{slot}).has_value());
    ASSERT_EQ(statement->step(), true);
    const auto stored = static_cast<std::uint32_t>(*statement->column_int64(0));
    ASSERT_TRUE(stored == revision || stored == revision + 1) << stored << " against " << revision;
    ahead += stored == revision + 1 ? 1 : 0;
    EXPECT_TRUE(*statement->column_bytes_as_text(1) == body_of(slot, stored)) << "the body of revision " << stored;
  }
  EXPECT_LE(ahead, 1);
}

}  // namespace vz::persistence::testing
