#pragma once

// The command history: a SQLite database of its own (`~/.velmora/history.db`)
// holding the shell command lines typed in the program's terminals, with
// per-folder statistics that rank command suggestions.
//
// These are the synchronous store operations over one `HistoryState`. They
// block on SQLite and the file system and run on the blocking pool, always
// with the state's mutex held (HistoryService, command_history_service.hpp,
// is the only caller). Times are milliseconds since the Unix epoch, passed
// in by the caller from its clock, so tests move time by hand.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/core/try.hpp"
#include "persistence/connection.hpp"

namespace vz::persistence {

inline constexpr std::int64_t kMillisecondsPerDay = 86'400'000;
// The most command rows the history keeps (maintenance trims older ones).
inline constexpr std::int64_t kMaxHistoryCommands = 200'000;
inline constexpr std::size_t kMaxRecordedCommandBytes = 2048;

enum class SuggestionScope : std::uint8_t { Folder, Project, Global };

struct HistorySuggestion {
  std::string command;
  double score = 0;
  bool confident = false;  // the score reaches its scope's threshold
  SuggestionScope scope = SuggestionScope::Global;
};

struct HistoryState {
  // Absent for a store that lives in memory only; recovery never runs then.
  std::optional<std::filesystem::path> home;
  std::filesystem::path database_path;
  bool recovery_attempted = false;
  // The paused folders, read again when another connection commits.
  std::optional<std::int64_t> paused_version;
  std::optional<std::vector<std::string>> paused_paths;
  std::optional<Connection> connection;
  // Canonical folder -> its project root (or none); unbounded.
  std::unordered_map<std::string, std::optional<std::string>> project_roots;
  // Folder as passed in -> canonical folder; at most 64 entries.
  std::unordered_map<std::string, std::string> canonical_folders;
};

// Steps through every row of `statement`, calling `row()` (which answers
// DbResult<void>) for each; the first failure ends it.
template <typename Row>
DbResult<void> each_row(Statement& statement, Row row) {
  for (;;) {
    auto more = VZ_TRY(statement.step());
    if (!more) return {};
    VZ_TRY(row());
  }
}

// --- the database (command_history_store.cpp)

// True when the failure reports a damaged file (SQLITE_CORRUPT or
// SQLITE_NOTADB): the store is then set aside and opened afresh.
bool is_corruption(const AppError& error);
AppError corrupt_failure(std::string_view quick_check_result);

struct OpenedConnection {
  Connection connection;
  bool quick_check_ran = false;
};
DbResult<OpenedConnection> open_history_connection(const std::filesystem::path& path, std::int64_t now);
DbResult<bool> integrity_check_due(Connection& connection, std::int64_t now);
DbResult<void> create_history_schema(Connection& connection);
// Schema, version, integrity stamp, the import into a fresh store; answers
// whether history is enabled.
DbResult<bool> initialize_store(Connection& connection, const std::optional<std::filesystem::path>& home, bool fresh,
                                bool quick_check_ran, std::int64_t now);
// Moves history.db (with its -wal and -shm files) into a new private folder
// "history.db.corrupt-<ms>-<uuid>" beside it. Refuses when that folder cannot
// be made private.
std::expected<void, std::error_code> quarantine_history(const std::filesystem::path& database_path, std::int64_t now);

DbResult<void> write_meta(Connection& connection, std::string_view key, std::string_view value);
DbResult<std::optional<std::int64_t>> read_meta_i64(Connection& connection, std::string_view key);
DbResult<std::vector<std::string>> paused_paths(Connection& connection);
bool is_denied_cwd_in(const std::vector<std::string>& paused, std::string_view folder);
DbResult<bool> is_denied_cwd(HistoryState& state, std::string_view folder);

// --- recording and lookup (command_history_lookup.cpp)

std::string canonical_cwd(HistoryState& state, std::string_view folder);
std::optional<std::string> resolve_project_root(HistoryState& state, std::string_view canonical_folder);
// Whether a command row was written (not for empty, denied or secret lines).
DbResult<bool> record_sync(HistoryState& state, std::string_view session_id, std::string_view command,
                           std::string_view folder, std::string_view shell, std::int64_t now);
DbResult<void> update_exit_sync(Connection& connection, std::string_view session_id, std::int32_t exit_code,
                                std::int64_t now);
DbResult<void> persist_dismissal_sync(Connection& connection, std::string_view canonical_folder,
                                      std::string_view command, std::int64_t now);
DbResult<std::vector<HistorySuggestion>> lookup_sync(HistoryState& state, std::string_view prefix,
                                                     std::optional<std::string_view> folder, std::int64_t now,
                                                     std::size_t limit);
// The smallest text above every text that begins with `prefix` (SQLite
// compares UTF-8 bytes); for a prefix of only U+10FFFF characters, a byte
// above every UTF-8 text.
std::string prefix_upper_bound(std::string_view prefix);

// --- the evidence a lookup ranks (command_history_evidence.cpp)

enum class EvidenceKind : std::uint8_t { Folder, Project, Global };

// A statistics row of the folder, a row of another folder of the project,
// or a global group: one command's sums over the other folders.
struct EvidenceRow {
  EvidenceKind kind = EvidenceKind::Global;
  std::string command;
  std::string cwd;  // project rows only
  std::int64_t total = 0;
  std::int64_t successes = 0;
  std::int64_t days = 0;
  std::int64_t last_used = 0;
  std::int64_t dismissed = 0;  // folder rows only

  bool operator==(const EvidenceRow&) const = default;
};

// The rows a lookup of `prefix` ranks, in the order they are ranked: at most
// 64 rows of `folder` (distinct days, then last use, descending), at most 128
// rows of the project's other folders (distinct days descending), then, when
// those hold fewer than 2 x `limit` commands, at most 64 groups of the
// other folders (summed distinct days descending). Ties go by command, then
// folder. Only lines longer than the prefix count.
DbResult<std::vector<EvidenceRow>> gather_evidence(Connection& connection, std::string_view prefix,
                                                   const std::optional<std::string>& folder,
                                                   const std::optional<std::string>& root, std::size_t limit);

// --- maintenance (command_history_maintenance.cpp)

DbResult<bool> maintenance_pass_if_due(Connection& connection, std::int64_t now);
// Empties `command_stats` and `command_totals`, inside the caller's
// transaction.
DbResult<void> delete_all_statistics(Connection& connection);
// Deletes every command and statistic; answers how many command rows went.
DbResult<std::int64_t> delete_all_sync(Connection& connection);

}  // namespace vz::persistence
