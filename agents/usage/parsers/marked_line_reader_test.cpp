/*
 * Feeds bytes to the splitter, and files or a pipe to the reader, then checks which lines reach a
 * collecting sink and which flags come back. The splitter tests cut one text at different points,
 * because a line in progress and a run of whole lines take different paths through `feed` and must
 * give the same result. Where a text may lack its final LF, `end` has to follow the last `feed`,
 * or that line stays pending. The file tests add the budget, the 64 MiB cap and read failures.
 */
#include "agents/usage/parsers/marked_line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/usage/usage_test_support.hpp"
#include "tests/support/json_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents::agent_usage {
namespace {

using vz::testing::repeat;
using vz::testing::TempDir;

struct KeptLines final : UsageLineSink {
  // Copies the text, since the view may point into the splitter's own buffer or the read chunk,
  // both reused after the call.
  void line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

constexpr std::string_view kMarker = "\"usage\"";

// A text with every kind of line the splitter tells apart.
const std::string kMixed =
    "{\"usage\":1}\n"
    "no marker here\n"
    "\n"
    "{\"usage\":2}\r\n"
    "{\"usage\":\xff}\n"  // not UTF-8
    "usage without quotes\n"
    "{\"usage\":3}";  // no newline at the end

// The CR stays because only LF ends a line. The last entry has no LF and arrives through `end`.
const std::vector<std::string> kMixedKept = {"{\"usage\":1}", "{\"usage\":2}\r", "{\"usage\":3}"};

// Pieces of one byte build up each line in `pending_`; the piece of full size sends all but the
// last line through the search over whole lines.
TEST(MarkedLineSplitter, KeepsTheSameLinesWhateverTheChunks) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, kMixed.size()}) {
    KeptLines kept;
    MarkedLineSplitter splitter(kMarker, kept);
    for (std::size_t at = 0; at < kMixed.size(); at += piece) splitter.feed(std::string_view(kMixed).substr(at, piece));
    splitter.end();
    EXPECT_EQ(kept.lines, kMixedKept) << "pieces of " << piece;
    EXPECT_FALSE(splitter.skipped_long_line());
  }
}

// The marker is found wherever it stands in a line, for each source's
// marker, and a line that holds only a part of it, or its bytes apart, is
// dropped.
TEST(MarkedLineSplitter, FindsEachSourcesMarkerAnywhereInALine) {
  struct Case {
    std::string_view marker;
    std::string line;
    bool kept;
  };
  // The search looks for the marker's rarest byte first, here the `g` at offset 4. In
  // `"usag"usage"` the `g` at 4 fails the full comparison, and the search must go on to the one at
  // 9, whose marker starts at 5.
  const Case cases[] = {
      {kMarker, "\"usage\"", true},
      {kMarker, "\"usage\":{}", true},
      {kMarker, "{\"a\":\"usage\"", true},
      {kMarker, "gggg\"usage\"gggg", true},
      {kMarker, "\"usag\"usage\"", true},
      {kMarker, "\"usag", false},
      {kMarker, "usage\"", false},
      {kMarker, "\"usage", false},
      {kMarker, "\"us age\"", false},
      {"\"token_count\"", "{\"type\":\"token_count\"}", true},
      {"\"token_count\"", "{\"type\":\"token_coun\"}", false},
      {"\"turn_completed\"", "\"turn_completed\"", true},
      {"\"turn_completed\"", "\"turn_complete\"d\"", false},
  };
  for (const Case& c : cases) {
    KeptLines kept;
    MarkedLineSplitter splitter(c.marker, kept);
    splitter.feed(c.line + "\n");
    EXPECT_EQ(kept.lines.size(), c.kept ? 1u : 0u) << c.marker << " in " << c.line;
  }
}

TEST(MarkedLineSplitter, DropsLinesPastTheLimitAndGoesOn) {
  // The marker is 7 bytes long, so this line has exactly kMaxLineBytes without its LF.
  const std::string longest = "\"usage\"" + repeat("x", kMaxLineBytes - 7);
  const std::string too_long = longest + "x";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> kept;
    bool skipped;
  };
  const Case cases[] = {
      {"exactly the limit", longest + "\n\"usage\" after\n", {longest, "\"usage\" after"}, false},
      {"one byte more", too_long + "\n\"usage\" after\n", {"\"usage\" after"}, true},
      {"one byte more, last", "\"usage\" before\n" + too_long, {"\"usage\" before"}, true},
  };
  for (const auto& c : cases) {
    // In chunks of 64 KiB the longest line fills `pending_` with 64 of them, and its LF opens the
    // 65th. Fed at once, it is measured where it lies.
    for (std::size_t piece : {kLineChunkBytes, c.text.size()}) {
      KeptLines kept;
      MarkedLineSplitter splitter(kMarker, kept);
      for (std::size_t at = 0; at < c.text.size(); at += piece)
        splitter.feed(std::string_view(c.text).substr(at, piece));
      splitter.end();
      EXPECT_EQ(kept.lines.size(), c.kept.size()) << c.name;
      // Compared as a bool so that a mismatch does not print lines of 4 MiB.
      EXPECT_TRUE(kept.lines == c.kept) << c.name << ", pieces of " << piece;
      EXPECT_EQ(splitter.skipped_long_line(), c.skipped) << c.name;
    }
  }
}

class LineFileTest : public ::testing::Test {
 protected:
  LineFileRead read(std::string_view contents, std::uint64_t budget, KeptLines& kept) {
    return read_marked_lines(dir_.write("log.jsonl", contents), kMarker, budget, kept);
  }
  TempDir dir_;
};

TEST_F(LineFileTest, ChargesEveryConsumedByte) {
  KeptLines kept;
  const LineFileRead result = read(kMixed, 1'000'000, kept);
  EXPECT_EQ(kept.lines, kMixedKept);
  EXPECT_EQ(result.bytes_read, kMixed.size());
  EXPECT_FALSE(result.incomplete || result.partial || result.unreadable);
}

TEST_F(LineFileTest, StopsAtTheBudget) {
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::vector<std::string> kept;
    std::uint64_t bytes;
    bool cut;
  };
  const std::string text = "{\"usage\":1}\n{\"usage\":2}\n";  // 24 bytes
  // The first line takes 12 bytes with its LF, so a budget of 20 stops 8 bytes into the second,
  // which is dropped though its bytes count as read.
  const Case cases[] = {
      {"nothing to spend", 0, {}, 0, true},
      {"inside the second line", 20, {"{\"usage\":1}"}, 20, true},
      {"up to the last newline", 24, {"{\"usage\":1}", "{\"usage\":2}"}, 24, false},
      {"plenty", 1'000, {"{\"usage\":1}", "{\"usage\":2}"}, 24, false},
  };
  for (const auto& c : cases) {
    KeptLines kept;
    const LineFileRead result = read(text, c.budget, kept);
    EXPECT_EQ(kept.lines, c.kept) << c.name;
    EXPECT_EQ(result.bytes_read, c.bytes) << c.name;
    EXPECT_EQ(result.incomplete, c.cut) << c.name;
    // Each budget here is below the 64 MiB cap, so a cut file is also partial.
    EXPECT_EQ(result.partial, c.cut) << c.name;
    EXPECT_FALSE(result.unreadable) << c.name;
  }
  // A budget that ends exactly at the end of a file keeps its last line,
  // newline or not.
  KeptLines kept;
  // The loop stops at the budget without seeing the end of the file; only the size, 11 against 11
  // bytes read, shows that the line is complete.
  const LineFileRead result = read("{\"usage\":1}", 11, kept);
  EXPECT_EQ(kept.lines, std::vector<std::string>{"{\"usage\":1}"});
  EXPECT_FALSE(result.incomplete);
}

TEST_F(LineFileTest, StopsAt64MiBWithoutCallingItPartial) {
  KeptLines kept;
  // The 100 bytes past the cap make the size larger than what was read, which marks the file
  // incomplete.
  const auto path = testing::sparse_file(dir_, "huge.jsonl", kLineFileCapBytes + 100);
  const LineFileRead result = read_marked_lines(path, kMarker, testing::kFullBudget, kept);
  EXPECT_EQ(result.bytes_read, kLineFileCapBytes);
  EXPECT_TRUE(result.incomplete);
  EXPECT_FALSE(result.partial);
  EXPECT_FALSE(result.unreadable);
}

TEST_F(LineFileTest, EmptyAndUnopenableFiles) {
  KeptLines kept;
  // A budget of 0 reads nothing, yet a size of 0 leaves nothing unread, unlike the 24-byte file
  // above.
  const LineFileRead empty = read("", 0, kept);
  EXPECT_FALSE(empty.incomplete || empty.partial || empty.unreadable);
  EXPECT_EQ(empty.bytes_read, 0u);

  const LineFileRead missing = read_marked_lines(dir_ / "missing.jsonl", kMarker, 1'000, kept);
  EXPECT_TRUE(missing.incomplete && missing.unreadable);
  EXPECT_FALSE(missing.partial);

  // A folder opens but cannot be read.
  const LineFileRead folder = read_marked_lines(dir_.path(), kMarker, 1'000'000, kept);
  EXPECT_TRUE(folder.incomplete && folder.unreadable);
  EXPECT_EQ(folder.bytes_read, 0u);
  EXPECT_TRUE(kept.lines.empty());
}

TEST(LineFileRead, AFailingReadEndsTheFileAsUnreadable) {
  // A pipe with nothing more to give fails its next read (EAGAIN) where a
  // file on a failing disk would fail with EIO.
  int ends[2];
  // Without O_NONBLOCK the second read would wait forever, as the write end is still open.
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
  core::UniqueFd reader(ends[0]);
  // Must stay open during the read: with it closed, the emptied pipe would report end of file
  // instead of an error.
  core::UniqueFd writer(ends[1]);
  const std::string head = "{\"usage\":1}\n{\"usage\":";
  ASSERT_EQ(::write(writer.get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
  KeptLines kept;
  // A pipe has no size of its own; the 1,000 is not consulted, because the failed read returns
  // first.
  const LineFileRead result = read_marked_lines(reader, 1'000, kMarker, 1'000, kept);
  EXPECT_EQ(result.bytes_read, head.size());
  EXPECT_TRUE(result.incomplete && result.unreadable);
}

}  // namespace
}  // namespace vz::agents::agent_usage
