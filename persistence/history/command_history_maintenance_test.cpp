/*
 * Runs maintenance and full deletion through the service against a seeded store, moves the
 * fixture's clock by hand, and checks the outcome with direct SQL. Each test builds its own
 * fixture, so row counts and the last pass time start anew.
 */
#include <gtest/gtest.h>

#include "persistence/history/command_history_test_support.hpp"

namespace vz::persistence {
namespace {

using history_testing::HistoryFixture;
using history_testing::kDayMs;

constexpr std::int64_t kHour = 3'600'000;

struct MaintenanceFixture : HistoryFixture {
  MaintenanceFixture() { open(); }
  bool pass() { return run(service->run_maintenance()); }
  // `rows` commands started one millisecond apart, the oldest first,
  // ending `age` ago.
  void seed_commands(std::int64_t rows, std::int64_t age) {
    const std::int64_t newest = clock.now_unix_ms() - age;
    // Row i starts at newest - rows + i, so a higher number in the command text means a later
    // start.
    execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
            ") INSERT INTO commands (command, cwd, shell, ts_started, session_id) "
            "SELECT 'cmd ' || i, '/w', 'zsh', " +
            std::to_string(newest - rows) + " + i, 's' FROM n");
  }
  std::int64_t stat(std::string_view command, std::string_view column) {
    return count("SELECT " + std::string(column) + " FROM command_stats WHERE command = '" + std::string(command) +
                 "'");
  }
};

TEST(CommandHistoryMaintenance, APassRunsAtMostOnceInTwentyHours) {
  MaintenanceFixture f;
  EXPECT_TRUE(f.pass());
  f.advance(19 * kHour);
  EXPECT_FALSE(f.pass());
  // The refused pass left the timestamp alone, so this makes exactly 20 hours since the first
  // pass, which is enough.
  f.advance(kHour);
  EXPECT_TRUE(f.pass());
}

TEST(CommandHistoryMaintenance, TheCommandRowsAreCappedOldestFirstInBatches) {
  struct Case {
    std::int64_t rows;
  };
  for (const Case c : {Case{205'000}, Case{212'345}, Case{200'000}}) {
    MaintenanceFixture f;
    // One day old is well inside the retention time, so only the row cap can remove rows here.
    f.seed_commands(c.rows, kDayMs);
    EXPECT_TRUE(f.pass());
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM commands"), std::min<std::int64_t>(c.rows, kMaxHistoryCommands));
    // Dropping the first four characters leaves the row number; the smallest survivor shows that
    // the oldest rows went first.
    EXPECT_EQ(f.count("SELECT MIN(CAST(substr(command, 5) AS INTEGER)) FROM commands"),
              std::max<std::int64_t>(c.rows - kMaxHistoryCommands, 0) + 1)
        << c.rows;
  }
}

TEST(CommandHistoryMaintenance, OldCommandsExpireAndStatisticsFade) {
  MaintenanceFixture f;
  const std::int64_t now = f.clock.now_unix_ms();
  f.seed_commands(12'000, 181 * kDayMs);
  f.seed_commands(3, 0);
  // 'stale' is past the 180-day fading age but not the 365-day deletion age, while 'ancient' is
  // past both. 'imported' has no dates and goes; 'dismissed' stays because its dismissal is 40
  // days old.
  f.execute(
      "INSERT INTO command_stats (cwd, command, total_count, success_count, distinct_days, last_used, "
      "dismissed_count, last_dismissed_at) VALUES "
      "('/w', 'stale', 7, 5, 3, " +
      std::to_string(now - 200 * kDayMs) +
      ", 0, NULL), "
      "('/w', 'ancient', 7, 5, 3, " +
      std::to_string(now - 400 * kDayMs) +
      ", 0, NULL), "
      "('/w', 'dismissed', 0, 0, 0, 0, 8, " +
      std::to_string(now - 40 * kDayMs) +
      "), "
      "('/w', 'imported', 0, 0, 0, 0, 0, NULL), "
      "('/w', 'fresh', 7, 5, 3, " +
      std::to_string(now) + ", 0, NULL)");
  EXPECT_TRUE(f.pass());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM commands"), 3);
  EXPECT_EQ(f.stat("stale", "total_count"), 3);
  EXPECT_EQ(f.stat("stale", "success_count"), 2);
  EXPECT_EQ(f.stat("stale", "distinct_days"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM command_stats WHERE command IN ('ancient', 'imported')"), 0);
  EXPECT_EQ(f.stat("fresh", "total_count"), 7);
  EXPECT_EQ(f.stat("dismissed", "dismissed_count"), 4);

  // Within thirty days a row is not halved again; dismissals are.
  for (const std::int64_t expected : {2, 1, 0}) {
    f.advance(20 * kHour);
    EXPECT_TRUE(f.pass());
    EXPECT_EQ(f.stat("dismissed", "dismissed_count"), expected);
    EXPECT_EQ(f.stat("stale", "total_count"), 3);
  }
  // The last halving of 'stale' is now 32.5 days old, so 3 becomes 1.
  f.advance(30 * kDayMs);
  EXPECT_TRUE(f.pass());
  EXPECT_EQ(f.stat("stale", "total_count"), 1);
}

TEST(CommandHistoryMaintenance, TheFullDeletionEmptiesTheHistoryAndKeepsTheSettings) {
  MaintenanceFixture f;
  const std::string cwd = f.home.path().string();
  f.run(f.service->record("s", "make", cwd, "zsh"));
  f.run(f.service->record("s", "export TOKEN=x", cwd, "zsh"));
  f.seed_commands(999, 0);
  EXPECT_TRUE(f.run(f.service->set_enabled(true)));
  // The 999 seeded rows and "make" give 1000; the TOKEN line was counted as redacted and not
  // stored.
  EXPECT_EQ(f.run(f.service->delete_all()), std::optional<std::int64_t>(1000));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM commands"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM command_stats"), 0);
  EXPECT_EQ(f.count("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'redacted_count'"), 1);
  EXPECT_EQ(f.count("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'enabled'"), 1);
  std::error_code error;
  // On a missing file this overload returns the largest value, not 0, so the check also needs the
  // log file to exist.
  EXPECT_EQ(std::filesystem::file_size(f.home.path() / ".velmora" / "history.db-wal", error), 0u);
}

}  // namespace
}  // namespace vz::persistence
