#include "pty_host/scrollback_ring.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vz::pty_host {
namespace {

CompactRow plain_row(std::size_t length, char fill) {
  return CompactRow{std::string(length, fill), {PenRun{static_cast<std::uint16_t>(length), Pen{}}}};
}

// A full ring reuses its oldest row's buffer for the newest: it must not
// keep a long row's buffer for a short row, nor grow a short one to double.
TEST(ScrollbackRing, RecycledRowsCostWhatFreshRowsCost) {
  struct Phase {
    std::size_t from;
    std::size_t to;
  };
  for (const Phase phase : {Phase{400, 5}, Phase{90, 100}, Phase{100, 96}}) {
    SCOPED_TRACE(std::to_string(phase.from) + " to " + std::to_string(phase.to));
    ScrollbackRing recycled(100);
    ScrollbackRing fresh(100);
    for (int i = 0; i < 100; ++i) recycled.push(plain_row(phase.from, 'a'));
    for (int i = 0; i < 100; ++i) {
      recycled.push(plain_row(phase.to, static_cast<char>('b' + i % 20)));
      fresh.push(plain_row(phase.to, static_cast<char>('b' + i % 20)));
    }
    ASSERT_EQ(recycled.size(), 100u);
    for (std::size_t i = 0; i < recycled.size(); ++i) EXPECT_EQ(recycled.at(i), fresh.at(i)) << "row " << i;
    EXPECT_LE(recycled.heap_bytes(), fresh.heap_bytes() + fresh.heap_bytes() / 4 + 100 * 32);
    if (phase.to < phase.from / 2) {
      EXPECT_EQ(recycled.heap_bytes(), fresh.heap_bytes());
    }
  }
}

}  // namespace
}  // namespace vz::pty_host
