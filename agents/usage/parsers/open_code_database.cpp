// The OpenCode database read of open_code_usage.hpp.

#include <algorithm>
#include <memory>
#include <string>

#include <sqlite3.h>

#include "agents/usage/parsers/open_code_usage.hpp"

namespace vz::agents::agent_usage {
namespace {

// Each message is measured first; one over the limit comes back as NULL, so
// it is never loaded. One row past the examined limit tells a store that
// holds more.
constexpr std::string_view kMessagesQuery =
    "SELECT length(data), CASE WHEN length(data) <= ?1 THEN data ELSE NULL END FROM message LIMIT ?2";

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using OpenCodeConnection = std::unique_ptr<sqlite3, ConnectionCloser>;
using OpenCodeStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

ParsedUsageFile unusable_store(std::uint64_t bytes_read = 0) {
  return ParsedUsageFile{.bytes_read = bytes_read, .incomplete = true, .unreadable = true};
}

// The connection with every safeguard in place, or nothing.
OpenCodeConnection open_read_only(const std::filesystem::path& path) {
  std::error_code error;
  // An absolute name starts with "/", so SQLite never reads it as a URI.
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error || absolute.native().find('\0') != std::string::npos) return nullptr;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(absolute.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  OpenCodeConnection db(raw);
  if (opened != SQLITE_OK) return nullptr;
  // Views and triggers of a schema written by someone else must not call
  // functions with side effects, and nothing may damage the file.
  int state = -1;
  if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &state) != SQLITE_OK || state != 0) return nullptr;
  if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, &state) != SQLITE_OK || state != 1) return nullptr;
  if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &state) != SQLITE_OK || state != 0) {
    return nullptr;
  }
  if (sqlite3_busy_timeout(db.get(), kOpenCodeBusyTimeoutMs) != SQLITE_OK) return nullptr;
  return db;
}

OpenCodeStatement prepare_messages(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kMessagesQuery.data(), static_cast<int>(kMessagesQuery.size()), &raw, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(raw);
    return nullptr;
  }
  OpenCodeStatement statement(raw);
  if (sqlite3_bind_int64(raw, 1, kOpenCodeMaxMessageBytes) != SQLITE_OK ||
      sqlite3_bind_int64(raw, 2, kOpenCodeMaxRows + 1) != SQLITE_OK) {
    return nullptr;
  }
  return statement;
}

std::uint64_t measured_length(sqlite3_stmt* row) {
  if (sqlite3_column_type(row, 0) != SQLITE_INTEGER) return 0;
  return static_cast<std::uint64_t>(std::max<sqlite3_int64>(sqlite3_column_int64(row, 0), 0));
}

}  // namespace

ParsedUsageFile open_code_database_days(const std::filesystem::path& path, const UsageZone& zone,
                                        std::uint64_t budget) {
  OpenCodeConnection db = open_read_only(path);
  if (!db) return unusable_store();
  OpenCodeStatement statement = prepare_messages(db.get());
  if (!statement) return unusable_store();

  ParsedUsageFile file;
  std::int64_t examined = 0;
  for (;;) {
    const int stepped = sqlite3_step(statement.get());
    if (stepped == SQLITE_DONE) break;
    if (stepped != SQLITE_ROW) return unusable_store(file.bytes_read);
    if (examined == kOpenCodeMaxRows) {
      file.incomplete = true;
      break;
    }
    const std::uint64_t length = measured_length(statement.get());
    if (length > static_cast<std::uint64_t>(kOpenCodeMaxMessageBytes)) {
      ++examined;
      file.incomplete = true;
      continue;
    }
    if (file.bytes_read + length > budget) {
      file.incomplete = true;
      file.partial = budget < kScanBudgetBytes;
      break;
    }
    ++examined;
    if (sqlite3_column_type(statement.get(), 1) != SQLITE_TEXT) {
      file.incomplete = true;
      continue;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 1));
    const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 1));
    merge_open_code_payload(file.days, std::string_view(text == nullptr ? "" : text, bytes), zone);
    file.bytes_read += length;
  }
  return file;
}

}  // namespace vz::agents::agent_usage
