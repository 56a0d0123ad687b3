#include "persistence/history/command_history_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "libs/core/log.hpp"
#include "persistence/history/command_history_test_support.hpp"

namespace vz::persistence {
namespace {

using history_testing::HistoryFixture;
using history_testing::kDayMs;

std::string alnum(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back("aB3x9Qz7"[i % 8]);
  return s;
}

struct LogLines {
  LogLines() {
    core::set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogLines() { core::set_log_sink({}); }
  bool has(std::string_view event) const {
    for (const std::string& line : lines) {
      if (line.find(event) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// The older product's history, with rows that must and must not come over.
void seed_corlith(const std::filesystem::path& home, std::int64_t now) {
  std::filesystem::create_directories(home / ".corlith");
  auto db = Connection::open(home / ".corlith" / "history.db", {});
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute(
      "CREATE TABLE commands (command TEXT, cwd TEXT, cwd_project_root TEXT, shell TEXT, exit_code INTEGER, "
      "duration_ms INTEGER, ts_started INTEGER, ts_ended INTEGER, session_id TEXT, redacted_at INTEGER);"
      "CREATE TABLE command_stats (cwd TEXT, command TEXT, cwd_project_root TEXT, total_count INTEGER, "
      "success_count INTEGER, distinct_days INTEGER, last_day INTEGER, first_used INTEGER, last_used INTEGER, "
      "dismissed_count INTEGER, last_dismissed_at INTEGER);"));
  auto insert = db->prepare("INSERT INTO commands VALUES (?1, ?2, NULL, 'zsh', 0, 5, ?3, ?3, 's', ?4)");
  ASSERT_TRUE(insert);
  struct Row {
    std::string command, cwd;
    std::int64_t started;
    std::optional<std::int64_t> redacted_at;
  };
  const Row rows[] = {
      {"make test", "/work/a", now - kDayMs, std::nullopt},
      {"make old", "/work/a", now - 181 * kDayMs, std::nullopt},
      {"make gone", "/work/a", now - kDayMs, now},
      {"export TOKEN=abc", "/work/a", now - kDayMs, std::nullopt},
      {"ls", "/home/u/.SSH/keys", now - kDayMs, std::nullopt},
  };
  for (const Row& row : rows) {
    insert->reset();
    ASSERT_TRUE(insert->bind_all(row.command, row.cwd, row.started, row.redacted_at));
    ASSERT_TRUE(insert->run());
  }
  ASSERT_TRUE(db->execute(
      "INSERT INTO command_stats VALUES ('/work/a', 'make test', NULL, 3, 3, 2, 1, 1, 1, 0, NULL);"
      "INSERT INTO command_stats VALUES ('/work/a', 'export TOKEN=abc', NULL, 1, 1, 1, 1, 1, 1, 0, NULL);"));
}

TEST(CommandHistoryStore, AFirstStartCreatesAPrivateStoreAndImportsTheOlderHistoryWithoutSecrets) {
  HistoryFixture f;
  seed_corlith(f.home.path(), f.clock.now_unix_ms());
  HistoryService& history = f.open();
  EXPECT_TRUE(history.on_disk());
  struct stat folder {};
  ASSERT_EQ(::stat((f.home.path() / ".velmora").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(f.count("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'schema_version'"), 1);
  EXPECT_EQ(f.count("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'last_integrity_check_ts'"),
            f.clock.now_unix_ms());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM commands"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM commands WHERE command = 'make test'"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM command_stats"), 1);
  const HistorySettings settings = f.run(history.settings());
  EXPECT_EQ(settings.redacted_count, 1);
  EXPECT_TRUE(settings.imported_from_corlith);
  EXPECT_EQ(settings.total_rows, 1);

  // A second start within a day: no check, no import.
  f.execute("DELETE FROM commands");
  f.advance(kDayMs / 2);
  f.service.reset();
  f.open();
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM commands"), 0);
  EXPECT_EQ(f.count("SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'last_integrity_check_ts'"),
            f.clock.now_unix_ms() - kDayMs / 2);
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777u : 0u;
}

// The usual umask for the length of a test, so that a file SQLite creates on
// its own would be readable by others.
struct UsualUmask {
  UsualUmask() : saved(::umask(022)) {}
  ~UsualUmask() { ::umask(saved); }
  mode_t saved;
};

TEST(CommandHistoryStore, TheStoreFilesAreOwnerOnlyFromTheStartAndNarrowedWhenOthersCouldReadThem) {
  UsualUmask umask;
  HistoryFixture f;
  HistoryService& history = f.open();
  ASSERT_TRUE(history.on_disk());
  const std::string cwd = f.home.path().string();
  f.run(history.record("s", "make", cwd, "zsh"));
  const std::string database = f.database().string();
  for (const std::string& file : {database, database + "-wal", database + "-shm"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }

  // Files an earlier version left readable to others.
  f.service.reset();
  for (const std::string& file : {database + "-wal", database + "-shm"}) {
    if (!std::filesystem::exists(file)) std::ofstream{file};
  }
  for (const std::string& file : {database, database + "-wal", database + "-shm"}) {
    std::filesystem::permissions(file, std::filesystem::perms(0644));
  }
  EXPECT_TRUE(f.open().on_disk());
  for (const std::string& file : {database, database + "-wal", database + "-shm"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM commands"), 1) << "the history is kept";
}

TEST(CommandHistoryStore, ADamagedFileIsSetAsideAndAFreshStoreOpens) {
  UsualUmask umask;
  HistoryFixture f;
  const std::filesystem::path folder = f.home.path() / ".velmora";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  f.home.write(".velmora/history.db", std::string(8192, 'x'));
  LogLines log;
  HistoryService& history = f.open();
  EXPECT_TRUE(history.on_disk());
  EXPECT_TRUE(log.has("history.quarantined"));
  int recovery_folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("history.db.corrupt-")) continue;
    ++recovery_folders;
    EXPECT_EQ(std::filesystem::file_size(entry.path() / "history.db"), 8192u);
    EXPECT_EQ(std::filesystem::status(entry.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  EXPECT_EQ(recovery_folders, 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM commands"), 0);
  EXPECT_EQ(mode_of(f.database()), 0600u) << "the fresh store is private too";
}

TEST(CommandHistoryStore, NoFileStoreWhereTheFolderCannotBePrivateOrTheSchemaIsNewer) {
  {
    // The folder is a link to a place others may read.
    HistoryFixture f;
    std::filesystem::create_directories(f.home.path() / "elsewhere");
    std::filesystem::create_directory_symlink(f.home.path() / "elsewhere", f.home.path() / ".velmora");
    LogLines log;
    HistoryService& history = f.open();
    EXPECT_FALSE(history.on_disk());
    EXPECT_TRUE(log.has("history.open_degraded"));
    EXPECT_FALSE(std::filesystem::exists(f.home.path() / "elsewhere" / "history.db"));
    f.run(history.record("s", "make", f.home.path().string(), "zsh"));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM commands"), 1);
  }
  {
    HistoryFixture f;
    f.open();
    f.execute("UPDATE meta SET value = '2' WHERE key = 'schema_version'");
    f.service.reset();
    EXPECT_FALSE(f.open().on_disk());
  }
}

TEST(CommandHistoryStore, ACommandCarryingASecretIsNeverStored) {
  HistoryFixture f;
  HistoryService& history = f.open();
  const std::string cwd = f.home.path().string();
  const std::string secrets[] = {
      "export OPENAI_API_KEY=sk-" + alnum(48),
      "gh auth login --with-token ghp_" + alnum(36),
      "curl -H 'Authorization: Bearer " + alnum(40) + "'",
      "aws configure set aws_access_key_id AKIA" + std::string(16, 'Q'),
      "mysql -u root -phunter2",
      "git clone https://me:pw@example.com/x.git",
      "PGPASSWORD=hunter2 psql",
      "redis-cli -a hunter2",
      "echo eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.sig_abcdefgh",
      "npm config set //registry/:_authToken npm_" + alnum(36),
      "slack xoxb-" + alnum(12),
  };
  for (const std::string& command : secrets) f.run(history.record("s", command, cwd, "bash"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM commands"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM command_stats"), 0);
  EXPECT_EQ(f.run(history.settings()).redacted_count, static_cast<std::int64_t>(std::size(secrets)));

  // A denied folder records nothing and counts nothing.
  std::filesystem::create_directories(f.home.path() / ".ssh");
  f.run(history.record("s", "ls -la", (f.home.path() / ".ssh").string(), "bash"));
  f.run(history.record("s", "export TOKEN=x", (f.home.path() / ".ssh").string(), "bash"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM commands"), 0);
  EXPECT_EQ(f.run(history.settings()).redacted_count, static_cast<std::int64_t>(std::size(secrets)));
}

TEST(CommandHistoryStore, DeniedFolders) {
  const std::vector<std::string> paused = {"/work/a"};
  struct Case {
    std::string_view folder;
    bool denied;
  };
  const Case cases[] = {{"/home/u/.SSH", true},     {"/home/u/ssh", false},    {"C:\\u\\.aws\\x", true},
                        {"/work/a", true},          {"/work/a/b", true},       {"/work/ab", false},
                        {"/srv/Credentials", true}, {"/srv/my-secrets", false}};
  for (const Case& c : cases) EXPECT_EQ(is_denied_cwd_in(paused, c.folder), c.denied) << c.folder;
}

TEST(CommandHistoryStore, RecordingExitStatusesAndDismissalsFeedTheRanking) {
  HistoryFixture f;
  HistoryService& history = f.open();
  const std::filesystem::path project = f.home.path() / "proj";
  std::filesystem::create_directories(project / ".git");
  std::filesystem::create_directories(project / "sub");
  const std::string cwd = project.string();

  // Run once and failed: not suggested; with a success it is.
  f.run(history.record("s1", "git status", cwd, "zsh"));
  f.run(history.update_exit("s1", 1));
  EXPECT_TRUE(f.run(history.lookup("git", cwd)).empty());
  f.run(history.record("s1", "git status", cwd, "zsh"));
  f.run(history.update_exit("s1", 130));
  auto found = f.run(history.lookup("git", cwd));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].command, "git status");
  EXPECT_EQ(found[0].scope, SuggestionScope::Folder);
  EXPECT_EQ(f.count("SELECT success_count FROM command_stats"), 1);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM commands WHERE exit_code IS NOT NULL AND duration_ms IS NOT NULL"), 2);

  // An exit for a session without an open command changes nothing.
  f.run(history.update_exit("other", 0));
  EXPECT_EQ(f.count("SELECT success_count FROM command_stats"), 1);

  // The prefix itself is never suggested.
  EXPECT_TRUE(f.run(history.lookup("git status", cwd)).empty());

  // From a subfolder the same line is a project suggestion.
  found = f.run(history.lookup("git", (project / "sub").string()));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].scope, SuggestionScope::Project);

  // Dismissals damp it in that folder only.
  const double before = f.run(history.lookup("git", cwd))[0].score;
  f.run(history.dismiss(cwd, "git status"));
  f.run(history.dismiss(cwd, "git status"));
  EXPECT_NEAR(f.run(history.lookup("git", cwd))[0].score, before / 1.8, 1e-9);
}

TEST(CommandHistoryStore, ScoresFollowTheRankingFormula) {
  HistoryFixture f;
  HistoryService& history = f.open();
  const std::int64_t now = f.clock.now_unix_ms();
  f.service->with_state([&](HistoryState& state) {
    auto insert = state.connection->prepare(
        "INSERT INTO command_stats (cwd, command, cwd_project_root, total_count, success_count, distinct_days, "
        "last_used) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6)");
    ASSERT_TRUE(insert);
    struct Row {
      std::string cwd, command;
      std::optional<std::string> root;
      std::int64_t total, days, last_used;
    };
    const Row rows[] = {
        {"/f", "make all", std::nullopt, 10, 4, now},
        {"/f", "make old", std::nullopt, 10, 4, now - 14 * kDayMs},
        {"/elsewhere", "make global", std::nullopt, 10, 4, now},
    };
    for (const Row& row : rows) {
      insert->reset();
      ASSERT_TRUE(insert->bind_all(row.cwd, row.command, row.root, row.total, row.days, row.last_used));
      ASSERT_TRUE(insert->run());
    }
  });
  auto found = f.run(history.lookup("make", std::string("/f")));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].command, "make all");
  EXPECT_NEAR(found[0].score, std::log(6.5), 1e-9);
  EXPECT_TRUE(found[0].confident);
  EXPECT_EQ(found[1].command, "make old");
  EXPECT_NEAR(found[1].score, std::log(6.5) * (0.25 + 0.75 * std::exp(-1.0)), 1e-9);
  EXPECT_EQ(found[2].command, "make global");
  EXPECT_EQ(found[2].scope, SuggestionScope::Global);
  EXPECT_NEAR(found[2].score, std::log(1.55), 1e-9);
  EXPECT_FALSE(found[2].confident);
  // Without a folder only the global query runs, over every folder.
  EXPECT_EQ(f.run(history.lookup("make a", std::nullopt)).at(0).scope, SuggestionScope::Global);
}

TEST(CommandHistoryStore, PrefixUpperBounds) {
  EXPECT_EQ(prefix_upper_bound("git"), "giu");
  EXPECT_EQ(prefix_upper_bound("a\U0010FFFF"), "b");
  EXPECT_EQ(prefix_upper_bound("\U0010FFFF\U0010FFFF"), "\xF5");
  EXPECT_EQ(prefix_upper_bound("x\uD7FF"), "x\uE000");
}

TEST(CommandHistoryStore, WithHistoryOffNothingIsRecordedOrLookedUpButDismissalsAre) {
  HistoryFixture f;
  HistoryService& history = f.open();
  const std::string cwd = f.home.path().string();
  EXPECT_TRUE(f.run(history.set_enabled(false)));
  f.run(history.record("s", "make", cwd, "zsh"));
  f.run(history.dismiss(cwd, "make install"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM commands"), 0);
  EXPECT_EQ(f.count("SELECT dismissed_count FROM command_stats"), 1);
  EXPECT_FALSE(f.run(history.settings()).enabled);
  f.service.reset();
  EXPECT_FALSE(f.open().enabled());
}

TEST(CommandHistoryStore, ACorruptionFoundDuringUseRecoversOnce) {
  HistoryFixture f;
  HistoryService& history = f.open();
  const std::string cwd = f.home.path().string();
  f.run(history.record("s", "make", cwd, "zsh"));
  // Damage the file under the open connection: the next query reports it.
  history.with_state([&](HistoryState& state) {
    state.connection.reset();
    std::ofstream(f.database(), std::ios::binary | std::ios::trunc) << std::string(4096, 'z');
    state.connection.emplace(std::move(*Connection::open(f.database(), {})));
  });
  LogLines log;
  EXPECT_TRUE(f.run(history.lookup("ma", cwd)).empty());
  EXPECT_TRUE(log.has("history.quarantined"));
  EXPECT_TRUE(history.on_disk());
  f.run(history.record("s", "make test", cwd, "zsh"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM commands"), 1);
}

TEST(CommandHistoryStore, ADeletionThatFailsAnswersNothing) {
  HistoryFixture f;
  HistoryService& history = f.open();
  f.run(history.record("s", "make", f.home.path().string(), "zsh"));
  EXPECT_EQ(f.run(history.delete_all()), std::optional<std::int64_t>(1));
  f.run(history.record("s", "make", f.home.path().string(), "zsh"));
  f.execute("DROP TABLE commands");
  EXPECT_EQ(f.run(history.delete_all()), std::nullopt);
}

}  // namespace
}  // namespace vz::persistence
