// Keeping the command history small and fresh, and the user's full deletion.

#include "libs/core/log.hpp"
#include "persistence/command_history_store.hpp"
#include "persistence/transaction.hpp"

namespace vz::persistence {

namespace {

constexpr std::int64_t kMinimumPassInterval = 72'000'000;      // 20 hours
constexpr std::int64_t kCommandRetention = 15'552'000'000;     // 180 days
constexpr std::int64_t kStatisticsRetention = 31'536'000'000;  // 365 days
constexpr std::int64_t kDecayInterval = 2'592'000'000;         // 30 days
// Upper bound on the rows one DELETE on commands removes, so that no single statement grows with
// the size of the backlog.
constexpr std::int64_t kBatchRows = 5000;

// Runs one write and returns how many rows it changed. The values are bound only as far as the
// statement has parameters, so a caller whose SQL uses just ?1 passes 0 as the second value and it
// is ignored.
DbResult<std::int64_t> run_counting(Connection& connection, std::string_view sql, std::int64_t a, std::int64_t b) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  // This is the highest parameter number, not the number of uses: SQL naming ?1 twice still
  // reports one.
  const int parameters = statement->parameter_count();
  if (parameters >= 1) {
    if (auto ok = statement->bind(1, a); !ok) return std::unexpected(ok.error());
  }
  if (parameters >= 2) {
    if (auto ok = statement->bind(2, b); !ok) return std::unexpected(ok.error());
  }
  if (auto ran = statement->run(); !ran) return std::unexpected(ran.error());
  return connection.changes();
}

DbResult<void> expire_old_commands(Connection& connection, std::int64_t now) {
  for (;;) {
    auto deleted = run_counting(connection,
                                "DELETE FROM commands WHERE id IN "
                                "(SELECT id FROM commands WHERE ts_started < ?1 LIMIT ?2)",
                                now - kCommandRetention, kBatchRows);
    if (!deleted) return std::unexpected(deleted.error());
    // A short batch means nothing old is left. With 12000 expired rows the batches are 5000, 5000
    // and 2000; with exactly 5000, a second batch deletes 0 and ends the loop.
    if (*deleted < kBatchRows) return {};
  }
}

DbResult<void> cap_command_rows(Connection& connection) {
  auto counting = connection.prepare("SELECT COUNT(*) FROM commands");
  if (!counting) return std::unexpected(counting.error());
  auto count = counting->single_int64();
  if (!count) return std::unexpected(count.error());
  // At or under the cap this is zero or negative and nothing is deleted. With 7000 rows too many,
  // the oldest 5000 go first and then 2000.
  std::int64_t excess = *count - kMaxHistoryCommands;
  while (excess > 0) {
    const std::int64_t asked = std::min(excess, kBatchRows);
    auto deleted = run_counting(connection,
                                "DELETE FROM commands WHERE id IN "
                                "(SELECT id FROM commands ORDER BY ts_started ASC LIMIT ?1)",
                                asked, 0);
    if (!deleted) return std::unexpected(deleted.error());
    excess -= *deleted;
    // Fewer rows deleted than asked for means the table ran out, and going on could loop without
    // progress.
    if (*deleted != asked) break;
  }
  return {};
}

}  // namespace

// Returns false when the last pass is too recent and true after a full pass. Any failed step
// except the vacuum ends the pass with its error.
DbResult<bool> maintenance_pass_if_due(Connection& connection, std::int64_t now) {
  auto last = read_meta_i64(connection, "last_maintenance_ts");
  if (!last) return std::unexpected(last.error());
  // With no recorded time the pass runs at once.
  if (*last && now - **last < kMinimumPassInterval) return false;
  if (auto done = expire_old_commands(connection, now); !done) return std::unexpected(done.error());
  if (auto done = cap_command_rows(connection); !done) return std::unexpected(done.error());
  const std::int64_t stats_cutoff = now - kStatisticsRetention;
  // A command never used has last_used 0 and is judged by its last dismissal instead; with
  // neither, it counts as older than the cutoff and goes.
  auto retained = run_counting(connection,
                               "DELETE FROM command_stats WHERE (last_used > 0 AND last_used < ?1) "
                               "OR (last_used = 0 AND coalesce(last_dismissed_at, 0) < ?1)",
                               stats_cutoff, 0);
  if (!retained) return std::unexpected(retained.error());
  // Halves the counts of commands unused for 180 days, at most once in 30 days, because
  // last_decayed_at is stamped in the same update. Integer division rounds down, so 5 becomes 2
  // and 1 becomes 0.
  auto decayed = run_counting(connection,
                              "UPDATE command_stats SET total_count = total_count / 2, "
                              "success_count = success_count / 2, distinct_days = distinct_days / 2, "
                              "last_decayed_at = ?2 WHERE last_used > 0 AND last_used < ?1 "
                              "AND (last_decayed_at IS NULL OR last_decayed_at < ?2 - " +
                                  std::to_string(kDecayInterval) + ")",
                              now - kCommandRetention, now);
  if (!decayed) return std::unexpected(decayed.error());
  auto dismissals = run_counting(connection,
                                 "UPDATE command_stats SET dismissed_count = dismissed_count / 2 "
                                 "WHERE dismissed_count > 0 AND coalesce(last_dismissed_at, 0) < ?1",
                                 now - kDecayInterval, 0);
  if (!dismissals) return std::unexpected(dismissals.error());
  (void)connection.execute("PRAGMA incremental_vacuum(500);");
  // Written last, so a pass that failed earlier leaves the old time and is due again on the next
  // call.
  if (auto written = write_meta(connection, "last_maintenance_ts", std::to_string(now)); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

DbResult<std::int64_t> delete_all_sync(Connection& connection) {
  // Must be on before the rows go: SQLite then overwrites deleted content with zeros instead of
  // only marking the space free.
  if (auto secure = connection.execute("PRAGMA secure_delete = ON;"); !secure) return std::unexpected(secure.error());
  std::int64_t deleted = 0;
  {
    auto transaction = Transaction::begin(connection, TransactionKind::Deferred);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto ran = connection.execute("DELETE FROM commands;"); !ran) return std::unexpected(ran.error());
    // Read before the statistics are deleted, since changes() reports the latest write only.
    deleted = connection.changes();
    if (auto ran = delete_all_statistics(connection); !ran) return std::unexpected(ran.error());
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  }
  // Runs after the transaction's scope has closed, because SQLite refuses VACUUM inside one. The
  // deletion is already committed, so a failure here is logged and the count still returned.
  if (auto vacuumed = connection.execute("VACUUM;"); !vacuumed) {
    core::log_warn("history.delete_all_vacuum_failed", {{"error", vacuumed.error().detail()}});
  }
  // The write-ahead log can still hold pages from before the deletion; this mode copies the log
  // into the database and cuts it to zero length.
  auto checkpoint = connection.prepare_uncached("PRAGMA wal_checkpoint(TRUNCATE)");
  auto checked = checkpoint ? checkpoint->step() : DbResult<bool>(std::unexpected(checkpoint.error()));
  if (!checked) core::log_warn("history.delete_all_checkpoint_failed", {{"error", checked.error().detail()}});
  return deleted;
}

}  // namespace vz::persistence
