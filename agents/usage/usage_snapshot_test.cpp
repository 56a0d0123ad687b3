#include "agents/usage/usage_snapshot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/usage/usage_cache.hpp"
#include "agents/usage/usage_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::agent_usage {
namespace {

namespace fs = std::filesystem;
using testing::tally;
using vz::testing::read_file;

// 2025-06-14T12:00:00Z.
constexpr UsageInstant kNow{.seconds = 1'749'902'400, .nanos = 500'000'000};

// One Claude Code assistant line of `output` tokens on `day`.
std::string claude_usage_line(std::int64_t output, std::string_view day = "2025-06-14", std::string_view id = "msg_1") {
  return fmt::format(
      R"({{"type":"assistant","requestId":"req_{}","message":{{"id":"{}","model":"claude-sonnet-4","usage":{{"input_tokens":1,"output_tokens":{}}}}},"timestamp":"{}T10:00:00Z"}})",
      id, id, output, day);
}

std::int64_t all_time_total(const AgentUsageSnapshot& snapshot, UsageSource source) {
  return snapshot.agents.at(static_cast<std::size_t>(source)).all_time.total;
}

struct stat status_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

class UsageSnapshotTest : public ::testing::Test {
 protected:
  AgentUsageSnapshot snapshot() { return snapshot_from_disk(home(), data(), cache(), kNow, UsageZone::utc()); }
  UsageScanOutcome scan(const UsageFiles& cached = {}, const UsageScanLimits& limits = {}) {
    return scan_within(home(), account_homes_in(data()), cached, UsageZone::utc(), limits);
  }
  fs::path home() const { return dir_ / "home"; }
  fs::path data() const { return dir_ / "data"; }
  fs::path cache() const { return data() / kUsageCacheFileName; }
  fs::path claude_log(std::string_view name, const std::string& text) {
    return dir_.write("home/.claude/projects/p/" + std::string(name), text + "\n");
  }

  vz::testing::TempDir dir_;
  void SetUp() override {
    fs::create_directories(data());
    fs::create_directories(home());
  }
};

TEST_F(UsageSnapshotTest, NoLogsGiveSevenZeroRowsAndNoCacheFile) {
  const AgentUsageSnapshot got = snapshot();
  ASSERT_EQ(got.agents.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    const AgentUsageSummary& row = got.agents[i];
    EXPECT_EQ(row.engine, kUsageSourceNames[i].first);
    EXPECT_EQ(row.all_time, UsageWindow{});
    EXPECT_EQ(row.first_day, std::nullopt);
    EXPECT_EQ(row.active_days, 0u);
    EXPECT_TRUE(row.days.empty());
  }
  EXPECT_EQ(got.generated_at_ms, 1'749'902'400'500);
  EXPECT_FALSE(got.refresh_incomplete);
  EXPECT_EQ(got.scanned_files, 0u);
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(UsageSnapshotTest, TheCacheMakesRepeatedScansCheapAndKeepsDeletedLogs) {
  claude_log("a.jsonl", claude_usage_line(10));
  const fs::path b = claude_log("b.jsonl", claude_usage_line(20, "2025-06-13", "msg_2"));
  EXPECT_EQ(all_time_total(snapshot(), UsageSource::ClaudeCode), 32);
  const struct stat first = status_of(cache());
  EXPECT_EQ(first.st_mode & 0777, 0600u);

  // Nothing changed: nothing parsed, the file not replaced.
  UsageCacheDocument loaded = load_usage_cache(cache());
  EXPECT_EQ(scan(loaded.files).stored_files, 0u);
  snapshot();
  EXPECT_EQ(status_of(cache()).st_ino, first.st_ino);

  // One log grows: only it is parsed again.
  claude_log("a.jsonl", claude_usage_line(10) + "\n" + claude_usage_line(5, "2025-06-14", "msg_3"));
  EXPECT_EQ(scan(load_usage_cache(cache()).files).stored_files, 1u);
  EXPECT_EQ(all_time_total(snapshot(), UsageSource::ClaudeCode), 38);

  // A deleted log keeps its tokens.
  fs::remove(b);
  const AgentUsageSnapshot after = snapshot();
  EXPECT_EQ(all_time_total(after, UsageSource::ClaudeCode), 38);
  EXPECT_EQ(after.scanned_files, 1u);
}

TEST_F(UsageSnapshotTest, ACacheOfANewerBuildIsNeitherUsedNorWritten) {
  claude_log("a.jsonl", claude_usage_line(10));
  const std::string newer = R"({"schemaVersion":2,"files":{"x":"whatever"}})";
  dir_.write("data/agent-usage-scan-cache.json", newer);
  EXPECT_EQ(all_time_total(snapshot(), UsageSource::ClaudeCode), 11);
  EXPECT_EQ(read_file(cache()), newer);
}

TEST_F(UsageSnapshotTest, ACacheOutOfBoundsIsDroppedWhole) {
  const fs::path log = claude_log("a.jsonl", claude_usage_line(10));
  struct Case {
    const char* name;
    const char* record;
  };
  const Case cases[] = {
      {"negative counter", R"({"size":1,"mtimeMs":1,"source":"codex","days":{"2025-06-01":{"output":-1}}})"},
      {"negative time", R"({"size":1,"mtimeMs":-1,"source":"codex","days":{}})"},
      {"day text too long",
       R"({"size":1,"mtimeMs":1,"source":"codex","days":{"2025-06-01-2025-06-01-2025-06-01x":{}}})"},
      {"empty day text", R"({"size":1,"mtimeMs":1,"source":"codex","days":{"":{}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("data/agent-usage-scan-cache.json",
               fmt::format(R"({{"schemaVersion":1,"files":{{"/gone.jsonl":{}}}}})", c.record));
    const AgentUsageSnapshot got = snapshot();
    EXPECT_EQ(all_time_total(got, UsageSource::Codex), 0);
    EXPECT_EQ(all_time_total(got, UsageSource::ClaudeCode), 11);
    const UsageCacheDocument rewritten = load_usage_cache(cache());
    EXPECT_EQ(rewritten.schema_version, 1u);
    EXPECT_EQ(rewritten.files.count("/gone.jsonl"), 0u);
    EXPECT_EQ(rewritten.files.count(usage_file_key(log)), 1u);
  }
}

TEST_F(UsageSnapshotTest, AccountHomesAreScannedOnceAndNeverThroughALinkedHome) {
  claude_log("a.jsonl", claude_usage_line(10));
  // An account whose projects folder is the default one.
  fs::create_directories(data() / "ClaudeAccounts/homes/acct-1");
  fs::create_directory_symlink(home() / ".claude/projects", data() / "ClaudeAccounts/homes/acct-1/projects");
  // A real account with a log of its own.
  dir_.write("data/ClaudeAccounts/homes/acct-2/projects/q/s.jsonl",
             claude_usage_line(100, "2025-06-14", "msg_9") + "\n");
  // A homes entry that is a link is no account.
  dir_.write("elsewhere/projects/r/t.jsonl", claude_usage_line(1000, "2025-06-14", "msg_8") + "\n");
  fs::create_directory_symlink(dir_ / "elsewhere", data() / "ClaudeAccounts/homes/acct-3");
  const AgentUsageSnapshot got = snapshot();
  EXPECT_EQ(got.scanned_files, 2u);
  EXPECT_EQ(all_time_total(got, UsageSource::ClaudeCode), 11 + 101);
}

TEST_F(UsageSnapshotTest, TheWalkFollowsNoLinkBelowARoot) {
  dir_.write("outside/x.jsonl", claude_usage_line(7) + "\n");
  fs::create_directories(home() / ".claude/projects");
  fs::create_directory_symlink(dir_ / "outside", home() / ".claude/projects/linked");
  fs::create_symlink(dir_ / "outside/x.jsonl", home() / ".claude/projects/file.jsonl");
  const AgentUsageSnapshot got = snapshot();
  EXPECT_EQ(got.scanned_files, 0u);
  EXPECT_EQ(all_time_total(got, UsageSource::ClaudeCode), 0);
}

TEST_F(UsageSnapshotTest, FoldersDeeperThanTheLimitAreLeftOutAndSaySo) {
  fs::path folder = home() / ".claude/projects";
  for (int depth = 1; depth <= 40; ++depth) {
    folder /= "d";
    fs::create_directories(folder);
    dir_.write(fs::relative(folder / "s.jsonl", dir_.path()).string(),
               claude_usage_line(1, "2025-06-14", fmt::format("msg_{}", depth)) + "\n");
  }
  const AgentUsageSnapshot got = snapshot();
  EXPECT_EQ(got.scanned_files, 32u);
  EXPECT_TRUE(got.refresh_incomplete);
}

TEST_F(UsageSnapshotTest, TheWalkLimitsEndTheWalkAndSaySo) {
  for (int i = 0; i < 6; ++i) {
    claude_log(fmt::format("f{}/s.jsonl", i), claude_usage_line(1, "2025-06-14", fmt::format("msg_{}", i)));
  }
  struct Case {
    const char* name;
    UsageScanLimits limits;
    std::uint32_t found;
    bool incomplete;
  };
  const Case cases[] = {
      {"no limit reached", {}, 6, false},
      {"files", {.max_files = 4}, 4, true},
      {"folders (the root, p and two more)", {.max_folders = 4}, 2, true},
      {"byte budget", {.byte_budget = 1}, 6, true},
      {"records", {.max_records = 3}, 6, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UsageScanOutcome outcome = scan({}, c.limits);
    EXPECT_EQ(outcome.files_found, c.found);
    EXPECT_EQ(outcome.incomplete, c.incomplete);
    EXPECT_LE(outcome.files.size(), c.limits.max_records);
  }
}

TEST_F(UsageSnapshotTest, AnOpenCodeDatabaseStandsForItsMessageFiles) {
  const std::string message =
      R"({"role":"assistant","time":{"created":1749902400000},"tokens":{"input":1,"output":2}})";
  const fs::path message_file = dir_.write("home/.local/share/opencode/storage/message/ses/msg_1.json", message);
  EXPECT_EQ(all_time_total(snapshot(), UsageSource::OpenCode), 3);
  EXPECT_EQ(load_usage_cache(cache()).files.count(usage_file_key(message_file)), 1u);

  const fs::path database = home() / ".local/share/opencode/opencode.db";
  testing::OpenCodeStore store(database);
  store.add({R"({"role":"assistant","time":{"created":1749902400000},"tokens":{"input":10,"output":20}})"});
  const AgentUsageSnapshot got = snapshot();
  EXPECT_EQ(all_time_total(got, UsageSource::OpenCode), 30);
  EXPECT_EQ(got.scanned_files, 1u);
  const UsageFiles files = load_usage_cache(cache()).files;
  EXPECT_EQ(files.count(usage_file_key(message_file)), 0u);
  ASSERT_EQ(files.count(usage_file_key(database)), 1u);
  EXPECT_TRUE(files.at(usage_file_key(database)).wal_stamp.has_value());

  // New rows that are only in the write-ahead log are counted.
  store.add({R"({"role":"assistant","time":{"created":1749902400000},"tokens":{"input":100,"output":200}})"});
  EXPECT_EQ(all_time_total(snapshot(), UsageSource::OpenCode), 330);
}

TEST_F(UsageSnapshotTest, APlantedLinkAtTheCachePathIsReplacedNotWrittenThrough) {
  const fs::path victim = dir_.write("victim.txt", "keep me");
  fs::create_symlink(victim, cache());
  claude_log("a.jsonl", claude_usage_line(10));
  EXPECT_EQ(all_time_total(snapshot(), UsageSource::ClaudeCode), 11);
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_TRUE(S_ISREG(status_of(cache()).st_mode));
}

UsageFileRecord record_of(UsageSource source, UsageDays days) {
  UsageFileRecord record;
  record.source = source;
  record.days = std::move(days);
  return record;
}

TEST(UsageAggregation, DaysFallIntoTheirWindows) {
  UsageScanOutcome outcome;
  outcome.files["/a"] = record_of(UsageSource::Codex, {{"2025-05-15", tally(1, 0)},    // 30 days back: in 30 days
                                                       {"2025-05-16", tally(2, 0)},    // 29 days back
                                                       {"2025-06-08", tally(4, 0)},    // 6 days back: in 7 days
                                                       {"2025-06-14", tally(8, 0)},    // today
                                                       {"2025-06-20", tally(16, 0)},   // after today
                                                       {"2025-06-01", tally(0, 0)}});  // nothing: left out
  outcome.files["/b"] = record_of(UsageSource::Codex, {{"2025-06-14", tally(0, 32, 64)}});
  const AgentUsageSnapshot snapshot = aggregate_usage(outcome, kNow, UsageZone::utc());
  const AgentUsageSummary& codex = snapshot.agents[1];
  EXPECT_EQ(codex.today.total, 8 + 96);
  EXPECT_EQ(codex.today.cache_read, 64);
  EXPECT_EQ(codex.last_7_days.total, 4 + 104 + 16);
  EXPECT_EQ(codex.last_30_days.total, 2 + 4 + 104 + 16);
  EXPECT_EQ(codex.all_time.total, 1 + 2 + 4 + 104 + 16);
  EXPECT_EQ(codex.first_day, "2025-05-15");
  EXPECT_EQ(codex.active_days, 5u);
  EXPECT_EQ(codex.days,
            (std::vector<AgentUsageDay>{
                {"2025-05-15", 1}, {"2025-05-16", 2}, {"2025-06-08", 4}, {"2025-06-14", 104}, {"2025-06-20", 16}}));
}

TEST(UsageAggregation, CountersSaturateInsteadOfWrapping) {
  constexpr std::int64_t kMax = INT64_MAX;
  UsageScanOutcome outcome;
  outcome.files["/a"] = record_of(UsageSource::Grok, {{"2025-06-14", tally(kMax, kMax)}});
  outcome.files["/b"] = record_of(UsageSource::Grok, {{"2025-06-14", tally(kMax, 1)}});
  const AgentUsageSummary grok = aggregate_usage(outcome, kNow, UsageZone::utc()).agents[2];
  EXPECT_EQ(grok.all_time.input, kMax);
  EXPECT_EQ(grok.all_time.total, kMax);
}

TEST(UsageFileKey, InvalidBytesAndPercentAreEscapedReversibly) {
  struct Case {
    std::string path;
    std::string key;
  };
  const Case cases[] = {
      {"/h/a.jsonl", "/h/a.jsonl"},       {"/h/\xC3\xA9t\xC3\xA9.jsonl", "/h/\xC3\xA9t\xC3\xA9.jsonl"},
      {"/h/\xFF.jsonl", "/h/%FF.jsonl"},  {"/h/\xFE.jsonl", "/h/%FE.jsonl"},
      {"/h/%FF.jsonl", "/h/%25FF.jsonl"}, {"/h/\xC3(.jsonl", "/h/%C3(.jsonl"},
  };
  for (const Case& c : cases) EXPECT_EQ(usage_file_key(c.path), c.key) << c.path;
  EXPECT_NE(usage_file_key("/h/\xFF.jsonl"), usage_file_key("/h/\xFE.jsonl"));
  EXPECT_EQ(lossy_utf8("/h/\xFF.png"), "/h/\xEF\xBF\xBD.png");
}

TEST(UsageCacheText, KeysComeInTheirOrderAndReadBack) {
  UsageFiles files;
  files["/db"] = UsageFileRecord{.size = 5,
                                 .mtime_ms = 6,
                                 .wal_stamp = UsageWalStamp{.size = 7, .modified_unix_ns = std::nullopt},
                                 .source = UsageSource::OpenCode,
                                 .days = {{"2025-06-14", tally(1, 2, 3, 4, 5)}},
                                 .partial = true};
  const auto text = usage_cache_text(files);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"schemaVersion":1,"files":{"/db":{"size":5,"mtimeMs":6,"walStamp":{"size":7,"modifiedUnixNs":null},)"
            R"("source":"open-code","days":{"2025-06-14":{"input":1,"output":2,"cacheRead":3,"cacheWrite":4,)"
            R"("reasoning":5}},"partial":true}}})");
  const UsageCacheDocument read = read_usage_cache(*text);
  EXPECT_EQ(read.schema_version, 1u);
  EXPECT_EQ(read.files, files);
  EXPECT_FALSE(usage_cache_text(files, text->size() - 1).has_value());

  // Counters default to zero, unknown keys are ignored, a wrong type drops all.
  const UsageCacheDocument lenient = read_usage_cache(
      R"({"schemaVersion":1,"extra":1,"files":{"/a":{"size":1,"mtimeMs":2,"source":"codex","days":{"d":{"output":3}},"x":0}}})");
  ASSERT_EQ(lenient.files.size(), 1u);
  EXPECT_EQ(lenient.files.at("/a").days.at("d"), tally(0, 3));
  EXPECT_TRUE(read_usage_cache(R"({"schemaVersion":1,"files":{"/a":{"size":"1"}}})").files.empty());
  EXPECT_EQ(read_usage_cache("not json").schema_version, 0u);
}

TEST(UsageCacheText, TheReaderKeepsRecordsOnlyOfTheDocumentsShape) {
  const std::string record = R"({"size":1,"mtimeMs":2,"source":"codex","days":{"d":{"output":3}}})";
  struct Case {
    const char* name;
    std::string text;
    std::uint32_t schema;
    std::size_t records;
  };
  const Case cases[] = {
      {"a record", R"({"schemaVersion":1,"files":{"/a":)" + record + "}}", 1, 1},
      {"no schema version", R"({"files":{"/a":)" + record + "}}", 0, 1},
      {"no files", R"({"schemaVersion":1})", 1, 0},
      {"a null stamp", R"({"files":{"/a":{"walStamp":null,"size":1,"mtimeMs":2,"source":"codex","days":{}}}})", 0, 1},
      {"unknown members of any shape",
       R"({"x":[{}],"files":{"/a":{"size":1,"mtimeMs":2,"source":"codex","days":{"d":{"more":{"a":[1]}}},"y":{}}}})", 0,
       1},
      {"a record missing its days", R"({"files":{"/a":{"size":1,"mtimeMs":2,"source":"codex"}}})", 0, 0},
      {"a repeated record", R"({"files":{"/a":)" + record + R"(,"/a":)" + record + "}}", 0, 0},
      {"a counter with a fraction",
       R"({"files":{"/a":{"size":1,"mtimeMs":2,"source":"codex","days":{"d":{"input":1.5}}}}})", 0, 0},
      {"an unknown source", R"({"files":{"/a":{"size":1,"mtimeMs":2,"source":"vim","days":{}}}})", 0, 0},
      {"files as a list", R"({"schemaVersion":1,"files":[]})", 1, 0},
      {"a stamp without its size",
       R"({"files":{"/a":{"walStamp":{},"size":1,"mtimeMs":2,"source":"codex","days":{}}}})", 0, 0},
      {"a newer build's records of another shape", R"({"files":{"/a":{"size":"big"}},"schemaVersion":2})", 2, 0},
      {"a schema version that is no number", R"({"schemaVersion":"1","files":{}})", 0, 0},
      {"not an object", "[1,2]", 0, 0},
      {"a NUL byte", std::string(R"({"schemaVersion":1})") + '\0', 0, 0},
  };
  for (const Case& c : cases) {
    const UsageCacheDocument read = read_usage_cache(c.text);
    EXPECT_EQ(read.schema_version, c.schema) << c.name;
    EXPECT_EQ(read.files.size(), c.records) << c.name;
  }
}

}  // namespace
}  // namespace vz::agents::agent_usage
