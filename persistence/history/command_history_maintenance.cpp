// Keeping the command history small and fresh, and the user's full deletion.

#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/history/command_history_store.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

constexpr std::int64_t kMinimumPassInterval = 72'000'000;      // 20 hours
constexpr std::int64_t kCommandRetention = 15'552'000'000;     // 180 days
constexpr std::int64_t kStatisticsRetention = 31'536'000'000;  // 365 days
constexpr std::int64_t kDecayInterval = 2'592'000'000;         // 30 days
constexpr std::int64_t kBatchRows = 5000;

// Binds only as many values as the SQL has placeholders, so callers with one placeholder pass 0
// for b. The count comes from changes() straight after the run, before another statement can
// replace it.
DbResult<std::int64_t> run_counting(Connection& connection, std::string_view sql, std::int64_t a, std::int64_t b) {
  auto statement = VZ_TRY(connection.prepare(sql));
  const int parameters = statement.parameter_count();
  if (parameters >= 1) {
    VZ_TRY(statement.bind(1, a));
  }
  if (parameters >= 2) {
    VZ_TRY(statement.bind(2, b));
  }
  VZ_TRY(statement.run());
  return connection.changes();
}

// Deletes in batches that each commit on their own, so no single write grows with the backlog. A
// short batch means nothing old is left: 12,000 expired rows go as 5000, 5000 and 2000.
DbResult<void> expire_old_commands(Connection& connection, std::int64_t now) {
  for (;;) {
    auto deleted = VZ_TRY(run_counting(connection,
                                       "DELETE FROM commands WHERE id IN "
                                       "(SELECT id FROM commands WHERE ts_started < ?1 LIMIT ?2)",
                                       now - kCommandRetention, kBatchRows));
    if (deleted < kBatchRows) return {};
  }
}

// Counts once, then works the excess down from the oldest row: an excess of 12,345 asks for 5000,
// 5000 and 2345.
DbResult<void> cap_command_rows(Connection& connection) {
  auto counting = VZ_TRY(connection.prepare("SELECT COUNT(*) FROM commands"));
  auto count = VZ_TRY(counting.single_int64());
  std::int64_t excess = count - kMaxHistoryCommands;
  while (excess > 0) {
    const std::int64_t asked = std::min(excess, kBatchRows);
    auto deleted = VZ_TRY(run_counting(connection,
                                       "DELETE FROM commands WHERE id IN "
                                       "(SELECT id FROM commands ORDER BY ts_started ASC LIMIT ?1)",
                                       asked, 0));
    excess -= deleted;
    // Fewer rows than asked for means the count no longer fits the table; going on could loop
    // without progress.
    if (deleted != asked) break;
  }
  return {};
}

}  // namespace

// The timestamp is written last, so a failed step leaves the pass due and the next call starts it
// again.
DbResult<bool> maintenance_pass_if_due(Connection& connection, std::int64_t now) {
  auto last = VZ_TRY(read_meta_i64(connection, "last_maintenance_ts"));
  if (last && now - *last < kMinimumPassInterval) return false;
  VZ_TRY(expire_old_commands(connection, now));
  VZ_TRY(cap_command_rows(connection));
  const std::int64_t stats_cutoff = now - kStatisticsRetention;
  // Rows with last_used 0 were never run and are judged by their last dismissal; a null date
  // counts as 0 and so as old.
  VZ_TRY(run_counting(connection,
                      "DELETE FROM command_stats WHERE (last_used > 0 AND last_used < ?1) "
                      "OR (last_used = 0 AND coalesce(last_dismissed_at, 0) < ?1)",
                      stats_cutoff, 0));
  // Integer halving takes 7 to 3 and lets small counts reach 0. last_decayed_at holds each row to
  // one halving per 30 days.
  VZ_TRY(run_counting(connection,
                      "UPDATE command_stats SET total_count = total_count / 2, "
                      "success_count = success_count / 2, distinct_days = distinct_days / 2, "
                      "last_decayed_at = ?2 WHERE last_used > 0 AND last_used < ?1 "
                      "AND (last_decayed_at IS NULL OR last_decayed_at < ?2 - " +
                          std::to_string(kDecayInterval) + ")",
                      now - kCommandRetention, now));
  VZ_TRY(run_counting(connection,
                      "UPDATE command_stats SET dismissed_count = dismissed_count / 2 "
                      "WHERE dismissed_count > 0 AND coalesce(last_dismissed_at, 0) < ?1",
                      now - kDecayInterval, 0));
  (void)connection.execute("PRAGMA incremental_vacuum(500);");
  VZ_TRY(write_meta(connection, "last_maintenance_ts", std::to_string(now)));
  return true;
}

DbResult<std::int64_t> delete_all_sync(Connection& connection) {
  VZ_TRY(connection.execute("PRAGMA secure_delete = ON;"));
  std::int64_t deleted = 0;
  {
    auto transaction = VZ_TRY(Transaction::begin(connection, TransactionKind::Deferred));
    VZ_TRY(connection.execute("DELETE FROM commands;"));
    // Read before the statistics go, since later deletes overwrite the count.
    deleted = connection.changes();
    VZ_TRY(delete_all_statistics(connection));
    VZ_TRY(transaction.commit());
  }
  // VACUUM cannot run inside a transaction, so it follows the commit; the rows are already gone,
  // so its failure is only logged.
  if (auto vacuumed = connection.execute("VACUUM;"); !vacuumed) {
    core::log_warn("history.delete_all_vacuum_failed", {{"error", vacuumed.error().detail()}});
  }
  // Truncating the log drops old page images that may still hold command text.
  auto checkpoint = connection.prepare_uncached("PRAGMA wal_checkpoint(TRUNCATE)");
  auto checked = checkpoint ? checkpoint->step() : DbResult<bool>(std::unexpected(checkpoint.error()));
  if (!checked) core::log_warn("history.delete_all_checkpoint_failed", {{"error", checked.error().detail()}});
  return deleted;
}

}  // namespace vz::persistence
