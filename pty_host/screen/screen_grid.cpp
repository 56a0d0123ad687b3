#include "pty_host/screen/screen_grid.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libs/core/text/unicode.hpp"

namespace vz::pty_host {
namespace {

// Colour type bits as the emulator sets them on its default colours.
constexpr std::uint8_t kDefaultFgBit = 0x02;
constexpr std::uint8_t kDefaultBgBit = 0x04;

static_assert(sizeof(Cell) == 16);
static_assert(sizeof(CellLook) == 10);

// The look trailing blanks of a row are left out in.
bool plain_look(const CellLook& look, bool reverse_screen) {
  return (look.attrs ^ (reverse_screen ? kAttrReverse : 0)) == 0 && look.font == 0 &&
         (look.fg.type & kDefaultFgBit) != 0 && (look.bg.type & kDefaultBgBit) != 0;
}

bool plain_blank_cell(const Cell& cell, bool reverse_screen) {
  return cell.first == 0 && plain_look(cell.look, reverse_screen);
}

// `count` copies of `blank` (at least one): the first stored, then each
// store copying all that is there so far.
void fill_blank(Cell* cells, int count, const Cell& blank) {
  std::memcpy(cells, &blank, sizeof blank);
  for (int done = 1; done < count;) {
    const int more = std::min(done, count - done);
    std::memcpy(cells + done, cells, static_cast<std::size_t>(more) * sizeof(Cell));
    done += more;
  }
}

bool plain_char(std::uint32_t first) { return first == 0 || first - 0x20u < 0x5Fu; }

// The characters of `count` cells that each hold printable ASCII or
// nothing, a byte each: sixteen cells at a time where the machine has the
// vector instructions for it.
void copy_ascii(const Cell* cells, int count, char* out) {
  int c = 0;
#if defined(__SSE2__)
  for (; c + 16 <= count; c += 16) {
    __m128i firsts[4];
    for (int group = 0; group < 4; ++group) {
      const Cell* four = cells + c + group * 4;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(four));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(four + 1));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(four + 2));
      const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(four + 3));
      // `first` is each cell's low four bytes: the four of them side by side.
      firsts[group] = _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(d, e));
    }
    // Values under 0x80 narrow to bytes unchanged.
    const __m128i bytes =
        _mm_packus_epi16(_mm_packs_epi32(firsts[0], firsts[1]), _mm_packs_epi32(firsts[2], firsts[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c), bytes);
  }
  // The last few again with the sixteen before them, rather than one by one.
  if (c < count && count >= 16) {
    copy_ascii(cells + count - 16, 16, out + count - 16);
    return;
  }
#endif
  for (; c < count; ++c) out[c] = static_cast<char>(cells[c].first);
}

void append_code(std::string& out, std::uint32_t code) { core::append_utf8(out, static_cast<char32_t>(code)); }

std::uint32_t next_code(std::string_view text, std::size_t& at) {
  const core::Utf8Step step = core::decode_utf8(text, at);
  at += step.length;
  return static_cast<std::uint32_t>(step.scalar);
}

}  // namespace

Pen pen_of(const CellLook& look, bool reverse_screen) {
  Pen pen;
  pen.bold = (look.attrs & kAttrBold) != 0;
  pen.italic = (look.attrs & kAttrItalic) != 0;
  pen.blink = (look.attrs & kAttrBlink) != 0;
  pen.reverse = ((look.attrs & kAttrReverse) != 0) != reverse_screen;
  pen.strike = (look.attrs & kAttrStrike) != 0;
  pen.underline = static_cast<std::uint8_t>((look.attrs >> kUnderlineShift) & 3);
  pen.font = look.font;
  pen.fg = look.fg;
  pen.bg = look.bg;
  return pen;
}

CellLook look_of(const Pen& pen) {
  CellLook look;
  look.attrs = static_cast<std::uint8_t>((pen.bold ? kAttrBold : 0) | (pen.italic ? kAttrItalic : 0) |
                                         (pen.blink ? kAttrBlink : 0) | (pen.reverse ? kAttrReverse : 0) |
                                         (pen.strike ? kAttrStrike : 0) | (pen.underline << kUnderlineShift));
  look.font = pen.font;
  look.fg = pen.fg;
  look.bg = pen.bg;
  return look;
}

ScreenGrid::ScreenGrid(int rows, int cols, const CellLook& look)
    : rows_(rows),
      cols_(cols),
      cells_(static_cast<std::size_t>(rows) * cols, Cell{.look = look}),
      marks_of_rows_(static_cast<std::size_t>(rows), kRowAscii | kRowOneLook),
      extents_(static_cast<std::size_t>(rows), 0),
      looks_(static_cast<std::size_t>(rows), RowLooks{.count = 1, .starts = {}, .looks = {look}}),
      stored_(static_cast<std::size_t>(rows), static_cast<std::uint32_t>(cols)),
      blank_looks_(static_cast<std::size_t>(rows), look) {
  slots_.resize(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) slots_[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(i);
}

void ScreenGrid::store_blanks(std::uint32_t place, int end) const {
  Cell* cells = cells_.data() + static_cast<std::size_t>(place) * static_cast<std::size_t>(cols_);
  const int from = static_cast<int>(stored_[place]);
  fill_blank(cells + from, end - from, Cell{.look = blank_looks_[place]});
  stored_[place] = static_cast<std::uint32_t>(end);
}

namespace {

using RowLooks = ScreenGrid::RowLooks;

// Text written on from the last run, the usual case.
void write_from_last_run(RowLooks& runs, int start, int end, int cols, const CellLook& look) {
  const int last = runs.count - 1;
  const CellLook after = runs.looks[last];
  if (same_look(after, look)) return;
  int count = runs.count;
  if (start == runs.starts[last]) count = last;  // the last run is written over from its start
  const int needed = count + 1 + (end < cols ? 1 : 0);
  if (needed > ScreenGrid::kLookRuns) {
    runs.count = 0;
    return;
  }
  if (count == 0 || !same_look(runs.looks[count - 1], look)) {
    runs.starts[count] = static_cast<std::uint16_t>(start);
    runs.looks[count] = look;
    ++count;
  }
  if (end < cols) {
    runs.starts[count] = static_cast<std::uint16_t>(end);
    runs.looks[count] = after;
    ++count;
  }
  runs.count = static_cast<std::uint8_t>(count);
}

// Anywhere else: the runs before `start`, the new one, the rest of the run
// `end` falls in, the runs after it.
void write_within_runs(RowLooks& runs, int start, int end, int cols, const CellLook& look) {
  RowLooks out;
  int count = 0;
  // The starts come in rising order; a look like the one before extends it.
  auto add = [&](int from, const CellLook& with) {
    if (count > 0 && same_look(out.looks[count - 1], with)) return true;
    if (count == ScreenGrid::kLookRuns) return false;
    out.starts[count] = static_cast<std::uint16_t>(from);
    out.looks[count] = with;
    ++count;
    return true;
  };
  bool fits = true;
  int index = 0;
  for (; index < runs.count && runs.starts[index] < start; ++index)
    fits = fits && add(runs.starts[index], runs.looks[index]);
  fits = fits && add(start, look);
  if (end < cols) {
    int within = 0;
    for (int i = 0; i < runs.count && runs.starts[i] <= end; ++i) within = i;
    fits = fits && add(end, runs.looks[within]);
    for (int i = within + 1; i < runs.count; ++i) fits = fits && add(runs.starts[i], runs.looks[i]);
  }
  if (!fits) {
    runs.count = 0;
    return;
  }
  out.count = static_cast<std::uint8_t>(count);
  runs = out;
}

}  // namespace

void ScreenGrid::set_looks(int row, int start, int end, const CellLook& look) {
  RowLooks& runs = looks_[slot(row)];
  start = std::max(start, 0);
  end = std::min(end, cols_);
  if (runs.count == 0 || start >= end) return;
  if (start >= runs.starts[runs.count - 1]) {
    write_from_last_run(runs, start, end, cols_, look);
  } else {
    write_within_runs(runs, start, end, cols_, look);
  }
}

std::uint8_t ScreenGrid::scan_marks(int row) const {
  const Cell* cells = this->row(row);
  std::uint8_t marks = kRowAscii | kRowOneLook;
  for (int c = 0; c < cols_; ++c) {
    if (cells[c].flags != 0 || !plain_char(cells[c].first)) marks &= static_cast<std::uint8_t>(~kRowAscii);
    if (!same_look(cells[c].look, cells[0].look)) marks &= static_cast<std::uint8_t>(~kRowOneLook);
  }
  return marks;
}

void ScreenGrid::recheck_plain(int row) {
  marks_of_rows_[slot(row)] = scan_marks(row);
  extents_[slot(row)] = static_cast<std::uint32_t>(cols_);
  looks_[slot(row)].count = 0;
}

void ScreenGrid::set_marks(int row, int col, const std::uint32_t* marks, int count) {
  if (marks_.empty()) marks_.resize(cells_.size());
  CellMarks& into = marks_[offset(row) + static_cast<std::size_t>(col)];
  into = CellMarks{};
  std::copy_n(marks, std::min(count, kCellChars - 1), into.chars);
  this->row(row)[col].flags |= kCellCombined;
}

void ScreenGrid::erase(const CellRect& rect, const CellLook& look, bool selective, int row_limit) {
  const int bottom = std::min({rect.bottom, row_limit, rows_});
  const int left = std::max(rect.left, 0);
  const int right = std::min(rect.right, cols_);
  if (left >= right) return;
  const Cell blank{.look = look};
  const bool whole = left == 0 && right == cols_;
  for (int r = std::max(rect.top, 0); r < bottom; ++r) {
    const std::uint32_t place = slot(r);
    Cell* cells = cells_.data() + offset(r);
    std::uint8_t& marks = marks_of_rows_[place];
    // An ASCII row has no guarded cells: a selective erase takes them all.
    if (!selective || (marks & kRowAscii) != 0) {
      if (whole) {
        marks = kRowAscii | kRowOneLook;
        extents_[place] = 0;
        RowLooks& runs = looks_[place];
        runs.count = 1;
        runs.starts[0] = 0;
        runs.looks[0] = look;
      } else {
        if (!same_look(first_look(r), look)) marks &= static_cast<std::uint8_t>(~kRowOneLook);
        set_looks(r, left, right, look);
      }
      if (right == cols_) {
        // Blank to its end: the cells past `left` are stored when used.
        store(r, left);
        stored_[place] = static_cast<std::uint32_t>(left);
        blank_looks_[place] = look;
        extents_[place] = std::min(extents_[place], static_cast<std::uint32_t>(left));
      } else {
        store(r, right);
        fill_blank(cells + left, right - left, blank);
      }
      continue;
    }
    store(r, cols_);
    looks_[place].count = 0;
    if (!same_look(cells[0].look, look)) marks &= static_cast<std::uint8_t>(~kRowOneLook);
    for (int c = left; c < right; ++c) {
      if ((cells[c].flags & kCellGuarded) == 0) cells[c] = blank;
    }
  }
}

void ScreenGrid::move(const CellRect& dest, const CellRect& src) {
  const int downward = src.top - dest.top;
  const int count = dest.right - dest.left;
  if (count <= 0) return;
  auto copy_row = [&](int r) {
    // What the rows share stays whatever moves between them.
    store(r, cols_);
    store(r + downward, cols_);
    Cell* to = cells_.data() + offset(r);
    const Cell* from = cells_.data() + offset(r + downward);
    std::uint8_t& marks = marks_of_rows_[slot(r)];
    marks &= marks_of_rows_[slot(r + downward)];
    extents_[slot(r)] = static_cast<std::uint32_t>(cols_);
    looks_[slot(r)].count = 0;
    if (!same_look(to[0].look, from[0].look)) marks &= static_cast<std::uint8_t>(~kRowOneLook);
    std::memmove(to + dest.left, from + src.left, static_cast<std::size_t>(count) * sizeof(Cell));
    if (marks_.empty()) return;
    std::memmove(marks_.data() + offset(r) + dest.left, marks_.data() + offset(r + downward) + src.left,
                 static_cast<std::size_t>(count) * sizeof(CellMarks));
  };
  if (downward < 0) {
    for (int r = dest.bottom - 1; r >= dest.top; --r) copy_row(r);
  } else {
    for (int r = dest.top; r < dest.bottom; ++r) copy_row(r);
  }
}

void ScreenGrid::rotate(int top, int bottom, int downward) {
  auto first = slots_.begin() + top;
  auto last = slots_.begin() + bottom;
  if (downward == 1 && bottom - top > 1) {  // a line feed at the bottom
    const std::uint32_t leaving = *first;
    std::memmove(&*first, &*(first + 1), static_cast<std::size_t>(bottom - top - 1) * sizeof leaving);
    *(last - 1) = leaving;
  } else if (downward > 0) {
    std::rotate(first, first + downward, last);
  } else if (downward < 0) {
    std::rotate(first, last + downward, last);
  }
}

void ScreenGrid::resize(int rows, int cols, const CellLook& look) {
  const std::size_t size = static_cast<std::size_t>(rows) * cols;
  std::vector<Cell> cells(size, Cell{.look = look});
  std::vector<CellMarks> marks(marks_.empty() ? 0 : size);
  const int keep_rows = std::min(rows, rows_);
  const int keep_cols = std::min(cols, cols_);
  for (int r = 0; r < keep_rows; ++r) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(r) * cols;
    std::copy_n(row(r), keep_cols, cells.begin() + at);
    if (!marks.empty())
      std::copy_n(marks_.begin() + static_cast<std::ptrdiff_t>(offset(r)), keep_cols, marks.begin() + at);
  }
  cells_ = std::move(cells);
  marks_ = std::move(marks);
  rows_ = rows;
  cols_ = cols;
  slots_.resize(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) slots_[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(i);
  marks_of_rows_.assign(static_cast<std::size_t>(rows), 0);
  extents_.assign(static_cast<std::size_t>(rows), static_cast<std::uint32_t>(cols));
  looks_.assign(static_cast<std::size_t>(rows), RowLooks{});
  stored_.assign(static_cast<std::size_t>(rows), static_cast<std::uint32_t>(cols));
  blank_looks_.assign(static_cast<std::size_t>(rows), look);
  for (int i = 0; i < rows; ++i) recheck_plain(i);
}

bool ScreenGrid::blank_row(int r) const {
  const Cell* cells = stored_cells(r);
  for (int c = 0; c < stored(r); ++c) {
    if (cells[c].first != 0) return false;
  }
  return true;
}

void RowCompactor::add_run(const CellLook& look, bool reverse_screen, int columns) {
  if (!runs_.empty() && same_look(last_look_, look)) {
    runs_.back().columns = static_cast<std::uint16_t>(runs_.back().columns + columns);
    return;
  }
  const Pen pen = pen_of(look, reverse_screen);
  if (!runs_.empty() && runs_.back().pen == pen) {
    runs_.back().columns = static_cast<std::uint16_t>(runs_.back().columns + columns);
  } else {
    runs_.push_back(PenRun{static_cast<std::uint16_t>(columns), pen});
  }
  last_look_ = look;
}

namespace {

// Of an ASCII row whose looks are known by runs: the columns it keeps,
// trailing blanks of the default look left out, found run by run. Columns
// past the stored part are blank.
int kept_columns(const ScreenGrid& grid, int row, bool reverse_screen) {
  const ScreenGrid::RowLooks& looks = grid.looks(row);
  const Cell* cells = grid.stored_cells(row);
  const int stored = grid.stored(row);
  const int extent = std::min(grid.extent(row), grid.cols());
  int used = grid.cols();
  int run = looks.count - 1;
  while (used > 0) {
    while (run > 0 && looks.starts[run] >= used) --run;
    if (!plain_look(looks.looks[run], reverse_screen)) break;
    if (used > extent) used = std::max<int>(extent, looks.starts[run]);
    while (used > looks.starts[run] && (used > stored || cells[used - 1].first == 0)) --used;
    if (used > looks.starts[run]) break;
  }
  return used;
}

}  // namespace

void RowCompactor::push(const ScreenGrid& grid, int row, bool reverse_screen, ScrollbackRing& ring) {
  if (grid.plain_row(row) && plain_look(grid.first_look(row), reverse_screen)) {
    // A plain row in the plain look: its characters, one run. Its extent
    // lies within its stored part.
    const Cell* cells = grid.stored_cells(row);
    int end = std::min(grid.extent(row), grid.cols());
    while (end > 0 && cells[end - 1].first == 0) --end;
    if (end == 0) {
      ring.push({}, {});
      return;
    }
    char* out = ring.push_text(PenRun{static_cast<std::uint16_t>(end), pen_of(cells[0].look, reverse_screen)},
                               static_cast<std::size_t>(end));
    copy_ascii(cells, end, out);
    return;
  }
  const ScreenGrid::RowLooks& looks = grid.looks(row);
  if (!grid.plain_row(row) && grid.ascii_row(row) && looks.count > 0) {
    // Looks known by runs: the runs and the characters straight into the
    // ring, as compact() makes them.
    const int used = kept_columns(grid, row, reverse_screen);
    PenRun runs[ScreenGrid::kLookRuns];
    std::size_t count = 0;
    for (int i = 0; i < looks.count && looks.starts[i] < used; ++i) {
      const int end = i + 1 < looks.count ? std::min<int>(looks.starts[i + 1], used) : used;
      const Pen pen = pen_of(looks.looks[i], reverse_screen);
      const auto columns = static_cast<std::uint16_t>(end - looks.starts[i]);
      if (count > 0 && runs[count - 1].pen == pen) {
        runs[count - 1].columns = static_cast<std::uint16_t>(runs[count - 1].columns + columns);
      } else {
        runs[count++] = PenRun{columns, pen};
      }
    }
    const Cell* cells = used <= grid.stored(row) ? grid.stored_cells(row) : grid.row(row);
    char* out = ring.push_room(count, static_cast<std::size_t>(used));
    if (count > 0) std::memcpy(out, runs, count * sizeof(PenRun));
    copy_ascii(cells, used, out + count * sizeof(PenRun));
    return;
  }
  compact(grid, row, reverse_screen);
  ring.push(runs_, text_);
}

void RowCompactor::compact(const ScreenGrid& grid, int row, bool reverse_screen) {
  runs_.clear();
  text_.clear();
  if (grid.plain_row(row)) {
    compact_plain(grid, row, reverse_screen);
    return;
  }
  if (grid.ascii_row(row) && grid.looks(row).count > 0) {
    compact_known_looks(grid, row, reverse_screen);
    return;
  }
  const Cell* cells = grid.row(row);
  int used = grid.cols();
  while (used > 0 && plain_blank_cell(cells[used - 1], reverse_screen)) --used;
  if (grid.ascii_row(row)) {
    compact_ascii(cells, used, reverse_screen);
    return;
  }
  compact_cells(grid, row, used, reverse_screen);
}

// One look, and every entry a character's byte or a blank's 0.
void RowCompactor::compact_plain(const ScreenGrid& grid, int row, bool reverse_screen) {
  const Cell* cells = grid.row(row);
  const int cols = grid.cols();
  int end = cols;
  if (plain_look(cells[0].look, reverse_screen)) {
    end = std::min(grid.extent(row), cols);
    while (end > 0 && cells[end - 1].first == 0) --end;
  }
  if (end == 0) return;
  runs_.push_back(PenRun{static_cast<std::uint16_t>(end), pen_of(cells[0].look, reverse_screen)});
  text_.resize(static_cast<std::size_t>(end));
  char* out = text_.data();
  copy_ascii(cells, end, out);
}

// The looks are known by runs: the characters copied, a run added per look.
void RowCompactor::compact_known_looks(const ScreenGrid& grid, int row, bool reverse_screen) {
  const ScreenGrid::RowLooks& looks = grid.looks(row);
  const int used = kept_columns(grid, row, reverse_screen);
  text_.resize(static_cast<std::size_t>(used));
  char* out = text_.data();
  copy_ascii(grid.row(row), used, out);
  for (int i = 0; i < looks.count && looks.starts[i] < used; ++i) {
    const int end = i + 1 < looks.count ? std::min<int>(looks.starts[i + 1], used) : used;
    add_run(looks.looks[i], reverse_screen, end - looks.starts[i]);
  }
}

// Every entry a character's byte or a blank's 0; a run where the look
// changes.
void RowCompactor::compact_ascii(const Cell* cells, int used, bool reverse_screen) {
  text_.resize(static_cast<std::size_t>(used));
  char* out = text_.data();
  copy_ascii(cells, used, out);
  for (int start = 0; start < used;) {
    int end = start + 1;
    while (end < used && same_look(cells[end].look, cells[start].look)) ++end;
    add_run(cells[start].look, reverse_screen, end - start);
    start = end;
  }
}

// Any row: wide cells, combining marks and characters past ASCII.
void RowCompactor::compact_cells(const ScreenGrid& grid, int row, int used, bool reverse_screen) {
  const Cell* cells = grid.row(row);
  const int cols = grid.cols();
  const CellLook* previous = nullptr;
  int col = 0;
  while (col < used) {
    const Cell& cell = cells[col];
    const std::uint32_t first = cell.first;
    if (first == kContinuationChar) {  // counted with its wide cell
      ++col;
      continue;
    }
    if (previous == nullptr || !same_look(*previous, cell.look)) {
      add_run(cell.look, reverse_screen, 0);
      previous = &cell.look;
    }
    // Plain ASCII and blanks of one look, the bulk of most rows, go straight
    // in (a blank's entry is its 0).
    int end = col;
    while (end < used && same_look(cells[end].look, *previous)) {
      const Cell& next = cells[end];
      const bool blank = next.first == 0;
      const bool ascii = next.first - 0x20u < 0x5Fu && (next.flags & kCellCombined) == 0 &&
                         (end + 1 >= cols || cells[end + 1].first != kContinuationChar);
      if (!blank && !ascii) break;
      ++end;
    }
    if (end > col) {
      const std::size_t at = text_.size();
      text_.resize(at + static_cast<std::size_t>(end - col));
      char* out = text_.data() + at;
      copy_ascii(cells + col, end - col, out);
      runs_.back().columns = static_cast<std::uint16_t>(runs_.back().columns + (end - col));
      col = end;
      continue;
    }
    const bool wide = first != 0 && col + 1 < cols && cells[col + 1].first == kContinuationChar;
    runs_.back().columns = static_cast<std::uint16_t>(runs_.back().columns + (wide ? 2 : 1));
    if (wide) text_.push_back(kWideMark);
    append_code(text_, first);
    if ((cell.flags & kCellCombined) != 0) {
      const CellMarks& marks = grid.row_marks(row)[col];
      for (int i = 0; i < kCellChars - 1 && marks.chars[i] != 0; ++i) {
        text_.push_back(kCombiningMark);
        append_code(text_, marks.chars[i]);
      }
    }
    ++col;
  }
}

void restore_row(ScreenGrid& grid, int row, const RowView& from, const CellLook& plain, bool reverse_screen) {
  // The row as the screen layer hands it over first: a cell per column, plain
  // unless the row says otherwise, a wide cell's second column marked.
  struct Incoming {
    std::uint32_t chars[kCellChars] = {};
    int width = 1;
    CellLook look;
  };
  const int cols = grid.cols();
  std::vector<Incoming> incoming(static_cast<std::size_t>(cols), Incoming{.look = plain});
  std::size_t at = 0;
  int column = 0;
  for (std::size_t index = 0; index < from.run_count; ++index) {
    const PenRun run = from.run(index);
    const CellLook look = look_of(run.pen);
    int left = run.columns;
    while (left > 0 && column < cols && at < from.text.size()) {
      Incoming& cell = incoming[static_cast<std::size_t>(column)];
      cell.look = look;
      if (from.text[at] == kEmptyCell) {
        ++at;
        --left;
        ++column;
        continue;
      }
      const bool wide = from.text[at] == kWideMark;
      if (wide) ++at;
      int count = 0;
      cell.chars[count++] = next_code(from.text, at);
      while (at < from.text.size() && from.text[at] == kCombiningMark) {
        ++at;
        const std::uint32_t code = next_code(from.text, at);
        if (count < kCellChars) cell.chars[count++] = code;
      }
      if (wide && column + 1 < cols) {
        cell.width = 2;
        incoming[static_cast<std::size_t>(column) + 1].chars[0] = kContinuationChar;
      }
      left -= wide ? 2 : 1;
      column += wide ? 2 : 1;
    }
  }
  // Then each cell set in turn, skipping a wide cell's second column, which
  // only gets its marker.
  Cell* cells = grid.row(row);
  for (int col = 0; col < cols; col += incoming[static_cast<std::size_t>(col)].width) {
    const Incoming& cell = incoming[static_cast<std::size_t>(col)];
    cells[col].first = cell.chars[0];
    cells[col].look = cell.look;
    if (reverse_screen) cells[col].look.attrs ^= kAttrReverse;
    cells[col].flags &= static_cast<std::uint8_t>(~kCellCombined);
    if (cell.chars[0] != 0 && cell.chars[1] != 0) {
      int count = 1;
      while (count < kCellChars && cell.chars[count] != 0) ++count;
      grid.set_marks(row, col, cell.chars + 1, count - 1);
    }
    if (cell.width == 2) cells[col + 1].first = kContinuationChar;
  }
  grid.recheck_plain(row);
}

}  // namespace vz::pty_host
