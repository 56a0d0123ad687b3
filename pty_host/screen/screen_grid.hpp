#pragma once

// The cells of one terminal screen as the host keeps them under the
// emulator's parser and state: a cell per column holding its characters and
// look, and the rows reached through an index, so that scrolling a
// full-width region turns the index instead of copying cells. Rows leave and
// re-enter the scrollback in its compact form straight from the cells.
//
// The cells follow the emulator's own screen layer to the letter, odd corners
// included (a wide character's second column is a marker that outlives the
// character; erasing takes the whole pen), because stored snapshots are
// drawn from what that layer held.
//
// Plain values; one owner at a time (the session's state lock).

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pty_host/screen/scrollback_ring.hpp"

namespace vz::pty_host {

// The second column of a wide character.
inline constexpr std::uint32_t kContinuationChar = 0xFFFFFFFF;
// A cell's character and the combining marks on it, as the emulator keeps them.
inline constexpr int kCellChars = 6;

// Attribute bits of a CellLook.
enum CellAttr : std::uint8_t {
  kAttrBold = 1 << 0,
  kAttrItalic = 1 << 1,
  kAttrBlink = 1 << 2,
  kAttrReverse = 1 << 3,
  kAttrStrike = 1 << 4,
  kUnderlineShift = 5,  // two bits: off, single, double, curly
};

struct CellLook {
  std::uint8_t attrs = 0;
  std::uint8_t font = 0;
  Colour fg;
  Colour bg;
  bool operator==(const CellLook&) const = default;
};

// Two loads instead of ten byte compares: the hot loop of compacting.
inline bool same_look(const CellLook& a, const CellLook& b) {
  static_assert(sizeof(CellLook) == 10);
  std::uint64_t head_a = 0;
  std::uint64_t head_b = 0;
  std::uint16_t tail_a = 0;
  std::uint16_t tail_b = 0;
  std::memcpy(&head_a, &a, sizeof head_a);
  std::memcpy(&head_b, &b, sizeof head_b);
  std::memcpy(&tail_a, reinterpret_cast<const char*>(&a) + sizeof head_a, sizeof tail_a);
  std::memcpy(&tail_b, reinterpret_cast<const char*>(&b) + sizeof head_b, sizeof tail_b);
  return head_a == head_b && tail_a == tail_b;
}

// Flag bits of a Cell.
enum CellFlag : std::uint8_t {
  kCellGuarded = 1 << 0,   // spared by selective erase
  kCellCombined = 1 << 1,  // combining marks kept beside the cells
};

// Sixteen bytes: the marks, rare, live in a table of their own.
struct Cell {
  std::uint32_t first = 0;  // 0 when blank
  CellLook look;
  std::uint8_t flags = 0;
};

// Writes `count` cells holding `chars` (one byte each) in the look and flags
// of `like`: with the vector instructions, a cell's first half built two at a
// time beside the look and each cell one store; else two 8-byte stores a cell
// instead of one store a field.
inline void fill_cells(Cell* cells, const std::uint8_t* chars, std::size_t count, const Cell& like) {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::memcpy(&head, &like, sizeof head);
  std::memcpy(&tail, reinterpret_cast<const char*>(&like) + sizeof head, sizeof tail);
  static_assert(std::endian::native == std::endian::little && offsetof(Cell, first) == 0 && sizeof(Cell) == 16);
  head &= ~std::uint64_t{0xFFFFFFFF};  // `first`, the low half
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i look_head = _mm_set1_epi32(static_cast<int>(head >> 32));
  const __m128i look_tail = _mm_set1_epi64x(static_cast<long long>(tail));
  // Four characters, one in each 32-bit lane, into four cells.
  auto put_four = [&](__m128i firsts, Cell* at) {
    const __m128i heads01 = _mm_unpacklo_epi32(firsts, look_head);
    const __m128i heads23 = _mm_unpackhi_epi32(firsts, look_head);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), _mm_unpacklo_epi64(heads01, look_tail));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 1), _mm_unpackhi_epi64(heads01, look_tail));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 2), _mm_unpacklo_epi64(heads23, look_tail));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at + 3), _mm_unpackhi_epi64(heads23, look_tail));
  };
  for (; i + 16 <= count; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chars + i));
    const __m128i low = _mm_unpacklo_epi8(bytes, zero);
    const __m128i high = _mm_unpackhi_epi8(bytes, zero);
    put_four(_mm_unpacklo_epi16(low, zero), cells + i);
    put_four(_mm_unpackhi_epi16(low, zero), cells + i + 4);
    put_four(_mm_unpacklo_epi16(high, zero), cells + i + 8);
    put_four(_mm_unpackhi_epi16(high, zero), cells + i + 12);
  }
  for (; i + 4 <= count; i += 4) {
    std::uint32_t four = 0;
    std::memcpy(&four, chars + i, sizeof four);
    const __m128i bytes = _mm_cvtsi32_si128(static_cast<int>(four));
    put_four(_mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, zero), zero), cells + i);
  }
#endif
  for (; i < count; ++i) {
    const std::uint64_t first = head | chars[i];
    char* at = reinterpret_cast<char*>(cells + i);
    std::memcpy(at, &first, sizeof first);
    std::memcpy(at + sizeof first, &tail, sizeof tail);
  }
}

// The combining marks of a cell, ending at the first 0 unless full.
struct CellMarks {
  std::uint32_t chars[kCellChars - 1] = {};
};

Pen pen_of(const CellLook& look, bool reverse_screen);
CellLook look_of(const Pen& pen);

// A rectangle of rows [top, bottom) and columns [left, right).
struct CellRect {
  int top = 0;
  int bottom = 0;
  int left = 0;
  int right = 0;
};

class ScreenGrid {
 public:
  ScreenGrid(int rows, int cols, const CellLook& look);

  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // Writing through the row's cells takes its marks and looks away (see
  // plain_row, looks); text_row writes keeping them. Both store the row's
  // blank part first (see stored).
  Cell* row(int row) {
    store(row, cols_);
    marks_of_rows_[slot(row)] = 0;
    extents_[slot(row)] = static_cast<std::uint32_t>(cols_);
    looks_[slot(row)].count = 0;
    return cells_.data() + offset(row);
  }
  const Cell* row(int row) const {
    store(row, cols_);
    return cells_.data() + offset(row);
  }
  // The row's cells for printable ASCII or blanks in `look` with no flags,
  // written in columns [start, end) and nowhere else: the row keeps its
  // marks, but for one look when `look` is another.
  Cell* text_row(int row, const CellLook& look, int start, int end) {
    const std::uint32_t place = slot(row);
    Cell* cells = cells_.data() + offset(row);
    std::uint8_t& marks = marks_of_rows_[place];
    if ((marks & kRowOneLook) != 0 && !same_look(first_look(row), look))
      marks &= static_cast<std::uint8_t>(~kRowOneLook);
    std::uint32_t& stored = stored_[place];
    if (stored < static_cast<std::uint32_t>(start)) store_blanks(place, start);
    stored = std::max(stored, static_cast<std::uint32_t>(end));
    std::uint32_t& extent = extents_[place];
    extent = std::max(extent, static_cast<std::uint32_t>(end));
    const RowLooks& runs = looks_[place];
    // Text in the look of the last run, written on from it, changes no run.
    const bool same =
        runs.count != 0 && start >= runs.starts[runs.count - 1] && same_look(runs.looks[runs.count - 1], look);
    if (!same) set_looks(row, start, end, look);
    return cells;
  }
  // A row erased to its end is not written blank there at once: only its
  // first `stored` columns are kept in its cells, the rest are blank in the
  // look the row was erased in until something writes or reads them, so a
  // row scrolled in and written from its start is never blanked first. The
  // stored part reaches at least the extent.
  int stored(int row) const { return static_cast<int>(stored_[slot(row)]); }
  // The cells of the stored part alone, read without storing the rest.
  const Cell* stored_cells(int row) const { return cells_.data() + offset(row); }
  // The look of the row's first column.
  const CellLook& first_look(int row) const {
    return stored_[slot(row)] > 0 ? cells_[offset(row)].look : blank_looks_[slot(row)];
  }
  // Columns from here on hold no character.
  int extent(int row) const { return static_cast<int>(extents_[slot(row)]); }
  // Every cell of the row holds printable ASCII or nothing, with no flags:
  // its compact text is a byte per column. Rows are marked so when erased
  // whole and stay so while such text is written into them.
  bool ascii_row(int row) const { return (marks_of_rows_[slot(row)] & kRowAscii) != 0; }
  // An ASCII row in one look: its compact form is its characters and one run.
  bool plain_row(int row) const { return marks_of_rows_[slot(row)] == (kRowAscii | kRowOneLook); }
  // Looks the row over again after its cells were written some other way
  // (its extent then the whole width).
  void recheck_plain(int row);
  // The looks of the row's columns, as runs: column c has the look of the
  // last run starting at or before it. Known (count > 0) while the row is
  // only erased and written through text_row, with a few looks at most;
  // unknown once it is written otherwise.
  static constexpr int kLookRuns = 8;
  struct RowLooks {
    std::uint8_t count = 0;
    std::uint16_t starts[kLookRuns] = {};
    CellLook looks[kLookRuns];
  };
  const RowLooks& looks(int row) const { return looks_[slot(row)]; }
  // Null when no cell has marks yet.
  const CellMarks* row_marks(int row) const { return marks_.empty() ? nullptr : marks_.data() + offset(row); }
  // Null outside the grid.
  Cell* cell(int row, int col) {
    if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return nullptr;
    return this->row(row) + col;
  }
  const Cell* cell(int row, int col) const {
    if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return nullptr;
    return this->row(row) + col;
  }
  // Sets the combining marks of a cell (`count` of them, at least one).
  void set_marks(int row, int col, const std::uint32_t* marks, int count);

  // Blanks the cells of `rect` in `look`, rows from `row_limit` on left
  // alone; `selective` spares guarded cells.
  void erase(const CellRect& rect, const CellLook& look, bool selective, int row_limit);
  // Moves the cells of `src` onto `dest` (same size; they may overlap).
  void move(const CellRect& dest, const CellRect& src);
  // Full-width rows [top, bottom) taking the contents of the rows `downward`
  // below them (above when negative); the rows left over get the contents
  // that fell out, for the caller to erase.
  void rotate(int top, int bottom, int downward);
  // Keeps the top-left part; new cells are blank in `look`.
  void resize(int rows, int cols, const CellLook& look);
  // No character in any column of the row (a wide character's marker counts).
  bool blank_row(int row) const;

 private:
  std::uint32_t slot(int row) const { return slots_[static_cast<std::size_t>(row)]; }
  std::size_t offset(int row) const { return static_cast<std::size_t>(slot(row)) * static_cast<std::size_t>(cols_); }
  // Writes the row's blank cells up to column `end` into its cells. Reading
  // through a const row stores too: the cells are logically the same.
  void store(int row, int end) const {
    const std::uint32_t place = slot(row);
    if (stored_[place] < static_cast<std::uint32_t>(end)) store_blanks(place, end);
  }
  void store_blanks(std::uint32_t place, int end) const;
  std::uint8_t scan_marks(int row) const;
  // Columns [start, end) of the row take `look`, in its runs.
  void set_looks(int row, int start, int end, const CellLook& look);

  // Marks of a row.
  static constexpr std::uint8_t kRowAscii = 1;    // printable ASCII or blank cells, no flags
  static constexpr std::uint8_t kRowOneLook = 2;  // every cell in one look

  int rows_;
  int cols_;
  mutable std::vector<Cell> cells_;
  std::vector<CellMarks> marks_;               // beside cells_, once a cell has marks
  std::vector<std::uint32_t> slots_;           // row -> its place in cells_
  std::vector<std::uint8_t> marks_of_rows_;    // by place in cells_: the marks of the row there
  std::vector<std::uint32_t> extents_;         // by place in cells_: the row's extent
  std::vector<RowLooks> looks_;                // by place in cells_: the looks of the row's columns
  mutable std::vector<std::uint32_t> stored_;  // by place in cells_: the row's stored columns
  std::vector<CellLook> blank_looks_;          // by place in cells_: the look of the columns past them
};

// A row in the scrollback's form, built in reusable buffers.
class RowCompactor {
 public:
  // Trailing blanks of the default look are left out; `reverse_screen`
  // flips every cell's reverse attribute as the screen shows it.
  void compact(const ScreenGrid& grid, int row, bool reverse_screen);
  const std::vector<PenRun>& runs() const { return runs_; }
  const std::string& text() const { return text_; }
  CompactRow row() const { return CompactRow{text_, runs_}; }
  // Compacts the row straight into the newest row of `ring`.
  void push(const ScreenGrid& grid, int row, bool reverse_screen, ScrollbackRing& ring);

 private:
  void add_run(const CellLook& look, bool reverse_screen, int columns);
  // The forms of a row, the cheapest first; `used` leaves out trailing blanks.
  void compact_plain(const ScreenGrid& grid, int row, bool reverse_screen);
  void compact_known_looks(const ScreenGrid& grid, int row, bool reverse_screen);
  void compact_ascii(const Cell* cells, int used, bool reverse_screen);
  void compact_cells(const ScreenGrid& grid, int row, int used, bool reverse_screen);

  std::vector<PenRun> runs_;
  std::string text_;
  CellLook last_look_;  // of the last run, while there is one
};

// Puts a scrollback row back into a row of the grid (already erased), as the
// emulator's screen does when the screen grows: cells past the row's text
// get `plain`.
void restore_row(ScreenGrid& grid, int row, const RowView& from, const CellLook& plain, bool reverse_screen);

}  // namespace vz::pty_host
