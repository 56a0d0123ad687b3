#pragma once

// SQLite databases in memory for the fuzz targets of readers that take an
// open archive: one made empty, or one loaded from a database file's bytes
// as SQLite would read the file; and the input's pieces between 0xFF bytes
// (which UTF-8 never holds).

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <sqlite3.h>

namespace vz::testing {

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using FuzzDatabase = std::unique_ptr<sqlite3, DatabaseCloser>;

inline FuzzDatabase empty_database() {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  FuzzDatabase db(raw);
  return opened == SQLITE_OK ? std::move(db) : nullptr;
}

// None for an empty file, which SQLite would take for a new database.
inline FuzzDatabase database_of_file(std::string_view file) {
  FuzzDatabase db = empty_database();
  if (!db || file.empty()) return nullptr;
  auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(file.size()));
  if (bytes == nullptr) return nullptr;
  std::memcpy(bytes, file.data(), file.size());
  const auto length = static_cast<sqlite3_int64>(file.size());
  const unsigned flags = SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE;
  if (sqlite3_deserialize(db.get(), "main", bytes, length, length, flags) != SQLITE_OK) return nullptr;
  return db;
}

inline bool run_sql(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Binds `text` to parameter `index` as text, copied.
inline void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Stores `version` as the older application's archive's schema version,
// in its archive_metadata table, which must exist.
inline void store_archive_version(sqlite3* db, std::string_view version) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO archive_metadata VALUES ('schema_version', ?1)", -1, &statement, nullptr);
  bind_text(statement, 1, version);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
}

inline std::vector<std::string_view> pieces_between_ff(std::string_view rest) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t cut = rest.find('\xFF');
    pieces.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace vz::testing
