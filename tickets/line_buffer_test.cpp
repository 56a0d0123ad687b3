#include "tickets/line_buffer.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::tickets::mcp {
namespace {

struct Seen {
  std::string text;
  bool overflowed;
  bool operator==(const Seen&) const = default;
};

// Feeds `input` in pieces of `piece` bytes and collects the lines.
std::vector<Seen> split(std::string_view input, std::size_t piece, std::size_t cap, bool* partial = nullptr) {
  LineBuffer buffer(cap);
  std::vector<Seen> lines;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    buffer.feed(input.substr(at, piece), [&](const Line& line) {
      lines.push_back({std::string(line.text), line.overflowed});
      return true;
    });
  }
  if (partial) *partial = buffer.holds_partial_line();
  return lines;
}

TEST(LineBuffer, SplitsAtLineFeedsWhateverThePieceSize) {
  const std::string input = "{\"a\":1}\n\r\n\nlast\r\n";
  const std::vector<Seen> expected = {{"{\"a\":1}", false}, {"\r", false}, {"", false}, {"last\r", false}};
  for (std::size_t piece = 1; piece <= input.size(); ++piece) {
    EXPECT_EQ(split(input, piece, 64), expected) << "pieces of " << piece;
  }
}

TEST(LineBuffer, KeepsAtMostTheCapAndMarksTheLineOverflowed) {
  struct Case {
    std::size_t length;
    bool overflowed;
  };
  for (const Case& c : {Case{7, false}, Case{8, false}, Case{9, true}, Case{100, true}}) {
    const std::string input = std::string(c.length, 'x') + "\nok\n";
    for (std::size_t piece : {1u, 3u, 1000u}) {
      auto lines = split(input, piece, 8);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0], (Seen{std::string(std::min<std::size_t>(c.length, 8), 'x'), c.overflowed}))
          << c.length << " bytes in pieces of " << piece;
      // The flag never leaks into the next line.
      EXPECT_EQ(lines[1], (Seen{"ok", false}));
    }
  }
}

TEST(LineBuffer, HoldsAnUnfinishedLineUntilItsLineFeed) {
  bool partial = false;
  EXPECT_EQ(split("one\ntw", 2, 64, &partial), (std::vector<Seen>{{"one", false}}));
  EXPECT_TRUE(partial);
  EXPECT_EQ(split("one\n", 2, 64, &partial).size(), 1u);
  EXPECT_FALSE(partial);
}

TEST(LineBuffer, StopsAtTheLineWhoseHandlerSaysSo) {
  LineBuffer buffer(64);
  std::vector<std::string> lines;
  const bool went_on = buffer.feed("a\nb\nc\n", [&](const Line& line) {
    lines.emplace_back(line.text);
    return line.text != "b";
  });
  EXPECT_FALSE(went_on);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vz::tickets::mcp
