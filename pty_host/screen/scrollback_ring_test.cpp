#include "pty_host/screen/scrollback_ring.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::pty_host {
namespace {

CompactRow plain_row(std::size_t length, char fill) {
  return CompactRow{std::string(length, fill), {PenRun{static_cast<std::uint16_t>(length), Pen{}}}};
}

// A full ring writes its newest rows where its oldest were: the rows read
// back as a fresh ring's do, and the space long rows took is given back once
// they have left, whatever the lengths before and after.
TEST(ScrollbackRing, RecycledRowsCostWhatFreshRowsCost) {
  struct Phase {
    std::size_t from;
    std::size_t to;
  };
  constexpr std::size_t kRows = 1000;
  for (const Phase phase : {Phase{400, 5}, Phase{90, 100}, Phase{100, 96}, Phase{5, 400}}) {
    SCOPED_TRACE(std::to_string(phase.from) + " to " + std::to_string(phase.to));
    ScrollbackRing recycled(kRows);
    ScrollbackRing fresh(kRows);
    for (std::size_t i = 0; i < kRows; ++i) recycled.push(plain_row(phase.from, 'a'));
    for (std::size_t i = 0; i < kRows; ++i) {
      recycled.push(plain_row(phase.to, static_cast<char>('b' + i % 20)));
      fresh.push(plain_row(phase.to, static_cast<char>('b' + i % 20)));
    }
    ASSERT_EQ(recycled.size(), kRows);
    for (std::size_t i = 0; i < recycled.size(); ++i) EXPECT_EQ(recycled.at(i), fresh.at(i)) << "row " << i;
    // At most a block partly written and one kept for the next rows.
    EXPECT_LE(recycled.heap_bytes(), fresh.heap_bytes() + 2 * ScrollbackRing::kBlockBytes);
  }
}

// Rows taken back newest first (the screen grew) and pushed again, across
// the blocks they are kept in, a row larger than a block among them; every
// other row written in place as its text.
TEST(ScrollbackRing, NewestRowsGoAndComeBackAcrossBlocks) {
  ScrollbackRing ring(400);
  std::vector<CompactRow> pushed;
  auto push = [&](std::size_t i) {
    const std::size_t length = i == 150 ? ScrollbackRing::kBlockBytes + 1000 : 50 + (i * 37) % 300;
    pushed.push_back(plain_row(length, static_cast<char>('a' + i % 26)));
    if (i % 2 == 0) {
      ring.push(pushed.back());
    } else {
      char* text = ring.push_text(pushed.back().runs[0], length);
      std::copy(pushed.back().text.begin(), pushed.back().text.end(), text);
    }
  };
  for (std::size_t i = 0; i < 300; ++i) push(i);
  for (int round = 0; round < 3; ++round) {
    for (int taken = 0; taken < 120; ++taken) {
      CompactRow row;
      ASSERT_TRUE(ring.pop_newest(row));
      EXPECT_EQ(row, pushed.back());
      pushed.pop_back();
    }
    for (std::size_t i = 0; i < 200; ++i) push(pushed.size() + i);
  }
  const std::size_t kept = std::min<std::size_t>(pushed.size(), 400);
  ASSERT_EQ(ring.size(), kept);
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(ring.at(i), pushed[pushed.size() - kept + i]) << "row " << i;
  CompactRow row;
  while (ring.pop_newest(row)) {
  }
  EXPECT_EQ(ring.size(), 0u);
  ring.push(pushed.back());
  EXPECT_EQ(ring.at(0), pushed.back());

  // A ring that keeps nothing still takes text written in place.
  ScrollbackRing none(0);
  std::fill_n(none.push_text(PenRun{3, Pen{}}, 3), 3, 'x');
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace
}  // namespace vz::pty_host
