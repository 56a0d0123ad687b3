/*
 * Tests the CSV reader from its smallest steps upwards: splitting a line, reading count and date
 * cells, whole exports given as text, and last a fixture file read through parse_file. The first
 * four tests are tables whose loop prints the input or the case name on failure, so a new case
 * needs only a new entry. Expected tallies list input, output, cache read and cache write in that
 * order, which is not the column order of the exports.
 */
#include "agents/usage/parsers/cursor_usage.hpp"

#include <gtest/gtest.h>

#include "agents/usage/parsers/usage_file_parser.hpp"
#include "agents/usage/usage_test_support.hpp"

namespace vz::agents::agent_usage {
namespace {

using testing::tally;
using Cells = std::vector<std::string>;

TEST(CursorUsage, RowsSplitIntoTrimmedCells) {
  struct Case {
    const char* line;
    Cells cells;
  };
  // A doubled quote closes and reopens quoting, so after the six quotes of the "say hi" line the
  // comma stands outside and ends the cell. The last input is written as two literals because a
  // hex escape takes in every hex digit after it, and the letter a would become part of \xa0.
  const Case cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {" a ,\tb\t, c", {"a", "b", "c"}},
      {"\"a, b\",c", {"a, b", "c"}},
      {"\"say \"\"hi\"\"\",x", {"say hi", "x"}},  // doubled quotes leave no quote in the cell
      {"a,", {"a", ""}},
      {"", {""}},
      {"\xc2\xa0"
       "a\xe3\x80\x80,b",
       {"a", "b"}},  // no-break and ideographic spaces are white space
  };
  for (const auto& c : cases) EXPECT_EQ(split_csv_row(c.line), c.cells) << c.line;
}

TEST(CursorUsage, CountCellsAreDigitsInThousandsGroups) {
  struct Case {
    const char* cell;
    std::optional<std::int64_t> count;
  };
  // The two long numbers stand on either side of the signed 64-bit limit. The grouping cases fail
  // in different places: "1234,567" in its first group, "12,34" and "1,2345" in their last, ",123"
  // and "1," on an empty group.
  const Case cases[] = {
      {"1234", 1234},
      {"1,234", 1234},
      {"12,345,678", 12'345'678},
      {"+7", 7},
      {"0", 0},
      {"", 0},
      {"9223372036854775807", 9'223'372'036'854'775'807},
      {"9223372036854775808", std::nullopt},
      {"12.5", std::nullopt},
      {"-5", std::nullopt},
      {"1.2e3", std::nullopt},
      {"12,34", std::nullopt},
      {"1,2345", std::nullopt},
      {",123", std::nullopt},
      {"1,", std::nullopt},
      {"1234,567", std::nullopt},
      {"+", std::nullopt},
      {"N/A", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_cursor_count(c.cell), c.count) << c.cell;
}

TEST(CursorUsage, DateCellsMustBeCalendarDates) {
  struct Case {
    const char* cell;
    std::optional<std::string> day;
  };
  // "2025-14-06" has the ISO shape, so it is judged as year-month-day and never tried with day and
  // month swapped. Of the slash dates, "6/14/25" fails because its year part is under four
  // characters, and "6/14/-025" because its four characters are not all digits. "June 14, 2025"
  // has no slash and so yields one part instead of three.
  const Case cases[] = {
      {"2025-06-14", "2025-06-14"},
      {"2025-06-14T23:59:59.000Z", "2025-06-14"},  // its own date, not converted
      {"2024-02-29 10:00", "2024-02-29"},
      {"6/14/2025, 11:59 PM", "2025-06-14"},
      {"6/14/2025", "2025-06-14"},
      {"+6/+4/2025", "2025-06-04"},
      {"12/31/1999 23:00", "1999-12-31"},
      {"14/6/2025", std::nullopt},  // day and month swapped: no month 14
      {"2/30/2025", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2025-14-06", std::nullopt},
      {"----------", std::nullopt},
      {"2025061412", std::nullopt},
      {"6/14/25", std::nullopt},
      {"6/14/-025", std::nullopt},
      {"6/14", std::nullopt},
      {"1/2/3/2025", std::nullopt},
      {"June 14, 2025", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cursor_row_day(c.cell), c.day) << c.cell;
}

// Days and the incomplete flag are expected separately, since a bad row must set the flag and
// still leave the other rows counted.
TEST(CursorUsage, ExportsCountTheirRows) {
  struct Case {
    const char* name;
    std::string text;
    UsageDays days;
    bool incomplete;
  };
  // Rows built on this header give the date, input with cache writes, input without, cache read
  // and output, so the last number of a row is the second argument of tally.
  const std::string header = "Date,Input (w/ Cache Write),Input (w/o Cache Write),Cache Read,Output Tokens\n";
  // In the case with 12.5 that count reads as 0, which leaves its row all zeros; the row is
  // skipped and only the second one adds its 1. The row "2025-06-14,,," has four cells under five
  // columns, so it covers both empty cells and one past the end. In the short-row case "x" has no
  // second cell, where that header puts the date.
  const Case cases[] = {
      {"write is the difference of the two inputs",
       header + "2025-06-14,500,200,1000,50\n",
       {{"2025-06-14", tally(200, 50, 1'000, 300)}},
       false},
      {"header in any case, columns in any order",
       "OUTPUT TOKENS, date ,CACHE READ\n7,2025-06-14,3\n",
       {{"2025-06-14", tally(0, 7, 3)}},
       false},
      {"only the input with cache writes",
       "date,output tokens,Input (w/ Cache Write)\n2025-06-14,1,40\n",
       {{"2025-06-14", tally(0, 1, 0, 40)}},
       false},
      {"less with than without writes nothing",
       header + "2025-06-14,100,200,0,0\n",
       {{"2025-06-14", tally(200, 0)}},
       false},
      {"rows of one day add up",
       header + "2025-06-14,0,1,0,1\n2025-06-14T01:00:00Z,0,1,0,1\n",
       {{"2025-06-14", tally(2, 2)}},
       false},
      {"the first matching column wins",
       "date,output tokens,Output Tokens\n2025-06-14,5,9\n",
       {{"2025-06-14", tally(0, 5)}},
       false},
      {"rows of zeros are skipped", header + "2025-06-14,0,0,0,0\n", {}, false},
      {"short rows and blank lines are skipped",
       "Model,Date,Output Tokens\nx\n\n  \r\nm,2025-06-14,3\r\n",
       {{"2025-06-14", tally(0, 3)}},
       false},
      {"missing count cells read as 0", header + "2025-06-14,,,\n", {}, false},
      {"a row with an impossible day",
       header + "14/6/2025,0,0,0,5\n2025-06-14,0,0,0,1\n",
       {{"2025-06-14", tally(0, 1)}},
       true},
      {"a count that is not a whole number",
       header + "2025-06-14,0,0,0,12.5\n2025-06-14,0,0,0,1\n",
       {{"2025-06-14", tally(0, 1)}},
       true},
      {"quoted counts with commas",
       header + "\"2025-06-14\",\"1,500\",\"1,200\",\"10,000\",\"300\"\n",
       {{"2025-06-14", tally(1'200, 300, 10'000, 300)}},
       false},
      {"no date column", "Day,Output Tokens\n2025-06-14,5\n", {}, false},
      {"no output column", "Date,Tokens\n2025-06-14,5\n", {}, false},
      {"empty", "", {}, false},
  };
  for (const auto& c : cases) {
    const CursorUsage usage = cursor_days(c.text);
    EXPECT_EQ(usage.days, c.days) << c.name;
    EXPECT_EQ(usage.incomplete, c.incomplete) << c.name;
  }
}

// Runs the same reader through parse_file, which takes a zone that must make no difference to this
// source.
TEST(CursorUsage, AnExportThroughTheFileParser) {
  const auto path = testing::usage_fixture("cursor_export.csv");
  // Rows carry their own days: no zone moves them.
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/Los_Angeles"}) {
    const ParsedUsageFile file = parse_file(path, UsageSource::Cursor, 0, testing::zone(zone), testing::kFullBudget);
    EXPECT_EQ(file.days, (UsageDays{{"2025-06-14", tally(1'434, 116, 1'000, 300)}, {"2025-06-15", tally(0, 7)}}))
        << zone;
    // The reported byte count must cover the whole file.
    EXPECT_EQ(file.bytes_read, std::filesystem::file_size(path));
    EXPECT_EQ(testing::flags(file), "---");
  }
  vz::testing::TempDir dir;
  // Month 13 has the ISO shape but is no calendar date, so the only row is skipped, no day
  // appears, and the flag text shows "i" in its first place.
  const ParsedUsageFile odd = parse_file(dir.write("odd.csv", "date,output tokens\n2025-13-01,5\n"),
                                         UsageSource::Cursor, 0, UsageZone::utc(), testing::kFullBudget);
  EXPECT_TRUE(odd.days.empty());
  EXPECT_EQ(testing::flags(odd), "i--");
}

}  // namespace
}  // namespace vz::agents::agent_usage
