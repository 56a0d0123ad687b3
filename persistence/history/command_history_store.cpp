/*
 * Holds the SQLite side of the command history: schema, opening checks, damage detection,
 * quarantine, the one-time import and the denied-folder test. A file is first opened by
 * open_history_connection, which may run a quick check, and then passed to initialize_store, which
 * builds the schema, applies later additions and records that check. Triggers keep per-command
 * totals in step with the per-folder statistics, so writers change command_stats alone. Errors
 * travel as DbResult, and is_corruption reads the SQLite code back out of the error text to tell
 * damage from other failures.
 */
#include "persistence/history/command_history_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "domain/terminal_assist/command_redaction.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

constexpr std::int64_t kIntegrityCheckInterval = kMillisecondsPerDay;
// The same length as the retention used by maintenance, so the import brings in no rows that the
// next pass would delete for their age.
constexpr std::int64_t kImportCutoff = 15'552'000'000;  // 180 days
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADatabase = 26;

// Runs at each opening, so every statement has to tolerate objects that already exist. A column
// added to a CREATE TABLE here would not reach existing files, because IF NOT EXISTS skips the
// whole statement. The partial index idx_cmd_session_open holds just the commands without an exit
// code, which keeps it small however long the history grows.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT;
CREATE TABLE IF NOT EXISTS commands (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  command TEXT NOT NULL,
  cwd TEXT NOT NULL,
  cwd_project_root TEXT,
  shell TEXT NOT NULL,
  exit_code INTEGER,
  duration_ms INTEGER,
  ts_started INTEGER NOT NULL,
  ts_ended INTEGER,
  session_id TEXT NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS idx_cmd_session_open ON commands(session_id, ts_started) WHERE exit_code IS NULL;
CREATE INDEX IF NOT EXISTS idx_cmd_ts ON commands(ts_started);
CREATE TABLE IF NOT EXISTS command_stats (
  cwd TEXT NOT NULL,
  command TEXT NOT NULL,
  cwd_project_root TEXT,
  total_count INTEGER NOT NULL DEFAULT 0,
  success_count INTEGER NOT NULL DEFAULT 0,
  distinct_days INTEGER NOT NULL DEFAULT 0,
  last_day INTEGER NOT NULL DEFAULT 0,
  first_used INTEGER NOT NULL DEFAULT 0,
  last_used INTEGER NOT NULL DEFAULT 0,
  dismissed_count INTEGER NOT NULL DEFAULT 0,
  last_dismissed_at INTEGER,
  last_decayed_at INTEGER,
  PRIMARY KEY (cwd, command)
) WITHOUT ROWID, STRICT;
CREATE INDEX IF NOT EXISTS idx_stats_root ON command_stats(cwd_project_root, command) WHERE cwd_project_root IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_stats_command ON command_stats(command);
CREATE INDEX IF NOT EXISTS idx_stats_last_used ON command_stats(last_used);
CREATE INDEX IF NOT EXISTS idx_stats_command_covering
  ON command_stats(command, cwd_project_root, total_count, success_count, distinct_days, last_used);
CREATE TABLE IF NOT EXISTS denylist_paused (path TEXT PRIMARY KEY, added_at INTEGER NOT NULL) STRICT;
)sql";

// Keeps `command_totals` in step when statistics rows go. Its own constant:
// the full deletion sets it aside while it empties the tables.
constexpr std::string_view kTotalsAfterDelete = R"sql(
CREATE TRIGGER IF NOT EXISTS command_totals_after_delete AFTER DELETE ON command_stats BEGIN
  UPDATE command_totals SET row_count = row_count - 1, total_count = total_count - old.total_count,
      success_count = success_count - old.success_count, distinct_days = distinct_days - old.distinct_days,
      last_used = CASE WHEN old.last_used < last_used THEN last_used
        ELSE (SELECT coalesce(max(last_used), 0) FROM command_stats WHERE command = old.command) END
    WHERE command = old.command;
  DELETE FROM command_totals WHERE command = old.command AND row_count <= 0;
END;
)sql";

// Later additions to the schema, each applied once, in order, in its own
// transaction, and recorded in meta "schema_additions". They only add
// tables, indexes and triggers that an older build can ignore, so
// `schema_version` stays 1 and older builds keep opening the file. A step's
// SQL never changes once it has shipped; new work is a new step.
struct SchemaAddition {
  // The batches run in the order given, inside one transaction. Versions must rise along the list,
  // because a step is skipped when its number is not above the recorded one.
  std::int64_t version;
  std::span<const std::string_view> batches;
};

// Suggestion lookups read a bounded number of rows whatever the size of
// the history: a project's rows level by level of distinct days, and the
// per-command totals of every folder (kept exact by triggers, so every
// writer, an older build included, keeps them in step).
constexpr std::string_view kLookupIndexAndTotals = R"sql(
CREATE INDEX IF NOT EXISTS idx_stats_root_days
  ON command_stats(cwd_project_root, distinct_days, command, cwd, total_count, success_count, last_used)
  WHERE cwd_project_root IS NOT NULL;
CREATE TABLE IF NOT EXISTS command_totals (
  command TEXT PRIMARY KEY,
  row_count INTEGER NOT NULL,
  total_count INTEGER NOT NULL,
  success_count INTEGER NOT NULL,
  distinct_days INTEGER NOT NULL,
  last_used INTEGER NOT NULL
) WITHOUT ROWID, STRICT;
CREATE INDEX IF NOT EXISTS idx_totals_days
  ON command_totals(distinct_days, command, row_count, total_count, success_count, last_used);
CREATE TRIGGER IF NOT EXISTS command_totals_after_insert AFTER INSERT ON command_stats BEGIN
  INSERT INTO command_totals (command, row_count, total_count, success_count, distinct_days, last_used)
    VALUES (new.command, 1, new.total_count, new.success_count, new.distinct_days, new.last_used)
    ON CONFLICT (command) DO UPDATE SET row_count = row_count + 1,
      total_count = total_count + excluded.total_count, success_count = success_count + excluded.success_count,
      distinct_days = distinct_days + excluded.distinct_days, last_used = max(last_used, excluded.last_used);
END;
)sql";

// The update trigger adds the new values before it takes off the old ones, so row_count does not
// touch 0 on the way and the totals row survives. With a total of 10, halving a row from 7 to 3
// gives 13 and then 6. last_used is searched for again only when the old row may have held the
// maximum. The closing statements rebuild the totals from scratch, which counts rows that were
// there before the triggers.
constexpr std::string_view kTotalsAfterUpdateAndFill = R"sql(
CREATE TRIGGER IF NOT EXISTS command_totals_after_update
  AFTER UPDATE OF command, total_count, success_count, distinct_days, last_used ON command_stats BEGIN
  INSERT INTO command_totals (command, row_count, total_count, success_count, distinct_days, last_used)
    VALUES (new.command, 1, new.total_count, new.success_count, new.distinct_days, new.last_used)
    ON CONFLICT (command) DO UPDATE SET row_count = row_count + 1,
      total_count = total_count + excluded.total_count, success_count = success_count + excluded.success_count,
      distinct_days = distinct_days + excluded.distinct_days, last_used = max(last_used, excluded.last_used);
  UPDATE command_totals SET row_count = row_count - 1, total_count = total_count - old.total_count,
      success_count = success_count - old.success_count, distinct_days = distinct_days - old.distinct_days,
      last_used = CASE WHEN old.last_used < last_used THEN last_used
        ELSE (SELECT coalesce(max(last_used), 0) FROM command_stats WHERE command = old.command) END
    WHERE command = old.command;
  DELETE FROM command_totals WHERE command = old.command AND row_count <= 0;
END;
DELETE FROM command_totals;
INSERT INTO command_totals (command, row_count, total_count, success_count, distinct_days, last_used)
  SELECT command, count(*), sum(total_count), sum(success_count), sum(distinct_days), max(last_used)
  FROM command_stats GROUP BY command;
)sql";

// Order matters: the first batch creates command_totals, which the later triggers and the final
// fill write to.
constexpr std::string_view kLookupTables[] = {kLookupIndexAndTotals, kTotalsAfterDelete, kTotalsAfterUpdateAndFill};

constexpr SchemaAddition kSchemaAdditions[] = {{1, kLookupTables}};

DbResult<void> apply_schema_additions(Connection& connection) {
  // A store without the key counts as version 0 and gets all the steps. The value is read once,
  // before the loop.
  auto applied = VZ_TRY(read_meta_i64(connection, "schema_additions"));
  for (const SchemaAddition& addition : kSchemaAdditions) {
    if (addition.version <= applied.value_or(0)) continue;
    // Immediate takes the write lock at the start, so another writer is met here and not halfway
    // through the batches.
    auto transaction = VZ_TRY(Transaction::begin(connection, TransactionKind::Immediate));
    for (std::string_view batch : addition.batches) {
      VZ_TRY(connection.execute(batch));
    }
    // Written in the same transaction as the step, so the recorded version and the objects it
    // stands for are committed together.
    VZ_TRY(write_meta(connection, "schema_additions", std::to_string(addition.version)));
    VZ_TRY(transaction.commit());
  }
  return {};
}

// The detail of a database failure holds "sqlite error <extended code>:".
std::optional<int> sqlite_code(const AppError& error) {
  // The code is recovered from text, so the marker's wording is a contract with whatever builds
  // the message, corrupt_failure included. A detail with "sqlite error 11: ..." yields 11; other
  // error kinds, a missing marker or a marker without digits yield nothing.
  if (error.kind() != domain::AppErrorKind::Database) return std::nullopt;
  constexpr std::string_view kMarker = "sqlite error ";
  const std::string& detail = error.detail();
  const std::size_t at = detail.find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  const char* begin = detail.data() + at + kMarker.size();
  int code = 0;
  const auto [end, failed] = std::from_chars(begin, detail.data() + detail.size(), code);
  if (failed != std::errc{} || end == begin) return std::nullopt;
  return code;
}

// A sum can overflow only when both numbers have the same sign, so the sign of b alone tells which
// end to stop at.
std::int64_t history_saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? INT64_MAX : INT64_MIN) : sum;
}

// Does not follow links, so a dangling link still counts as an entry. A lookup error counts as
// absent.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

std::expected<void, std::error_code> copy_and_flush(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  std::error_code error;
  // With copy_options::none an existing target is an error, so an earlier copy cannot be
  // overwritten.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, error);
  if (error) return std::unexpected(error);
  auto copy = core::open_no_follow(to, O_WRONLY);
  if (!copy) return std::unexpected(copy.error().io);
  // quarantine_history deletes the originals afterwards, so the copy must have reached the disk
  // first. A signal can interrupt fsync, and that case is simply tried again.
  while (::fsync(copy->get()) != 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

// Filled during the import. redacted counts dropped command rows only; statistics rows dropped for
// the same reason are not added.
struct ImportCounts {
  std::int64_t commands = 0;
  std::int64_t stats = 0;
  std::int64_t redacted = 0;
};

// Copies the newest rows first, so the limit cuts off the oldest ones. Redaction is judged again
// with this program's rules, whatever the source had marked. A redacted line adds to the count
// even in a denied folder, because that test comes first; a row dropped only for its folder is not
// counted.
DbResult<void> import_commands(Connection& source, Connection& target, const std::vector<std::string>& paused,
                               std::int64_t cutoff, ImportCounts& counts) {
  auto rows = VZ_TRY(source.prepare_uncached(
      "SELECT command, cwd, cwd_project_root, shell, exit_code, duration_ms, ts_started, ts_ended, session_id "
      "FROM commands WHERE redacted_at IS NULL AND ts_started >= ?1 ORDER BY ts_started DESC LIMIT 200000"));
  VZ_TRY(rows.bind_all(cutoff));
  auto insert = VZ_TRY(target.prepare(
      "INSERT INTO commands (command, cwd, cwd_project_root, shell, exit_code, duration_ms, ts_started, ts_ended, "
      "session_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  return each_row(rows, [&]() -> DbResult<void> {
    auto command = VZ_TRY(rows.column_text(0));
    auto cwd = VZ_TRY(rows.column_text(1));
    if (domain::should_redact(command)) {
      ++counts.redacted;
      return {};
    }
    if (is_denied_cwd_in(paused, cwd)) return {};
    auto root = rows.column_optional_text(2);
    auto shell = rows.column_text(3);
    auto exit_code = rows.column_optional_int64(4);
    auto duration = rows.column_optional_int64(5);
    auto started = rows.column_int64(6);
    auto ended = rows.column_optional_int64(7);
    auto session = rows.column_text(8);
    // Checked only for rows that will be kept. One unreadable cell ends the whole import with an
    // error, before import_into reaches its commit.
    if (!root || !shell || !exit_code || !duration || !started || !ended || !session) {
      return std::unexpected(AppError::database("import: unreadable command row"));
    }
    // One prepared insert serves all the rows, and SQLite accepts new bindings only after a reset.
    insert.reset();
    VZ_TRY(insert.bind_all(command, cwd, *root, *shell, *exit_code, *duration, *started, *ended, *session));
    VZ_TRY(insert.run());
    ++counts.commands;
    return {};
  });
}

// Unlike the commands, statistics have no age cutoff or row limit here. OR IGNORE keeps a row the
// target already has for the same folder and command, so its counts are neither replaced nor added
// up.
DbResult<void> import_stats(Connection& source, Connection& target, const std::vector<std::string>& paused,
                            ImportCounts& counts) {
  auto rows = VZ_TRY(source.prepare_uncached(
      "SELECT cwd, command, cwd_project_root, total_count, success_count, distinct_days, last_day, first_used, "
      "last_used, dismissed_count, last_dismissed_at FROM command_stats"));
  auto insert = VZ_TRY(
      target.prepare("INSERT OR IGNORE INTO command_stats (cwd, command, cwd_project_root, total_count, success_count, "
                     "distinct_days, last_day, first_used, last_used, dismissed_count, last_dismissed_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
  return each_row(rows, [&]() -> DbResult<void> {
    auto cwd = VZ_TRY(rows.column_text(0));
    auto command = VZ_TRY(rows.column_text(1));
    if (domain::should_redact(command) || is_denied_cwd_in(paused, cwd)) return {};
    auto root = VZ_TRY(rows.column_optional_text(2));
    std::int64_t numbers[7] = {};
    // Columns 3 to 9 are the seven required integers, from total_count to dismissed_count, in the
    // order of the insert. Column 10 may be null and is read separately, so adding a column to the
    // SELECT means shifting these positions.
    for (int i = 0; i < 7; ++i) {
      auto value = VZ_TRY(rows.column_int64(3 + i));
      numbers[i] = value;
    }
    auto dismissed_at = VZ_TRY(rows.column_optional_int64(10));
    insert.reset();
    VZ_TRY(insert.bind_all(cwd, command, root, numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5],
                           numbers[6], dismissed_at));
    VZ_TRY(insert.run());
    // An ignored duplicate changes 0 rows and is left out of the count.
    if (target.changes() > 0) ++counts.stats;
    return {};
  });
}

// The source is opened read-only. Commands, statistics, the redaction count and the imported mark
// share one transaction on the target, so the mark is committed together with the data it speaks
// for.
DbResult<ImportCounts> import_into(Connection& target, const std::filesystem::path& source_path, std::int64_t now) {
  auto source = VZ_TRY(Connection::open(source_path, {.access = OpenAccess::ReadOnly, .clock = nullptr}));
  auto transaction = VZ_TRY(Transaction::begin(target, TransactionKind::Deferred));
  auto paused = VZ_TRY(paused_paths(target));
  ImportCounts counts;
  // The cutoff is counted back from now, so what gets copied depends on the day of the import.
  VZ_TRY(import_commands(source, target, paused, now - kImportCutoff, counts));
  VZ_TRY(import_stats(source, target, paused, counts));
  if (counts.redacted > 0) {
    auto stored = VZ_TRY(read_meta_i64(target, "redacted_count"));
    // Adds to what the target has already counted and stops at the largest value instead of
    // wrapping round to a negative number.
    const std::int64_t total = history_saturating_add(stored.value_or(0), counts.redacted);
    VZ_TRY(write_meta(target, "redacted_count", std::to_string(total)));
  }
  VZ_TRY(write_meta(target, "imported_from_corlith", "1"));
  VZ_TRY(transaction.commit());
  return counts;
}

// The older product's history, copied once into every fresh store.
void import_corlith(Connection& target, const std::filesystem::path& home, std::int64_t now) {
  const std::filesystem::path source = home / ".corlith" / "history.db";
  std::error_code error;
  (void)std::filesystem::status(source, error);
  if (error) return;
  auto imported = import_into(target, source, now);
  // A failed import is logged and not passed on, so the store still opens, without the older
  // history.
  if (!imported) {
    core::log_warn("history.import_failed",
                   {{"error", imported.error().to_string() + ": " + imported.error().detail()}});
    return;
  }
  core::log_info("history.imported_corlith", {{"commands", imported->commands}, {"stats", imported->stats}});
}

}  // namespace

// SQLite's extended codes keep the primary code in the low byte: 267 is 256 + 11, so masking with
// 0xff gives 11 and counts as damage.
bool is_corruption(const AppError& error) {
  const std::optional<int> code = sqlite_code(error);
  return code && ((*code & 0xff) == kSqliteCorrupt || (*code & 0xff) == kSqliteNotADatabase);
}

// Writes the text in the form sqlite_code looks for, so a failed quick check is recognized by
// is_corruption just like an error from SQLite itself.
AppError corrupt_failure(std::string_view quick_check_result) {
  return AppError::database(
      fmt::format("quick_check: sqlite error {}: quick_check: {}", kSqliteCorrupt, quick_check_result));
}

DbResult<bool> integrity_check_due(Connection& connection, std::int64_t now) {
  auto meta =
      VZ_TRY(connection.prepare("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta')"));
  auto has_meta = VZ_TRY(meta.single_bool());
  if (!has_meta) return true;
  auto last = VZ_TRY(read_meta_i64(connection, "last_integrity_check_ts"));
  if (!last) return true;
  std::int64_t elapsed = 0;
  // A stored time far out of range could overflow the subtraction, so the result is pinned to the
  // matching end. A time in the future gives a negative span, and the check is not due.
  if (__builtin_sub_overflow(now, *last, &elapsed)) elapsed = now > *last ? INT64_MAX : INT64_MIN;
  return elapsed >= kIntegrityCheckInterval;
}

DbResult<OpenedConnection> open_history_connection(const std::filesystem::path& path, std::int64_t now) {
  auto connection = VZ_TRY(Connection::open(path, {.access = OpenAccess::ReadWriteCreate, .clock = nullptr}));
  VZ_TRY(connection.set_busy_timeout(5000));
  VZ_TRY(
      connection.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA auto_vacuum = INCREMENTAL; "
                         "PRAGMA cache_size = -16000; PRAGMA temp_store = MEMORY;"));
  auto due = VZ_TRY(integrity_check_due(connection, now));
  // The caller learns whether the check ran because the time cannot be stored here: in a new file
  // the meta table does not exist until initialize_store creates it.
  if (!due) return OpenedConnection{.connection = std::move(connection), .quick_check_ran = false};
  std::string result;
  {
    // The inner block ends the statement before the connection is moved into the result. The
    // argument 1 stops the check at the first problem, which is enough to decide.
    auto check = VZ_TRY(connection.prepare_uncached("PRAGMA quick_check(1)"));
    auto row = VZ_TRY(check.step());
    if (row) {
      auto text = VZ_TRY(check.column_text(0));
      result = std::move(text);
    }
  }
  // A check that gives no row leaves the text empty, and that too is treated as damage.
  if (result != "ok") return std::unexpected(corrupt_failure(result));
  return OpenedConnection{.connection = std::move(connection), .quick_check_ran = true};
}

// The short way for memory stores: it builds the tables and additions but does not record a schema
// version, store a check time or import anything.
DbResult<void> create_history_schema(Connection& connection) {
  VZ_TRY(connection.execute(kSchema));
  return apply_schema_additions(connection);
}

DbResult<bool> initialize_store(Connection& connection, const std::optional<std::filesystem::path>& home, bool fresh,
                                bool quick_check_ran, std::int64_t now) {
  VZ_TRY(connection.execute(kSchema));
  auto version = VZ_TRY(read_meta_i64(connection, "schema_version"));
  // Tested before the additions, so a file with a newer schema gets none of them.
  if (version && *version > 1) return std::unexpected(AppError::unsupported_schema());
  if (!version || *version == 0) {
    VZ_TRY(write_meta(connection, "schema_version", "1"));
  }
  VZ_TRY(apply_schema_additions(connection));
  if (quick_check_ran) {
    // The first moment at which the result of the check can be stored, as the meta table is now
    // sure to exist.
    VZ_TRY(write_meta(connection, "last_integrity_check_ts", std::to_string(now)));
  }
  auto enabled = read_meta_i64(connection, "enabled");
  // History is on unless a stored value reads as 0; a missing key and a failed read both count as
  // on.
  const bool on = !enabled || !*enabled || **enabled != 0;
  // Comes last because it needs the finished tables and triggers, which build the totals as the
  // statistics rows arrive. Its outcome does not change the result.
  if (fresh && home) import_corlith(connection, *home, now);
  return on;
}

// The caller must have closed its connection to this database first. All the files are copied and
// flushed before the first is removed, so a failed copy leaves the originals in place. The folder
// name joins the time with a random id, so two quarantines in the same millisecond do not collide.
std::expected<void, std::error_code> quarantine_history(const std::filesystem::path& database_path, std::int64_t now) {
  const std::filesystem::path folder = database_path.parent_path();
  const std::string name = database_path.filename().string();
  const std::filesystem::path recovery =
      folder / fmt::format("{}.corrupt-{}-{}", name, std::max<std::int64_t>(now, 0), core::Uuid::v4().to_string());
  if (auto created = core::create_private_directory(recovery); !created) return std::unexpected(created.error().io);
  if (!core::harden_private_path(recovery, core::PathKind::Directory, core::MissingPolicy::Refuse)) {
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  }
  std::vector<std::filesystem::path> copied;
  for (const std::string& file : {name, name + "-wal", name + "-shm"}) {
    const std::filesystem::path source = folder / file;
    // Missing -wal and -shm files are normal and skipped. The database itself is not skipped, so
    // its absence shows up as a copy error.
    if (file != name && !entry_exists(source)) continue;
    VZ_TRY(copy_and_flush(source, recovery / file));
    copied.push_back(source);
  }
  // Removes in reverse order, so the database file goes last. If a removal fails part way, the
  // main file is still there, and its copies stay in the recovery folder.
  for (auto it = copied.rbegin(); it != copied.rend(); ++it) {
    std::error_code error;
    // remove returns false without an error when the file has vanished in the meantime; that is
    // reported as a failure too.
    if (!std::filesystem::remove(*it, error) || error) {
      return std::unexpected(error ? error : std::make_error_code(std::errc::no_such_file_or_directory));
    }
  }
  return {};
}

// With the trigger gone nothing lowers command_totals, so that table is emptied by hand in the
// same batch. The caller must already have a transaction open, or a failure in between could leave
// the store without the trigger.
DbResult<void> delete_all_statistics(Connection& connection) {
  // With a delete trigger SQLite empties a table row by row; without one it
  // drops the table's pages at once, many times faster on a full history.
  // The trigger comes back in the caller's transaction.
  VZ_TRY(connection.execute(
      "DROP TRIGGER IF EXISTS command_totals_after_delete; DELETE FROM command_stats; DELETE FROM command_totals;"));
  return connection.execute(kTotalsAfterDelete);
}

// Replaces an existing value for the key. Numbers are passed in as decimal text, because the
// column is a strict TEXT column, and read_meta_i64 casts them back.
DbResult<void> write_meta(Connection& connection, std::string_view key, std::string_view value) {
  auto statement = VZ_TRY(connection.prepare("INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)"));
  VZ_TRY(statement.bind_all(key, value));
  return statement.run();
}

// An error means the read failed, while an empty optional means the key is absent. Text that does
// not start with a number is cast to 0 by SQLite and not reported.
DbResult<std::optional<std::int64_t>> read_meta_i64(Connection& connection, std::string_view key) {
  auto statement = VZ_TRY(connection.prepare("SELECT CAST(value AS INTEGER) FROM meta WHERE key = ?1"));
  VZ_TRY(statement.bind_all(key));
  auto row = VZ_TRY(statement.step());
  if (!row) return std::optional<std::int64_t>{};
  return statement.column_optional_int64(0);
}

DbResult<std::vector<std::string>> paused_paths(Connection& connection) {
  auto statement = VZ_TRY(connection.prepare("SELECT path FROM denylist_paused"));
  std::vector<std::string> paths;
  VZ_TRY(each_row(statement, [&]() -> DbResult<void> {
    auto path = VZ_TRY(statement.column_text(0));
    paths.push_back(std::move(path));
    return {};
  }));
  return paths;
}

// Compares whole path components, so "/home/me/.SSH/keys" is denied through ".ssh", while
// "/w/.ssh-old" is not. Both kinds of slash separate components, whatever the platform.
bool is_denied_cwd_in(const std::vector<std::string>& paused, std::string_view folder) {
  static constexpr std::string_view kDenied[] = {".ssh",   ".aws",    ".kube",   ".gnupg",
                                                 "gcloud", ".docker", "secrets", "credentials"};
  std::size_t start = 0;
  // Runs one step past the end so that the last component, which has no slash after it, is tested
  // as well. Doubled slashes only give empty components, which match nothing.
  for (std::size_t i = 0; i <= folder.size(); ++i) {
    if (i < folder.size() && folder[i] != '/' && folder[i] != '\\') continue;
    std::string component(folder.substr(start, i - start));
    // Lowers ASCII letters only, and only for the built-in names; the paused paths below are
    // compared with their case as stored.
    for (char& c : component) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view denied : kDenied) {
      if (component == denied) return true;
    }
    start = i + 1;
  }
  for (const std::string& path : paused) {
    if (folder == path) return true;
    // The character after the prefix must be a separator: pausing "/w/app" covers "/w/app/src" but
    // not "/w/apple".
    if (folder.size() > path.size() && folder.starts_with(path) &&
        (folder[path.size()] == '/' || folder[path.size()] == '\\')) {
      return true;
    }
  }
  return false;
}

DbResult<bool> is_denied_cwd(HistoryState& state, std::string_view folder) {
  // SQLite changes this number when another connection commits to the file, so the cached list is
  // reloaded after outside changes. Commits through this same connection do not move it, so code
  // that edits denylist_paused here has to reset state.paused_paths itself.
  auto version_statement = VZ_TRY(state.connection->prepare("PRAGMA data_version"));
  auto version = VZ_TRY(version_statement.single_int64());
  if (!state.paused_paths || state.paused_version != version) {
    // Cleared before the read, so if reading fails the old list is not used again and the next
    // call retries.
    state.paused_paths.reset();
    auto paths = VZ_TRY(paused_paths(*state.connection));
    state.paused_paths = std::move(paths);
    state.paused_version = version;
  }
  return is_denied_cwd_in(*state.paused_paths, folder);
}

}  // namespace vz::persistence
