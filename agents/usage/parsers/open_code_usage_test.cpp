/*
 * Checks how OpenCode messages become tokens per day, first as single JSON payloads and then as
 * rows of real SQLite stores. The payload tests call merge_open_code_payload directly. The
 * database tests fill an OpenCodeStore in a temporary directory, read it through parse_file and
 * compare the days, the bytes read and the flags. The flag string keeps one place each for
 * incomplete, partial and unreadable, so "i-u" means incomplete and unreadable but not partial.
 */
#include "agents/usage/parsers/open_code_usage.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/usage/parsers/usage_file_parser.hpp"
#include "agents/usage/usage_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::agent_usage {
namespace {

using testing::OpenCodeStore;
using testing::tally;

// Starts from an empty result, so a payload that is refused compares equal to the `{}` in the case
// table.
UsageDays merged(std::string_view payload, const UsageZone& zone = UsageZone::utc()) {
  UsageDays days;
  merge_open_code_payload(days, payload, zone);
  return days;
}

TEST(OpenCodeUsage, AssistantMessagesAddTheirTokens) {
  struct Case {
    const char* name;
    const char* payload;
    UsageDays days;
  };
  // tally takes input, output, cache read, cache write and reasoning in that order, which is why
  // the first case's reasoning of 3 comes last. A created value up to 10^12 is taken as seconds
  // and a larger one as milliseconds: 1750000000 gives 2025-06-15 and 1.7e12 gives 2023-11-14. A
  // fractional or repeated count refuses the whole message, while a negative one counts as 0 and
  // leaves the other counts standing.
  const Case cases[] = {
      {"every count",
       R"({"role":"assistant","time":{"created":1750000000},"tokens":{"input":1,"output":2,"reasoning":3,"cache":{"read":4,"write":5}}})",
       {{"2025-06-15", tally(1, 2, 4, 5, 3)}}},
      {"negative input adds nothing",
       R"({"role":"assistant","time":{"created":1.7e12},"tokens":{"input":-5,"output":10}})",
       {{"2023-11-14", tally(0, 10)}}},
      {"no counts still make the day",
       R"({"role":"assistant","time":{"created":1750000000},"tokens":{}})",
       {{"2025-06-15", tally(0, 0)}}},
      {"10^12 is seconds and out of range",
       R"({"role":"assistant","time":{"created":1000000000000},"tokens":{"output":1}})",
       {}},
      {"10^12 + 1 is milliseconds",
       R"({"role":"assistant","time":{"created":1000000000001},"tokens":{"output":1}})",
       {{"2001-09-09", tally(0, 1)}}},
      {"escaped names are the same names",
       R"({"r\u006fle":"\u0061ssistant","time":{"created":1750000000},"t\u006fkens":{"output":1}})",
       {{"2025-06-15", tally(0, 1)}}},
      {"role in another case", R"({"role":"Assistant","time":{"created":1750000000},"tokens":{"output":1}})", {}},
      {"user message", R"({"role":"user","time":{"created":1750000000},"tokens":{"output":1}})", {}},
      {"no tokens", R"({"role":"assistant","time":{"created":1750000000}})", {}},
      {"created 0", R"({"role":"assistant","time":{"created":0},"tokens":{"output":1}})", {}},
      {"no time", R"({"role":"assistant","tokens":{"output":1}})", {}},
      {"created as text", R"({"role":"assistant","time":{"created":"1750000000"},"tokens":{"output":1}})", {}},
      {"a fractional count", R"({"role":"assistant","time":{"created":1750000000},"tokens":{"output":1.5}})", {}},
      {"a repeated member",
       R"({"role":"assistant","time":{"created":1750000000},"tokens":{"output":1,"output":2}})",
       {}},
      {"not JSON", "{\"role\":", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(merged(c.payload), c.days) << c.name;

  // Counters stop at the limit.
  UsageDays days;
  // The output is the largest std::int64_t, so the second merge would overflow a plain addition;
  // the total must stay at the maximum instead.
  const char* big = R"({"role":"assistant","time":{"created":1750000000},"tokens":{"output":9223372036854775807}})";
  merge_open_code_payload(days, big, UsageZone::utc());
  merge_open_code_payload(days, big, UsageZone::utc());
  EXPECT_EQ(days, (UsageDays{{"2025-06-15", tally(0, std::numeric_limits<std::int64_t>::max())}}));
  // Days follow the zone: 15:06:40 UTC is past midnight in Tokyo.
  EXPECT_EQ(merged(R"({"role":"assistant","time":{"created":1750000000000},"tokens":{"output":1}})",
                   testing::zone("Asia/Tokyo")),
            (UsageDays{{"2025-06-16", tally(0, 1)}}));
}

// The extension decides, and its case matters. A name that is just ".db" has no extension under
// std::filesystem, and the "-wal" file that SQLite keeps beside a store must not be taken for a
// store itself.
TEST(OpenCodeUsage, DatabasesAreFilesNamedDotDb) {
  EXPECT_TRUE(is_open_code_database("/home/u/.local/share/opencode/opencode.db"));
  EXPECT_TRUE(is_open_code_database("opencode-local.db"));
  EXPECT_FALSE(is_open_code_database("/x/.db"));
  EXPECT_FALSE(is_open_code_database("/x/opencode.db-wal"));
  EXPECT_FALSE(is_open_code_database("/x/msg_1.json"));
  EXPECT_FALSE(is_open_code_database("/x/opencode.DB"));
}

// Input is fixed at 1, so a day's input total tells how many of these messages were counted.
// `created` is in milliseconds, and the doubled braces are fmt's escape for literal ones.
std::string assistant(std::int64_t output, std::int64_t created = 1'750'000'000'000) {
  return fmt::format(
      R"({{"role":"assistant","time":{{"created":{},"completed":{}}},"tokens":{{"input":1,"output":{}}}}})", created,
      created + 1, output);
}

class OpenCodeDatabaseTest : public ::testing::Test {
 protected:
  // Modification time 0 stands for unknown, so the days expected below come from the messages' own
  // times.
  ParsedUsageFile read(const std::filesystem::path& path, std::uint64_t budget = testing::kFullBudget) {
    return parse_file(path, UsageSource::OpenCode, 0, UsageZone::utc(), budget);
  }
  // gtest builds a new fixture object for each test, so the "opencode.db" of one test is not the
  // store of another.
  vz::testing::TempDir dir_;
};

TEST_F(OpenCodeDatabaseTest, MessagesInStoreOrder) {
  OpenCodeStore store(dir_ / "opencode.db");
  const std::string first = assistant(10);
  const std::string user = R"({"role":"user","time":{"created":1750000000000}})";
  // This is 100,000 seconds after the first message, or 1 day 3:46:40, which moves it from 15 June
  // 15:06:40 to 16 June 18:53:20 UTC.
  const std::string second = assistant(5, 1'750'100'000'000);
  store.add({first, user, second});
  const ParsedUsageFile file = read(store.path());
  EXPECT_EQ(file.days, (UsageDays{{"2025-06-15", tally(1, 10)}, {"2025-06-16", tally(1, 5)}}));
  // The user message adds no tokens, but its bytes were read and so are charged to the budget too.
  EXPECT_EQ(file.bytes_read, first.size() + user.size() + second.size());
  EXPECT_EQ(testing::flags(file), "---");
}

TEST_F(OpenCodeDatabaseTest, OversizedAndMissingMessagesAreSkipped) {
  OpenCodeStore store(dir_ / "opencode.db");
  std::string huge = assistant(1'000);
  // Position 1 is just after the opening brace, so the padding becomes an ordinary first member
  // and the JSON stays valid. Size alone makes the row unusable.
  huge.insert(1, "\"pad\":\"" + std::string(5 * 1'048'576, 'x') + "\",");
  // The 7 is what the added member costs besides its padding: five characters for `"p":"` and two
  // for `",`. The message then lands exactly on the limit, which is still accepted.
  const std::string at_limit_padding(kOpenCodeMaxMessageBytes - assistant(7).size() - 7, 'y');
  std::string at_limit = assistant(7);
  at_limit.insert(1, "\"p\":\"" + at_limit_padding + "\",");
  ASSERT_EQ(at_limit.size(), static_cast<std::size_t>(kOpenCodeMaxMessageBytes));
  store.add({huge, std::nullopt, assistant(1), at_limit});
  const ParsedUsageFile file = read(store.path());
  // The two rows that count give outputs 1 + 7 = 8 and one input token each; the oversized row's
  // 1,000 must not show.
  EXPECT_EQ(file.days, (UsageDays{{"2025-06-15", tally(2, 8)}}));
  // The oversized row is not charged, but leaving it out makes the result incomplete.
  EXPECT_EQ(file.bytes_read, assistant(1).size() + at_limit.size());
  EXPECT_EQ(testing::flags(file), "i--");
}

TEST_F(OpenCodeDatabaseTest, TheBudgetEndsTheRead) {
  OpenCodeStore store(dir_ / "opencode.db");
  const std::string message = assistant(1);
  store.add({message, message, message});
  struct Case {
    std::uint64_t budget;
    std::int64_t counted;
    const char* flags;
  };
  // Messages are read whole or not at all: with a budget of 2 * size + 1 the spare byte stays
  // unspent and two messages count. A budget of exactly three messages is used up with nothing
  // missed, so no flag is raised.
  const Case cases[] = {
      {2 * message.size(), 2, "ip-"},
      {2 * message.size() + 1, 2, "ip-"},
      {3 * message.size(), 3, "---"},
      {0, 0, "ip-"},
  };
  for (const auto& c : cases) {
    const ParsedUsageFile file = read(store.path(), c.budget);
    // `at` throws when the day is absent, so the empty result of the zero budget is handled first.
    EXPECT_EQ(file.days.empty() ? 0 : file.days.at("2025-06-15").output, c.counted) << c.budget;
    EXPECT_EQ(file.bytes_read, static_cast<std::uint64_t>(c.counted) * message.size()) << c.budget;
    EXPECT_EQ(testing::flags(file), c.flags) << c.budget;
  }
}

TEST_F(OpenCodeDatabaseTest, AtMost250000RowsAreExamined) {
  OpenCodeStore store(dir_ / "opencode.db", false);
  // Rows of "{}" add no tokens but still use up places under the cap, so the message added next is
  // row 250,000, the last one examined.
  std::vector<std::optional<std::string>> rows(static_cast<std::size_t>(kOpenCodeMaxRows) - 1, std::string("{}"));
  store.add(rows);
  store.add({assistant(3)});
  const ParsedUsageFile exactly = read(store.path());
  EXPECT_EQ(exactly.days, (UsageDays{{"2025-06-15", tally(1, 3)}}));
  EXPECT_EQ(testing::flags(exactly), "---");

  store.add({assistant(4)});  // row 250,001
  const ParsedUsageFile more = read(store.path());
  // Equal days show that the extra row's output of 4 was not counted. The partial flag stays clear
  // because the row cap ended the read, not the budget.
  EXPECT_EQ(more.days, exactly.days);
  EXPECT_EQ(testing::flags(more), "i--");
}

TEST_F(OpenCodeDatabaseTest, StoresThatCannotBeRead) {
  struct Case {
    const char* name;
    std::filesystem::path path;
  };
  const std::filesystem::path garbage = dir_.write("garbage.db", std::string(4'096, 'z'));
  const std::filesystem::path no_table = dir_ / "empty.db";
  {
    // The inner scope closes the writing connection before the store is read, so the missing table
    // is the reason for the failure rather than a lock.
    OpenCodeStore store(no_table);
    store.run("DROP TABLE message");
  }
  // The last name is built with its length of 11, since a plain C string would end at the NUL and
  // name a different file, "bad".
  const Case cases[] = {
      {"missing", dir_ / "missing.db"},
      {"not a database", garbage},
      {"no message table", no_table},
      {"a NUL in the name", std::filesystem::path(std::string("bad\0name.db", 11))},
  };
  for (const auto& c : cases) {
    const ParsedUsageFile file = read(c.path);
    EXPECT_TRUE(file.days.empty()) << c.name;
    EXPECT_EQ(file.bytes_read, 0u) << c.name;
    EXPECT_EQ(testing::flags(file), "i-u") << c.name;
  }
  // Reading never creates the store.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.db"));
}

TEST_F(OpenCodeDatabaseTest, ALockedStoreFailsAfterItsWait) {
  // `false` selects the rollback journal. In WAL mode SQLite lets readers work beside a writer, so
  // the lock taken below would not keep the read out.
  OpenCodeStore store(dir_ / "opencode.db", false);
  store.add({assistant(1)});
  // A writer holding the exclusive lock of a rollback-journal store keeps
  // every reader out.
  store.run("BEGIN EXCLUSIVE");
  store.run("INSERT INTO message (id, session_id, data) VALUES ('late', 'ses_1', '{}')");
  const ParsedUsageFile file = read(store.path());
  EXPECT_TRUE(file.days.empty());
  EXPECT_EQ(testing::flags(file), "i-u");
  store.run("ROLLBACK");
}

TEST_F(OpenCodeDatabaseTest, ReadingLeavesTheStoreAsItWas) {
  for (bool wal : {false, true}) {
    const std::filesystem::path path = dir_ / (wal ? "wal.db" : "rollback.db");
    {
      // The store must be closed before its bytes are saved for comparison: in WAL mode SQLite
      // normally moves the log into the main file when the last connection closes, which changes
      // that file.
      OpenCodeStore store(path, wal);
      store.add({assistant(1)});
    }
    const std::string before = vz::testing::read_file(path);
    ::chmod(path.c_str(), 0444);
    // The file now has mode 0444, so the read must succeed without write permission on it, in
    // either journal mode.
    EXPECT_EQ(read(path).days, (UsageDays{{"2025-06-15", tally(1, 1)}})) << wal;
    EXPECT_EQ(vz::testing::read_file(path), before) << wal;
  }
}

TEST_F(OpenCodeDatabaseTest, MessageFilesAreDocuments) {
  const ParsedUsageFile file = read(testing::usage_fixture("open_code_message.json"));
  EXPECT_EQ(file.days, (UsageDays{{"2025-06-15", tally(120, 45, 3'000, 200, 5)}}));
  EXPECT_EQ(testing::flags(file), "---");
  // A hidden file named ".db" is no database.
  const ParsedUsageFile hidden = read(dir_.write(".db", assistant(2)));
  // The file's whole text is taken as one message, giving the helper's input of 1 and the output
  // of 2.
  EXPECT_EQ(hidden.days, (UsageDays{{"2025-06-15", tally(1, 2)}}));
}

}  // namespace
}  // namespace vz::agents::agent_usage
