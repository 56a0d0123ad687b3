#pragma once

// The primary screen's scrollback as the host keeps it: at most 5,000 rows,
// each stored compactly as the text of its cells plus runs of equal look,
// never as one cell structure per column (a 120-column row of plain text
// costs about 120 bytes, not 120 cells of 40 bytes).
//
// Row text grammar, one entry per occupied column:
//   cell  := [kWideMark] char { kCombiningMark char } | kEmptyCell
//   char  := one code point in UTF-8
// A wide cell covers two columns; the second column has no entry. Trailing
// empty cells of the default look are not stored. Terminal output never puts
// the control bytes used as marks into a cell.
//
// Plain values; one owner at a time (the session's state lock).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace vz::pty_host {

inline constexpr std::size_t kScrollbackRows = 5000;
inline constexpr char kEmptyCell = '\0';
inline constexpr char kCombiningMark = '\x01';
inline constexpr char kWideMark = '\x02';

// A colour as the emulator holds it: its type byte and three value bytes
// (an index in the first, or red, green, blue).
struct Colour {
  std::uint8_t type = 0;
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  std::uint8_t c = 0;
  bool operator==(const Colour&) const = default;
};

// The look of a cell: attribute bits and colours.
struct Pen {
  bool bold = false;
  std::uint8_t underline = 0;  // 0 off, 1 single, 2 double, 3 curly
  bool italic = false;
  bool blink = false;
  bool reverse = false;
  bool strike = false;
  std::uint8_t font = 0;
  Colour fg;
  Colour bg;
  bool operator==(const Pen&) const = default;
};

// `columns` consecutive columns drawn with one pen.
struct PenRun {
  std::uint16_t columns = 0;
  Pen pen;
  bool operator==(const PenRun&) const = default;
};

struct CompactRow {
  std::string text;
  std::vector<PenRun> runs;
  bool operator==(const CompactRow&) const = default;

  // Columns the row's entries cover (trailing default blanks not counted).
  std::size_t columns() const;
};

class ScrollbackRing {
 public:
  explicit ScrollbackRing(std::size_t capacity = kScrollbackRows) : capacity_(capacity) {}

  // Appends the newest row, dropping the oldest beyond the capacity.
  void push(CompactRow row);
  // Takes the newest row back (the screen grew taller); false when empty.
  bool pop_newest(CompactRow& row);

  std::size_t size() const { return rows_.size(); }
  // 0 is the oldest row.
  const CompactRow& at(std::size_t index) const { return rows_[index]; }
  void clear() { rows_.clear(); }
  // Bytes held by the rows' text and runs (for the memory benchmark).
  std::size_t heap_bytes() const;

 private:
  std::size_t capacity_;
  std::deque<CompactRow> rows_;
};

}  // namespace vz::pty_host
