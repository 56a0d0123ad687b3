#include "pty_host/screen/screen_grid.hpp"

#include <random>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace vz::pty_host {
namespace {

// Default colours as the emulator marks them, and two others.
CellLook look_number(unsigned pick) {
  CellLook look;
  look.fg.type = 0x02;
  look.bg.type = 0x04;
  if (pick == 1) look.attrs = kAttrBold;
  if (pick == 2) look.bg = Colour{0x01, 4, 0, 0};
  return look;
}

// A row's marks and extent may only ever say less than its cells: whatever
// is written, erased, moved or rotated, every row marked plain or ASCII is
// so when looked over afresh, holds no character past its extent, stores at
// least its extent, and compacts (or goes to the scrollback) exactly as the
// same row looked over afresh does.
TEST(ScreenGrid, RowMarksNeverClaimMoreThanTheCellsHold) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    ScreenGrid grid(6, 12, look_number(0));
    for (int step = 0; step < 400; ++step) {
      const int rows = grid.rows();
      const int cols = grid.cols();
      const int row = static_cast<int>(random() % static_cast<unsigned>(rows));
      const int col = static_cast<int>(random() % static_cast<unsigned>(cols));
      const CellLook look = look_number(random() % 3);
      switch (random() % 9) {
        case 0: {  // text in a look, as the text path writes it
          Cell* cells = grid.text_row(row, look, col, std::min(cols, col + 5));
          for (int c = col; c < cols && c < col + 5; ++c) cells[c] = Cell{static_cast<std::uint32_t>('a' + c), look, 0};
          break;
        }
        case 1:  // a character of another kind, or a guarded one
          grid.row(row)[col] = Cell{random() % 2 == 0 ? 0x4E2Du : static_cast<std::uint32_t>('g'), look,
                                    static_cast<std::uint8_t>(random() % 2 == 0 ? kCellGuarded : 0)};
          break;
        case 2: {
          const std::uint32_t mark = 0x301;
          grid.set_marks(row, col, &mark, 1);
          break;
        }
        case 3:
          grid.erase(
              CellRect{row, row + 1 + static_cast<int>(random() % 3), col, col + 1 + static_cast<int>(random() % 12)},
              look, random() % 2 == 0, rows);
          break;
        case 4:
          grid.erase(CellRect{row, row + 1, 0, cols}, look, false, rows);
          break;
        case 5: {  // a part of a row moves within it, or rows move
          const int width = 1 + static_cast<int>(random() % 6);
          const int from = static_cast<int>(random() % static_cast<unsigned>(cols - width + 1));
          const int to = static_cast<int>(random() % static_cast<unsigned>(cols - width + 1));
          const int other = static_cast<int>(random() % static_cast<unsigned>(rows));
          grid.move(CellRect{row, row + 1, to, to + width}, CellRect{other, other + 1, from, from + width});
          break;
        }
        case 6:
          grid.rotate(0, rows, 1 + static_cast<int>(random() % 3));
          break;
        case 7:
          grid.rotate(1, rows - 1, -1);
          break;
        default:
          if (random() % 10 == 0)
            grid.resize(4 + static_cast<int>(random() % 4), 8 + static_cast<int>(random() % 8), look);
          break;
      }
      ScreenGrid fresh = grid;
      for (int r = 0; r < fresh.rows(); ++r) fresh.recheck_plain(r);
      // Reading a row stores its blank part; the grid itself stays as
      // written, so that rows stay partly stored from step to step.
      ScreenGrid read = grid;
      RowCompactor marked;
      RowCompactor checked;
      for (int r = 0; r < grid.rows(); ++r) {
        ASSERT_TRUE(!grid.plain_row(r) || fresh.plain_row(r)) << "step " << step << " row " << r;
        ASSERT_TRUE(!grid.ascii_row(r) || fresh.ascii_row(r)) << "step " << step << " row " << r;
        ASSERT_EQ(fresh.extent(r), fresh.cols());
        ASSERT_GE(grid.stored(r), std::min(grid.extent(r), grid.cols())) << "step " << step << " row " << r;
        for (int c = grid.extent(r); c < grid.cols(); ++c) {
          ASSERT_EQ(std::as_const(read).row(r)[c].first, 0u) << "step " << step << " row " << r << " column " << c;
        }
        for (const bool reverse : {false, true}) {
          // Straight into the scrollback, reading only what the row stores.
          ScrollbackRing ring;
          marked.push(ScreenGrid(grid), r, reverse, ring);
          checked.compact(fresh, r, reverse);
          ASSERT_EQ(ring.at(0), checked.row()) << "step " << step << " row " << r;
          marked.compact(read, r, reverse);
          ASSERT_EQ(marked.row(), checked.row()) << "step " << step << " row " << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vz::pty_host
