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
#include <memory>
#include <span>
#include <string>
#include <string_view>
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
  std::uint8_t bold : 1 = 0;
  std::uint8_t italic : 1 = 0;
  std::uint8_t blink : 1 = 0;
  std::uint8_t reverse : 1 = 0;
  std::uint8_t strike : 1 = 0;
  std::uint8_t underline : 2 = 0;  // 0 off, 1 single, 2 double, 3 curly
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

// A row as read in place: its runs and its text.
struct RowView {
  const std::uint8_t* run_bytes = nullptr;  // `run_count` PenRuns, possibly unaligned
  std::size_t run_count = 0;
  std::string_view text;

  PenRun run(std::size_t index) const;
  static RowView of(const CompactRow& row);
};

class ScrollbackRing {
 public:
  explicit ScrollbackRing(std::size_t capacity = kScrollbackRows) : capacity_(capacity) {}

  // Appends the newest row, dropping the oldest beyond the capacity.
  void push(CompactRow row);
  // The same from a row's runs and text wherever they are kept.
  void push(std::span<const PenRun> runs, std::string_view text);
  // The same for a row of one run whose `size` bytes of text the caller
  // writes where this returns, before anything else is asked of the ring.
  char* push_text(const PenRun& run, std::size_t size);
  // The same for a row of `runs` runs and `size` bytes of text: the caller
  // writes the runs (possibly unaligned) where this returns, the text right
  // after them.
  char* push_room(std::size_t runs, std::size_t size);
  // Takes the newest row back (the screen grew taller); false when empty.
  bool pop_newest(CompactRow& row);

  std::size_t size() const { return count_; }
  // 0 is the oldest row.
  CompactRow at(std::size_t index) const;
  RowView view(std::size_t index) const;
  void clear();
  // Bytes held for the rows (for the memory benchmark).
  std::size_t heap_bytes() const;

  // Rows are written one after another into blocks of this size (a larger
  // row gets a block of its own).
  static constexpr std::size_t kBlockBytes = 32 * 1024;

 private:
  // Each row is the run count (2 bytes), the runs, the text, written after
  // the row before it in the newest block. Rows leave in the order they
  // came (the newest also goes back when the screen grows), so a block is
  // free once its last row has left; one free block of the usual size is
  // kept for the next rows instead of being given back, so a full ring
  // writes rows without allocating.
  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t used = 0;
    std::size_t rows = 0;  // rows still in it
  };
  struct Entry {
    std::uint32_t block = 0;  // the block's number, counted since the first
    std::uint32_t size = 0;
    std::size_t offset = 0;
  };

  const Entry& entry(std::size_t index) const { return entries_[(head_ + index) % entries_.size()]; }
  Block& block_of(const Entry& entry) { return blocks_[static_cast<std::uint32_t>(entry.block - first_block_)]; }
  const Block& block_of(const Entry& entry) const {
    return blocks_[static_cast<std::uint32_t>(entry.block - first_block_)];
  }
  void drop_oldest();
  void release(Block& block);
  char* room_for(std::size_t size, Entry& entry);
  // Room for the newest row, the oldest dropped beyond the capacity.
  char* room_for_row(std::size_t size);

  std::size_t capacity_;
  std::vector<Entry> entries_;  // a ring from head_, grown up to the capacity
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::deque<Block> blocks_;
  std::size_t block_count_ = 0;    // blocks_.size(), which a deque works out each time
  std::uint32_t first_block_ = 0;  // the number of blocks_.front()
  Block spare_;
  std::string spare_text_;  // where push_room writes when nothing is kept
};

}  // namespace vz::pty_host
