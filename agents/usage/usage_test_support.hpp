#pragma once

// Helpers of the usage parser tests: the zones they use, tallies written
// briefly, readable failure output and file builders.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/usage/usage_day.hpp"
#include "agents/usage/usage_tally.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::agent_usage {

inline void PrintTo(const UsageTally& t, std::ostream* os) {
  *os << "{in " << t.input << ", out " << t.output << ", read " << t.cache_read << ", write " << t.cache_write
      << ", reasoning " << t.reasoning << "}";
}

inline void PrintTo(const ParsedUsageFile& f, std::ostream* os) {
  *os << "{" << f.days.size() << " days, " << f.bytes_read << " bytes" << (f.incomplete ? ", incomplete" : "")
      << (f.partial ? ", partial" : "") << (f.unreadable ? ", unreadable" : "") << "}";
}

namespace testing {

// The scan's whole byte budget.
inline constexpr std::uint64_t kFullBudget = 268'435'456;

inline UsageZone zone(std::string_view name) {
  auto found = UsageZone::named(name);
  EXPECT_TRUE(found.has_value()) << "the tz database has no " << name;
  return found.value_or(UsageZone::utc());
}

// in, out, cache read, cache write, reasoning.
inline UsageTally tally(std::int64_t input, std::int64_t output, std::int64_t cache_read = 0,
                        std::int64_t cache_write = 0, std::int64_t reasoning = 0) {
  return UsageTally{
      .input = input, .output = output, .cache_read = cache_read, .cache_write = cache_write, .reasoning = reasoning};
}

inline std::filesystem::path usage_fixture(std::string_view name) {
  return vz::testing::fixture_path("agent_usage/" + std::string(name));
}

// Flags of a result, for one-line comparisons: "iPu" = incomplete, partial,
// unreadable; "-" for each that is clear.
inline std::string flags(const ParsedUsageFile& file) {
  return std::string(file.incomplete ? "i" : "-") + (file.partial ? "p" : "-") + (file.unreadable ? "u" : "-");
}

// The days a line parser (ClaudeUsageLines, CodexUsageLines, ...) makes of
// `lines`.
template <typename Parser>
UsageDays days_of_lines(const std::vector<std::string>& lines, const UsageZone& zone = UsageZone::utc()) {
  Parser parser(zone);
  for (const auto& line : lines) parser.line(line);
  return std::move(parser).finish();
}

// A file of `size` bytes of zeros that takes no disk space.
inline std::filesystem::path sparse_file(const vz::testing::TempDir& dir, std::string_view name, std::uint64_t size) {
  const std::filesystem::path path = dir.write(name, "");
  std::filesystem::resize_file(path, size);
  return path;
}

// An OpenCode store written the way OpenCode keeps it.
class OpenCodeStore {
 public:
  explicit OpenCodeStore(std::filesystem::path path, bool wal = true) : path_(std::move(path)) {
    EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    run(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    run("CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, time_created INTEGER, data TEXT)");
  }
  ~OpenCodeStore() { sqlite3_close_v2(db_); }

  void run(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
  }

  // Rows with the given data, in order; nullopt is a NULL.
  void add(const std::vector<std::optional<std::string>>& rows) {
    run("BEGIN");
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO message (id, session_id, data) VALUES (?1, 'ses_1', ?2)", -1,
                                 &insert, nullptr),
              SQLITE_OK);
    for (const auto& data : rows) {
      const std::string id = fmt::format("msg_{:08}", next_id_++);
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (data) {
        sqlite3_bind_text(insert, 2, data->data(), static_cast<int>(data->size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_null(insert, 2);
      }
      EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    run("COMMIT");
  }

  sqlite3* handle() const { return db_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  int next_id_ = 0;
};

}  // namespace testing
}  // namespace vz::agents::agent_usage
