/*
 * Checks the promises parse_file keeps across sources: missing files, empty files, a spent budget
 * and a read that fails midway. Most tests loop over several sources and expect the same days and
 * flags from each. The last one uses parse_line_log on a pipe, because a failure after some good
 * data is hard to get from an ordinary file.
 */
#include "agents/usage/parsers/usage_file_parser.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agents/usage/usage_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::agent_usage {
namespace {

// The loops cover just what is listed here, so a new source has to be added by hand to be tested.
constexpr UsageSource kEverySource[] = {UsageSource::ClaudeCode, UsageSource::Codex,  UsageSource::Grok,
                                        UsageSource::OpenCode,   UsageSource::Gemini, UsageSource::Droid,
                                        UsageSource::Cursor};

TEST(ParseFile, MissingFilesAreUnreadableForEverySource) {
  vz::testing::TempDir dir;
  for (UsageSource source : kEverySource) {
    // The two names matter for OpenCode, where ".db" leads to the database reader and ".jsonl" to
    // the document reader; both must report a missing file alike.
    for (const char* name : {"missing.jsonl", "missing.db"}) {
      const ParsedUsageFile file = parse_file(dir / name, source, 0, UsageZone::utc(), testing::kFullBudget);
      EXPECT_TRUE(file.days.empty()) << usage_source_name(source);
      EXPECT_EQ(file.bytes_read, 0u);
      EXPECT_EQ(testing::flags(file), "i-u") << usage_source_name(source) << " " << name;
    }
  }
}

TEST(ParseFile, EmptyFilesCountNothing) {
  vz::testing::TempDir dir;
  // The name has no extension, so OpenCode reads it as a document and not as a database.
  const auto path = dir.write("empty", "");
  for (UsageSource source : kEverySource) {
    // A valid modification time is passed, so even Droid has a day available and the empty result
    // is due to the content.
    const ParsedUsageFile file = parse_file(path, source, 1'749'988'800'000, UsageZone::utc(), testing::kFullBudget);
    EXPECT_TRUE(file.days.empty()) << usage_source_name(source);
    EXPECT_EQ(testing::flags(file), "---") << usage_source_name(source);
  }
}

TEST(ParseFile, NoBudgetLeavesLogsPartial) {
  // std::pair deduces `const char*` for the names whatever their length, which gives the list a
  // single element type.
  for (auto [source, fixture] :
       {std::pair{UsageSource::ClaudeCode, "claude_session.jsonl"},
        std::pair{UsageSource::Codex, "codex_rollout.jsonl"}, std::pair{UsageSource::Grok, "grok_updates.jsonl"},
        std::pair{UsageSource::Gemini, "gemini_session.json"}, std::pair{UsageSource::Cursor, "cursor_export.csv"}}) {
    const ParsedUsageFile file = parse_file(testing::usage_fixture(fixture), source, 0, UsageZone::utc(), 0);
    EXPECT_TRUE(file.days.empty()) << fixture;
    EXPECT_EQ(file.bytes_read, 0u) << fixture;
    // Running out of budget is partial and incomplete but not unreadable, which sets it apart from
    // a missing file.
    EXPECT_EQ(testing::flags(file), "ip-") << fixture;
  }
}

TEST(ParseFile, AReadFailureThrowsAwayWhatTheLogGave) {
  // A counted line, then a read that fails (a pipe with nothing more).
  int ends[2];
  // O_NONBLOCK makes a read from the drained pipe fail at once instead of waiting for more data.
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  core::UniqueFd reader(ends[0]);
  // The write end has to stay open during the read: once it is closed, the drained pipe would
  // report a normal end of file rather than an error.
  core::UniqueFd writer(ends[1]);
  const std::string line =
      R"({"type":"assistant","message":{"usage":{"output_tokens":5}},"timestamp":"2025-06-14T10:00:00Z"})"
      "\n";
  ASSERT_EQ(::write(writer.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // The stated size of 10,000 is larger than the line, so the reader goes on after the first data
  // and meets the failing read.
  const ParsedUsageFile file =
      parse_line_log(reader, 10'000, UsageSource::ClaudeCode, UsageZone::utc(), testing::kFullBudget);
  EXPECT_TRUE(file.days.empty());
  // The days are thrown away, but the bytes that did arrive are still charged.
  EXPECT_EQ(file.bytes_read, line.size());
  EXPECT_EQ(testing::flags(file), "i-u");

  // The same line from a real file counts.
  vz::testing::TempDir dir;
  const ParsedUsageFile whole =
      parse_file(dir.write("log.jsonl", line), UsageSource::ClaudeCode, 0, UsageZone::utc(), testing::kFullBudget);
  // Shows that the line itself is countable, so the empty result above comes from the failed read.
  EXPECT_EQ(whole.days, (UsageDays{{"2025-06-14", testing::tally(0, 5)}}));
}

}  // namespace
}  // namespace vz::agents::agent_usage
