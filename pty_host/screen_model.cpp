/*
 * Runs terminal output through libvterm, keeps the resulting screen in its own cell grids and
 * writes escape sequences that draw it again. Bytes given to feed come back from the emulator as
 * callbacks, which change the active grid and the pen; rows leaving the top of the primary screen
 * are compacted into the ring. Reading goes the other way: a grid row is compacted, or a ring row
 * viewed, and append_row turns it into text. Const readers share the one compactor too, so calls
 * on a model must not overlap.
 */
#include "pty_host/screen_model.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>

#include <vterm.h>

#include "libs/core/unicode.hpp"
#include "pty_host/screen_grid.hpp"

namespace vz::pty_host {
namespace {

// Copies the union byte for byte, so the type byte keeps its default-colour flags beside the
// indexed or RGB type; the helpers below test those bits separately.
Colour colour_of(const VTermColor& colour) {
  static_assert(sizeof(VTermColor) == 4);
  std::uint8_t raw[4];
  std::memcpy(raw, &colour, sizeof raw);
  return Colour{raw[0], raw[1], raw[2], raw[3]};
}

bool is_default_fg(const Colour& colour) { return (colour.type & VTERM_COLOR_DEFAULT_FG) != 0; }
bool is_default_bg(const Colour& colour) { return (colour.type & VTERM_COLOR_DEFAULT_BG) != 0; }
bool is_indexed(const Colour& colour) { return (colour.type & VTERM_COLOR_TYPE_MASK) == VTERM_COLOR_INDEXED; }

// One code point of UTF-8 that this file wrote itself.
std::uint32_t next_utf8(std::string_view text, std::size_t& at) {
  const core::Utf8Step step = core::decode_utf8(text, at);
  at += step.length;
  return static_cast<std::uint32_t>(step.scalar);
}

void set_attr(CellLook& look, std::uint8_t bit, bool on) {
  look.attrs = static_cast<std::uint8_t>(on ? look.attrs | bit : look.attrs & ~bit);
}

// The digits always fit: a 32-bit int takes at most 11 characters with its sign, so the error
// result needs no check.
void append_number(std::string& out, int value) {
  char digits[16];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// ";a;b;c": parameters after others already written.
void append_parameters(std::string& out, std::initializer_list<int> values) {
  for (const int value : values) {
    out.push_back(';');
    append_number(out, value);
  }
}

// ESC "[" a ";" b ... final
void append_csi(std::string& out, std::initializer_list<int> values, char final) {
  out += "\x1b[";
  bool first = true;
  for (const int value : values) {
    if (!first) out.push_back(';');
    first = false;
    append_number(out, value);
  }
  out.push_back(final);
}

// Writes nothing for a default colour, which relies on append_sgr having opened with a reset. As a
// foreground, index 3 gives ";33", index 9 gives ";91" (30 + 60 + 9 - 8) and index 200 gives
// ";38;5;200"; a background of red 1, green 2, blue 3 gives ";48;2;1;2;3".
void append_colour(std::string& out, const Colour& colour, bool foreground) {
  if (foreground ? is_default_fg(colour) : is_default_bg(colour)) return;
  const int base = foreground ? 30 : 40;
  if (is_indexed(colour)) {
    const int index = colour.a;
    if (index < 8) {
      append_parameters(out, {base + index});
    } else if (index < 16) {
      append_parameters(out, {base + 60 + index - 8});
    } else {
      append_parameters(out, {base + 8, 5, index});
    }
  } else {
    append_parameters(out, {base + 8, 2, colour.a, colour.b, colour.c});
  }
}

// Writes the whole pen after a leading 0 rather than the difference from the last one, so nothing
// of the earlier pen stays on. Bold with foreground index 1 becomes ESC "[0;1;31m".
void append_sgr(std::string& out, const Pen& pen) {
  out += "\x1b[0";
  if (pen.bold) out += ";1";
  if (pen.underline == 1) out += ";4";
  if (pen.underline == 2) out += ";21";
  if (pen.underline == 3) out += ";4:3";
  if (pen.italic) out += ";3";
  if (pen.blink) out += ";5";
  if (pen.reverse) out += ";7";
  if (pen.strike) out += ";9";
  if (pen.font != 0) append_parameters(out, {10 + pen.font});
  append_colour(out, pen.fg, true);
  append_colour(out, pen.bg, false);
  out += 'm';
}

// Draws `row` from the cursor's column 0, at most `cols` columns. Blank
// cells are erased with their colours rather than written as spaces, so the
// replayed screen holds blanks where this one does.
void append_row(std::string& out, const RowView& row, int cols, Pen& current) {
  std::size_t at = 0;
  int column = 0;
  for (std::size_t index = 0; index < row.run_count; ++index) {
    const PenRun run = row.run(index);
    if (column >= cols) break;
    // current is what the receiving terminal draws with at this point. The caller keeps it from
    // row to row or starts it afresh, and it must match the real pen, or a needed change would be
    // left out here.
    if (!(run.pen == current)) {
      append_sgr(out, run.pen);
      current = run.pen;
    }
    int left = run.columns;
    while (left > 0 && column < cols && at < row.text.size()) {
      if (row.text[at] == kEmptyCell) {
        int blanks = 0;
        // Blanks are gathered only within this run, since the next run may have another
        // background, and only up to the width. The cell just tested counts, so the parameter
        // written is at least 1.
        while (left > 0 && at < row.text.size() && row.text[at] == kEmptyCell && column + blanks < cols) {
          ++at;
          --left;
          ++blanks;
        }
        append_csi(out, {blanks}, 'X');
        column += blanks;
        // Erasing characters does not move the cursor, so it is moved separately: three blanks
        // give ESC "[3X" and ESC "[3C". At the right edge there is nothing left to draw and the
        // move is left out.
        if (column < cols) append_csi(out, {blanks}, 'C');
        continue;
      }
      const bool wide = row.text[at] == kWideMark;
      if (wide) ++at;
      const int width = wide ? 2 : 1;
      const std::size_t start = at;
      next_utf8(row.text, at);
      while (at < row.text.size() && row.text[at] == kCombiningMark) {
        ++at;
        next_utf8(row.text, at);
      }
      // A wide character with only the last column left, as at column 79 of 80, ends the row;
      // written out, it could wrap onto the next line. Setting column to cols stops the outer loop
      // too.
      if (column + width > cols) {
        left = 0;
        column = cols;
        break;
      }
      for (std::size_t i = start; i < at; ++i) {
        // The mark bytes are storage only and are not sent. Bytes of a multi-byte UTF-8 character
        // have their top bit set, so this test cannot hit the inside of one.
        if (row.text[i] != kCombiningMark) out.push_back(row.text[i]);
      }
      left -= width;
      column += width;
    }
  }
}

}  // namespace

// The emulator's parser and state (modes, pen, cursor) with a screen of our
// own under them: its callbacks land on the cell grids, and rows scrolled
// off the top of the primary screen go to the scrollback as they leave.
struct ScreenModel::Impl {
  VTerm* term = nullptr;
  VTermState* state = nullptr;
  ScreenGrid primary;
  ScreenGrid alternate;
  // Points at one of the two grids above, within this same object.
  ScreenGrid* active = &primary;
  CellLook pen;           // the state's pen as cells take it
  int state_rows = 0;     // the state's height, ahead of the grids' while resizing
  bool reverse_screen = false;
  bool cursor_visible = true;
  ScrollbackRing ring;
  RowCompactor compactor;
  ModeTracker tracker;
  // Output of the emulator is collected only while this is set; what it answers during feed is
  // dropped.
  bool probing = false;
  std::string answers;
  // The emulator keeps a pointer to this table, not a copy, so it has to live as long as the state
  // does.
  VTermStateCallbacks callbacks{};

  // The grids start in an all-zero look, as the emulator's screen layer
  // allocates them, until the reset erases them.
  Impl(int rows, int cols, std::size_t scrollback)
      : primary(rows, cols, CellLook{}), alternate(rows, cols, CellLook{}), state_rows(rows), ring(scrollback) {}
  // A copy would free term twice, and its active would point into the other object. The emulator
  // also holds this object's address as callback data, so an Impl stays where it was made.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // term is still null when the model's constructor throws because the emulator could not be
    // created.
    if (term != nullptr) vterm_free(term);
  }

  bool on_alternate() const { return active == &alternate; }

  CellLook plain_look() const {
    VTermColor fg;
    VTermColor bg;
    vterm_state_get_default_colors(state, &fg, &bg);
    CellLook look;
    look.fg = colour_of(fg);
    look.bg = colour_of(bg);
    return look;
  }

  void push_row(int row) {
    // The reverse setting of this moment goes into the row; changing it later does not touch rows
    // already in the ring.
    compactor.compact(*active, row, reverse_screen);
    ring.push(compactor.runs(), compactor.text());
  }

  // The view borrows the compactor's runs and text, so it must be used up before the next row is
  // compacted, by this method, push_row or visible_rows.
  RowView visible_row(int row) {
    compactor.compact(*active, row, reverse_screen);
    return RowView{reinterpret_cast<const std::uint8_t*>(compactor.runs().data()), compactor.runs().size(),
                   compactor.text()};
  }

  void erase(const CellRect& rect, bool selective) { active->erase(rect, pen, selective, state_rows); }

  // The contents of `rect` move up `downward` rows (down when negative) and
  // left `rightward` columns; what they leave is erased in the pen. Rows
  // leaving the top of a full-width region at the top of the primary screen
  // go to the scrollback first, whatever the region's bottom.
  void scroll(CellRect rect, int downward, int rightward) {
    if (std::abs(downward) >= rect.bottom - rect.top || std::abs(rightward) >= rect.right - rect.left) {
      erase(rect, false);  // the whole region goes, nothing scrolls off
      return;
    }
    // Source and destination are the region less the strip that leaves and the strip that opens.
    // For rows 0 to 24 (end excluded) and downward 3, src is rows 3 to 24 and dest 0 to 21; for
    // downward -1, src is 0 to 23 and dest 1 to 24.
    CellRect dest = rect;
    CellRect src = rect;
    if (rightward >= 0) {
      dest.right -= rightward;
      src.left += rightward;
    } else {
      dest.left -= rightward;
      src.right += rightward;
    }
    if (downward >= 0) {
      dest.bottom -= downward;
      src.top += downward;
    } else {
      dest.top -= downward;
      src.bottom += downward;
    }
    ScreenGrid& grid = *active;
    // These tests on dest let through only full-width moves that start at the top: a sideways move
    // narrows dest, and a downward one has dest.top above 0. The rows must be pushed, oldest
    // first, before the grid changes below overwrite them.
    if (!on_alternate() && dest.top == 0 && dest.left == 0 && dest.right == grid.cols()) {
      for (int row = 0; row < src.top; ++row) push_row(row);
    }
    if (rightward == 0 && rect.left == 0 && rect.right == grid.cols()) {
      grid.rotate(rect.top, rect.bottom, downward);
    } else {
      grid.move(dest, src);
    }
    // Narrows rect to the strip that opened: with rows 0 to 24 and downward 3, rows 21 to 24 are
    // erased; with downward -1, row 0 is.
    if (downward > 0) rect.top = rect.bottom - downward;
    if (downward < 0) rect.bottom = rect.top - downward;
    if (rightward > 0) rect.left = rect.right - rightward;
    if (rightward < 0) rect.right = rect.left - rightward;
    erase(rect, false);
  }

  // A shorter primary screen first scrolls up as far as it has rows at the
  // bottom that are not blank or hold the cursor, sending the top rows to the
  // scrollback; a taller one takes rows back from it at the top. Either way
  // the cursor moves with the text.
  void resize(int rows, int cols, VTermPos& delta) {
    const int old_rows = active->rows();
    const int old_cols = active->cols();
    // Set before any scrolling, since erase hands this height to the grid while the grid still has
    // its old one.
    state_rows = rows;
    if (!on_alternate() && rows < old_rows) {
      VTermPos cursor{};
      vterm_state_get_cursorpos(state, &cursor);
      // Going from 24 to 20 rows with the cursor and last text on row 21, the search passes rows
      // 23 and 22 and stops at 21. first_blank is then 22, two rows go to the scrollback and the
      // cursor ends on row 19. If all rows from 20 down are blank and without the cursor, nothing
      // scrolls.
      int row = old_rows - 1;
      while (row >= rows && primary.blank_row(row) && cursor.row != row) --row;
      const int first_blank = row + 1;
      if (first_blank > rows) {
        scroll(CellRect{0, old_rows, 0, old_cols}, first_blank - rows, 0);
        // With more text below the cursor than the new height, the
        // emulator's own screen left the cursor above the top row, where the
        // next insert or scroll crashed it; it stays on the top row.
        delta.row -= std::min(first_blank - rows, cursor.row);
      }
    }
    // Both grids follow the new size whichever is active, but only after the scroll above, which
    // works on the old rows.
    primary.resize(rows, cols, pen);
    alternate.resize(rows, cols, pen);
    // Rows come back only while the primary screen is shown; on the alternate screen the ring is
    // left as it is.
    if (on_alternate() || rows <= old_rows) return;
    const CellLook plain = plain_look();
    // Takes rows back newest first, each opening a line at the top, so the oldest one returned
    // ends up highest. Growing from 20 to 24 with two rows in the ring returns two and moves the
    // cursor down by two.
    for (int added = old_rows; added < rows && ring.size() > 0; ++added) {
      scroll(CellRect{0, rows, 0, cols}, -1, 0);
      // The view reads the ring's own memory, so the row is restored before pop_newest gives that
      // memory up.
      restore_row(primary, 0, ring.view(ring.size() - 1), plain, reverse_screen);
      CompactRow dropped;
      ring.pop_newest(dropped);
      ++delta.row;
    }
  }

  static Impl& self(void* user) { return *static_cast<Impl*>(user); }

  static int on_glyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    Impl& impl = self(user);
    ScreenGrid& grid = *impl.active;
    Cell* cell = grid.cell(pos.row, pos.col);
    // A position outside the grid is refused, not clamped.
    if (cell == nullptr) return 0;
    cell->first = info->chars[0];
    // A glyph without a character leaves the cell's look as it was.
    if (cell->first != 0) cell->look = impl.pen;
    // Assigned, not or-ed in, so flags of the glyph that stood here before do not stay.
    cell->flags = info->protected_cell != 0 ? kCellGuarded : 0;
    // chars holds the base character and then its combining marks, ended by a zero unless full. A
    // base with two marks gives count 3, and the two after the base are stored.
    if (cell->first != 0 && info->chars[1] != 0) {
      int count = 1;
      while (count < kCellChars && info->chars[count] != 0) ++count;
      grid.set_marks(pos.row, pos.col, info->chars + 1, count - 1);
    }
    // The further columns of a wide glyph are marked as its continuation; one past the right edge
    // has no cell and is skipped.
    for (int col = 1; col < info->width; ++col) {
      if (Cell* next = grid.cell(pos.row, pos.col + col)) next->first = kContinuationChar;
    }
    return 1;
  }

  static int on_scroll(VTermRect rect, int downward, int rightward, void* user) {
    self(user).scroll(CellRect{rect.start_row, rect.end_row, rect.start_col, rect.end_col}, downward, rightward);
    return 1;
  }

  static int on_erase(VTermRect rect, int selective, void* user) {
    self(user).erase(CellRect{rect.start_row, rect.end_row, rect.start_col, rect.end_col}, selective != 0);
    return 1;
  }

  static int on_pen(VTermAttr attr, VTermValue* value, void* user) {
    CellLook& pen = self(user).pen;
    switch (attr) {
      case VTERM_ATTR_BOLD: set_attr(pen, kAttrBold, value->boolean != 0); break;
      case VTERM_ATTR_ITALIC: set_attr(pen, kAttrItalic, value->boolean != 0); break;
      case VTERM_ATTR_BLINK: set_attr(pen, kAttrBlink, value->boolean != 0); break;
      case VTERM_ATTR_REVERSE: set_attr(pen, kAttrReverse, value->boolean != 0); break;
      case VTERM_ATTR_STRIKE: set_attr(pen, kAttrStrike, value->boolean != 0); break;
      case VTERM_ATTR_UNDERLINE:
        // Both underline bits are cleared first: going from curly (3) to single (1) by or-ing
        // alone would stay at 3.
        pen.attrs = static_cast<std::uint8_t>((pen.attrs & ~(3 << kUnderlineShift)) |
                                              ((value->number & 3) << kUnderlineShift));
        break;
      case VTERM_ATTR_FONT: pen.font = static_cast<std::uint8_t>(value->number & 0xF); break;
      case VTERM_ATTR_FOREGROUND: pen.fg = colour_of(value->color); break;
      case VTERM_ATTR_BACKGROUND: pen.bg = colour_of(value->color); break;
      // Attributes that cells do not store are reported as not handled.
      default: return 0;
    }
    return 1;
  }

  static int on_property(VTermProp property, VTermValue* value, void* user) {
    Impl& impl = self(user);
    if (property == VTERM_PROP_CURSORVISIBLE) impl.cursor_visible = value->boolean != 0;
    // Only the pointer changes here; the grid switched away from keeps its cells until it is shown
    // again.
    if (property == VTERM_PROP_ALTSCREEN) impl.active = value->boolean != 0 ? &impl.alternate : &impl.primary;
    if (property == VTERM_PROP_REVERSE) impl.reverse_screen = value->boolean != 0;
    return 1;
  }

  static int on_resize(int rows, int cols, VTermPos* delta, void* user) {
    self(user).resize(rows, cols, *delta);
    return 1;
  }

  // A line made double-width loses its right half.
  static int on_line_info(int row, const VTermLineInfo* now, const VTermLineInfo* before, void* user) {
    Impl& impl = self(user);
    const bool changed = now->doublewidth != before->doublewidth || now->doubleheight != before->doubleheight;
    // On 80 columns this clears columns 40 to 79. A line going back to single width loses nothing.
    if (changed && now->doublewidth) {
      const int cols = impl.active->cols();
      impl.erase(CellRect{row, row + 1, cols / 2, cols}, false);
    }
    return 1;
  }

  static void on_output(const char* bytes, std::size_t length, void* user) {
    Impl& impl = self(user);
    if (impl.probing) impl.answers.append(bytes, length);
  }
};

// A size of 0 is raised to 1 for the grids and the emulator alike, so both start with the same
// dimensions. The callback data is the Impl's address, which stays valid when the model is moved,
// because only the pointer to it changes hands.
ScreenModel::ScreenModel(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback)
    : impl_(std::make_unique<Impl>(std::max<int>(rows, 1), std::max<int>(cols, 1), scrollback)) {
  impl_->term = vterm_new(std::max<int>(rows, 1), std::max<int>(cols, 1));
  if (impl_->term == nullptr) throw std::bad_alloc();
  vterm_set_utf8(impl_->term, 1);
  vterm_output_set_callback(impl_->term, &Impl::on_output, impl_.get());
  impl_->state = vterm_obtain_state(impl_->term);
  VTermStateCallbacks& callbacks = impl_->callbacks;
  callbacks.putglyph = &Impl::on_glyph;
  callbacks.scrollrect = &Impl::on_scroll;
  callbacks.erase = &Impl::on_erase;
  callbacks.setpenattr = &Impl::on_pen;
  callbacks.settermprop = &Impl::on_property;
  callbacks.resize = &Impl::on_resize;
  callbacks.setlineinfo = &Impl::on_line_info;
  vterm_state_set_callbacks(impl_->state, &callbacks, impl_.get());
  // Comes after the callbacks are in place, because the hard reset reports its initial pen,
  // properties and erase through them; this is what takes the grids out of their all-zero look.
  vterm_state_reset(impl_->state, 1);
}

// Defaulted here, where Impl is a complete type, as the unique_ptr needs for deleting it. A
// moved-from model has no Impl and may only be destroyed or assigned to.
ScreenModel::~ScreenModel() = default;
ScreenModel::ScreenModel(ScreenModel&&) noexcept = default;
ScreenModel& ScreenModel::operator=(ScreenModel&&) noexcept = default;

// The tracker reads the same bytes as the emulator, because formatted_state takes the input modes
// from it.
void ScreenModel::feed(core::ByteView bytes) {
  if (bytes.empty()) return;
  vterm_input_write(impl_->term, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  impl_->tracker.feed(bytes);
}

void ScreenModel::resize(std::uint16_t rows, std::uint16_t cols) {
  // The grids are not touched here: the emulator calls on_resize, which resizes them and reports
  // how far the cursor moved.
  vterm_set_size(impl_->term, std::max<int>(rows, 1), std::max<int>(cols, 1));
}

std::uint16_t ScreenModel::rows() const {
  int rows = 0;
  int cols = 0;
  vterm_get_size(impl_->term, &rows, &cols);
  return static_cast<std::uint16_t>(rows);
}

std::uint16_t ScreenModel::cols() const {
  int rows = 0;
  int cols = 0;
  vterm_get_size(impl_->term, &rows, &cols);
  return static_cast<std::uint16_t>(cols);
}

bool ScreenModel::alternate_screen() const { return impl_->on_alternate(); }

// Counts none while the alternate screen is active, though the ring still holds its rows;
// format_scrollback therefore gives no rows then, while scrollback() shows them.
std::size_t ScreenModel::scrollback_rows() const { return impl_->on_alternate() ? 0 : impl_->ring.size(); }

std::string ScreenModel::formatted_scrollback_row(std::size_t index) const {
  std::string out;
  // The text assumes a terminal already reset to the plain pen, and may leave another pen set at
  // its end.
  Pen current = pen_of(impl_->plain_look(), false);
  append_row(out, impl_->ring.view(index), cols(), current);
  return out;
}

void ScreenModel::format_scrollback(std::string& rows, std::vector<std::size_t>& ends) const {
  rows.clear();
  ends.clear();
  const std::size_t count = scrollback_rows();
  ends.reserve(count);
  // An estimate only, to save regrowth: 5,000 rows at 120 columns reserve 760,000 bytes, and rows
  // with many pen changes may take more.
  rows.reserve(count * (static_cast<std::size_t>(cols()) + 32));
  const int width = cols();
  const Pen plain = pen_of(impl_->plain_look(), false);
  for (std::size_t i = 0; i < count; ++i) {
    // Each row starts from the plain pen, so any of them can be left out without harming the next;
    // the writer must reset the pen between rows, as kRowEnding does.
    Pen current = plain;
    append_row(rows, impl_->ring.view(i), width, current);
    // Records where the row stops in the joined text: rows of 5, 0 and 7 bytes give 5, 5 and 12.
    ends.push_back(rows.size());
  }
}

std::string ScreenModel::formatted_state() const {
  const int rows = this->rows();
  const int cols = this->cols();
  // Reset, home and clear make the plain pen below true and leave the screen blank, so rows
  // without runs can be skipped. No reset follows between rows, which is why current is carried
  // through them all.
  std::string out = "\x1b[0m\x1b[H\x1b[2J";
  Pen current = pen_of(impl_->plain_look(), false);
  for (int row = 0; row < rows; ++row) {
    const RowView line = impl_->visible_row(row);
    if (line.run_count == 0) continue;
    append_csi(out, {row + 1, 1}, 'H');
    append_row(out, line, cols, current);
  }
  // Drawing moves the cursor and changes the pen, so the real ones are set only now. Positions
  // count from 0 here and from 1 in the sequence: row 0, column 4 becomes ESC "[1;5H".
  const CursorState at = cursor();
  append_csi(out, {at.row + 1, at.col + 1}, 'H');
  append_sgr(out, pen());
  out += at.visible ? "\x1b[?25h" : "\x1b[?25l";
  out += input_mode_sequences(impl_->tracker.modes());
  return out;
}

const InputModes& ScreenModel::modes() const { return impl_->tracker.modes(); }

const ScrollbackRing& ScreenModel::scrollback() const { return impl_->ring; }

std::vector<CompactRow> ScreenModel::visible_rows() const {
  std::vector<CompactRow> out;
  for (int row = 0; row < rows(); ++row) {
    // The compactor holds one row at a time, so each is stored in out before the next is
    // compacted.
    impl_->compactor.compact(*impl_->active, row, impl_->reverse_screen);
    out.push_back(impl_->compactor.row());
  }
  return out;
}

CursorState ScreenModel::cursor() const {
  VTermPos position{};
  vterm_state_get_cursorpos(impl_->state, &position);
  // The emulator's call gives only the position; visibility comes from the flag on_property keeps.
  return CursorState{position.row, position.col, impl_->cursor_visible};
}

Pen ScreenModel::pen() const {
  // A union that every query overwrites, so each answer is taken out before the next is asked for.
  VTermValue value{};
  Pen pen;
  vterm_state_get_penattr(impl_->state, VTERM_ATTR_BOLD, &value);
  pen.bold = value.boolean != 0;
  vterm_state_get_penattr(impl_->state, VTERM_ATTR_UNDERLINE, &value);
  pen.underline = static_cast<std::uint8_t>(value.number & 3);
  vterm_state_get_penattr(impl_->state, VTERM_ATTR_ITALIC, &value);
  pen.italic = value.boolean != 0;
  vterm_state_get_penattr(impl_->state, VTERM_ATTR_BLINK, &value);
  pen.blink = value.boolean != 0;
  vterm_state_get_penattr(impl_->state, VTERM_ATTR_REVERSE, &value);
  pen.reverse = value.boolean != 0;
  vterm_state_get_penattr(impl_->state, VTERM_ATTR_STRIKE, &value);
  pen.strike = value.boolean != 0;
  vterm_state_get_penattr(impl_->state, VTERM_ATTR_FONT, &value);
  pen.font = static_cast<std::uint8_t>(value.number);
  vterm_state_get_penattr(impl_->state, VTERM_ATTR_FOREGROUND, &value);
  pen.fg = colour_of(value.color);
  vterm_state_get_penattr(impl_->state, VTERM_ATTR_BACKGROUND, &value);
  pen.bg = colour_of(value.color);
  return pen;
}

// Shows the input modes by their effect, as three parts split by '|': keys, paste brackets and
// mouse. With no modes set the result is ESC "[A5||", since paste and mouse then send nothing;
// application cursor keys would make the start ESC "OA".
std::string ScreenModel::probe_input_answers() {
  impl_->probing = true;
  // Also brings the string back to a known state after the last probe moved it out.
  impl_->answers.clear();
  VTerm* term = impl_->term;
  vterm_keyboard_key(term, VTERM_KEY_UP, VTERM_MOD_NONE);
  vterm_keyboard_key(term, VTERM_KEY_KP_5, VTERM_MOD_NONE);
  impl_->answers += '|';
  vterm_keyboard_start_paste(term);
  vterm_keyboard_end_paste(term);
  impl_->answers += '|';
  // Moves before, during and after a press, so reporting of clicks only, of drags and of all
  // motion give different answers. The button is released again before the probe ends.
  vterm_mouse_move(term, 2, 200, VTERM_MOD_NONE);
  vterm_mouse_button(term, 1, true, VTERM_MOD_NONE);
  vterm_mouse_move(term, 3, 201, VTERM_MOD_NONE);
  vterm_mouse_button(term, 1, false, VTERM_MOD_NONE);
  vterm_mouse_move(term, 4, 202, VTERM_MOD_NONE);
  impl_->probing = false;
  return std::move(impl_->answers);
}

}  // namespace vz::pty_host
