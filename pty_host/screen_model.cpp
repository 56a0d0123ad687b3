#include "pty_host/screen_model.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <new>

#include <vterm.h>

#include "libs/core/unicode.hpp"

namespace vz::pty_host {
namespace {

constexpr std::uint32_t kContinuation = 0xFFFFFFFF;

Colour colour_of(const VTermColor& colour) {
  static_assert(sizeof(VTermColor) == 4);
  std::uint8_t raw[4];
  std::memcpy(raw, &colour, sizeof raw);
  return Colour{raw[0], raw[1], raw[2], raw[3]};
}

VTermColor vterm_colour(const Colour& colour) {
  const std::uint8_t raw[4] = {colour.type, colour.a, colour.b, colour.c};
  VTermColor out;
  std::memcpy(&out, raw, sizeof out);
  return out;
}

bool is_default_fg(const Colour& colour) { return (colour.type & VTERM_COLOR_DEFAULT_FG) != 0; }
bool is_default_bg(const Colour& colour) { return (colour.type & VTERM_COLOR_DEFAULT_BG) != 0; }
bool is_indexed(const Colour& colour) { return (colour.type & VTERM_COLOR_TYPE_MASK) == VTERM_COLOR_INDEXED; }

Pen pen_of(const VTermScreenCell& cell) {
  Pen pen;
  pen.bold = cell.attrs.bold;
  pen.underline = cell.attrs.underline;
  pen.italic = cell.attrs.italic;
  pen.blink = cell.attrs.blink;
  pen.reverse = cell.attrs.reverse;
  pen.strike = cell.attrs.strike;
  pen.font = static_cast<std::uint8_t>(cell.attrs.font);
  pen.fg = colour_of(cell.fg);
  pen.bg = colour_of(cell.bg);
  return pen;
}

void append_utf8(std::string& out, std::uint32_t code) { core::append_utf8(out, static_cast<char32_t>(code)); }

// One code point of UTF-8 that this file wrote itself.
std::uint32_t next_utf8(std::string_view text, std::size_t& at) {
  const core::Utf8Step step = core::decode_utf8(text, at);
  at += step.length;
  return static_cast<std::uint32_t>(step.scalar);
}

void add_columns(CompactRow& row, const Pen& pen, std::uint16_t columns) {
  if (!row.runs.empty() && row.runs.back().pen == pen) {
    row.runs.back().columns = static_cast<std::uint16_t>(row.runs.back().columns + columns);
  } else {
    row.runs.push_back(PenRun{columns, pen});
  }
}

// Cells that look alike byte for byte need no second Pen: most of a row
// shares one look, and building a Pen per cell is what feeding costs most
// after the emulator's own scrolling.
bool same_look(const VTermScreenCell& a, const VTermScreenCell& b) {
  return std::memcmp(&a.attrs, &b.attrs, sizeof a.attrs) == 0 && std::memcmp(&a.fg, &b.fg, sizeof a.fg) == 0 &&
         std::memcmp(&a.bg, &b.bg, sizeof a.bg) == 0;
}

bool plain_blank(const VTermScreenCell& cell) {
  const auto& attrs = cell.attrs;
  return cell.chars[0] == 0 && !attrs.bold && !attrs.underline && !attrs.italic && !attrs.blink && !attrs.reverse &&
         !attrs.strike && !attrs.font && VTERM_COLOR_IS_DEFAULT_FG(&cell.fg) && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
}

CompactRow compact_row(const VTermScreenCell* cells, int cols) {
  // Trailing blanks in the default look are left out.
  int used = cols;
  while (used > 0 && plain_blank(cells[used - 1])) --used;
  CompactRow row;
  row.text.reserve(static_cast<std::size_t>(used));
  const VTermScreenCell* previous = nullptr;
  for (int col = 0; col < used; ++col) {
    const VTermScreenCell& cell = cells[col];
    if (cell.chars[0] == kContinuation) continue;  // counted with its wide cell
    const bool wide = cell.chars[0] != 0 && cell.width == 2 && col + 1 < cols;
    const auto columns = static_cast<std::uint16_t>(wide ? 2 : 1);
    if (previous != nullptr && same_look(*previous, cell)) {
      row.runs.back().columns = static_cast<std::uint16_t>(row.runs.back().columns + columns);
    } else {
      add_columns(row, pen_of(cell), columns);
    }
    previous = &cell;
    if (cell.chars[0] == 0) {
      row.text.push_back(kEmptyCell);
      continue;
    }
    if (wide) row.text.push_back(kWideMark);
    append_utf8(row.text, cell.chars[0]);
    for (int i = 1; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
      row.text.push_back(kCombiningMark);
      append_utf8(row.text, cell.chars[i]);
    }
  }
  return row;
}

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
    if (!(run.pen == current)) {
      append_sgr(out, run.pen);
      current = run.pen;
    }
    int left = run.columns;
    while (left > 0 && column < cols && at < row.text.size()) {
      if (row.text[at] == kEmptyCell) {
        int blanks = 0;
        while (left > 0 && at < row.text.size() && row.text[at] == kEmptyCell && column + blanks < cols) {
          ++at;
          --left;
          ++blanks;
        }
        append_csi(out, {blanks}, 'X');
        column += blanks;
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
      if (column + width > cols) {
        left = 0;
        column = cols;
        break;
      }
      for (std::size_t i = start; i < at; ++i) {
        if (row.text[i] != kCombiningMark) out.push_back(row.text[i]);
      }
      left -= width;
      column += width;
    }
  }
}

}  // namespace

struct ScreenModel::Impl {
  VTerm* term = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  ScrollbackRing ring;
  ModeTracker tracker;
  bool cursor_visible = true;
  bool alternate = false;
  bool probing = false;
  std::string answers;
  VTermScreenCallbacks callbacks{};
  std::vector<VTermScreenCell> cells;

  explicit Impl(std::size_t scrollback) : ring(scrollback) {}
  ~Impl() {
    if (term != nullptr) vterm_free(term);
  }

  Pen default_pen() const {
    VTermColor fg;
    VTermColor bg;
    vterm_state_get_default_colors(state, &fg, &bg);
    Pen pen;
    pen.fg = colour_of(fg);
    pen.bg = colour_of(bg);
    return pen;
  }

  void fill_cells(int cols, const CompactRow& row) {
    VTermColor fg;
    VTermColor bg;
    vterm_state_get_default_colors(state, &fg, &bg);
    cells.assign(static_cast<std::size_t>(cols), VTermScreenCell{});
    for (auto& cell : cells) {
      cell.width = 1;
      cell.fg = fg;
      cell.bg = bg;
    }
    std::size_t at = 0;
    int column = 0;
    for (const PenRun& run : row.runs) {
      int left = run.columns;
      while (left > 0 && column < cols && at < row.text.size()) {
        VTermScreenCell& cell = cells[static_cast<std::size_t>(column)];
        cell.attrs.bold = run.pen.bold;
        cell.attrs.underline = run.pen.underline;
        cell.attrs.italic = run.pen.italic;
        cell.attrs.blink = run.pen.blink;
        cell.attrs.reverse = run.pen.reverse;
        cell.attrs.strike = run.pen.strike;
        cell.attrs.font = run.pen.font;
        cell.fg = vterm_colour(run.pen.fg);
        cell.bg = vterm_colour(run.pen.bg);
        if (row.text[at] == kEmptyCell) {
          ++at;
          --left;
          ++column;
          continue;
        }
        const bool wide = row.text[at] == kWideMark;
        if (wide) ++at;
        int index = 0;
        cell.chars[index++] = next_utf8(row.text, at);
        while (at < row.text.size() && row.text[at] == kCombiningMark) {
          ++at;
          const std::uint32_t code = next_utf8(row.text, at);
          if (index < VTERM_MAX_CHARS_PER_CELL) cell.chars[index++] = code;
        }
        if (wide && column + 1 < cols) {
          cell.width = 2;
          cells[static_cast<std::size_t>(column) + 1].chars[0] = kContinuation;
        }
        left -= wide ? 2 : 1;
        column += wide ? 2 : 1;
      }
    }
  }

  static int on_push(int cols, const VTermScreenCell* cells, void* user) {
    static_cast<Impl*>(user)->ring.push(compact_row(cells, cols));
    return 1;
  }

  static int on_pop(int cols, VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Impl*>(user);
    CompactRow row;
    if (!self->ring.pop_newest(row)) return 0;
    self->fill_cells(cols, row);
    std::copy(self->cells.begin(), self->cells.end(), cells);
    return 1;
  }

  static int on_property(VTermProp property, VTermValue* value, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (property == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = value->boolean != 0;
    if (property == VTERM_PROP_ALTSCREEN) self->alternate = value->boolean != 0;
    return 1;
  }

  static void on_output(const char* bytes, std::size_t length, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->probing) self->answers.append(bytes, length);
  }

  CompactRow visible_row(int row) const {
    int rows = 0;
    int cols = 0;
    vterm_get_size(term, &rows, &cols);
    std::vector<VTermScreenCell> line(static_cast<std::size_t>(cols));
    for (int col = 0; col < cols; ++col) {
      vterm_screen_get_cell(screen, VTermPos{row, col}, &line[static_cast<std::size_t>(col)]);
    }
    return compact_row(line.data(), cols);
  }
};

ScreenModel::ScreenModel(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback)
    : impl_(std::make_unique<Impl>(scrollback)) {
  impl_->term = vterm_new(std::max<int>(rows, 1), std::max<int>(cols, 1));
  if (impl_->term == nullptr) throw std::bad_alloc();
  vterm_set_utf8(impl_->term, 1);
  vterm_output_set_callback(impl_->term, &Impl::on_output, impl_.get());
  impl_->state = vterm_obtain_state(impl_->term);
  impl_->screen = vterm_obtain_screen(impl_->term);
  impl_->callbacks.settermprop = &Impl::on_property;
  impl_->callbacks.sb_pushline = &Impl::on_push;
  impl_->callbacks.sb_popline = &Impl::on_pop;
  vterm_screen_set_callbacks(impl_->screen, &impl_->callbacks, impl_.get());
  vterm_screen_enable_altscreen(impl_->screen, 1);
  vterm_screen_reset(impl_->screen, 1);
}

ScreenModel::~ScreenModel() = default;
ScreenModel::ScreenModel(ScreenModel&&) noexcept = default;
ScreenModel& ScreenModel::operator=(ScreenModel&&) noexcept = default;

void ScreenModel::feed(core::ByteView bytes) {
  if (bytes.empty()) return;
  vterm_input_write(impl_->term, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  impl_->tracker.feed(bytes);
}

void ScreenModel::resize(std::uint16_t rows, std::uint16_t cols) {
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

bool ScreenModel::alternate_screen() const { return impl_->alternate; }

std::size_t ScreenModel::scrollback_rows() const { return impl_->alternate ? 0 : impl_->ring.size(); }

std::string ScreenModel::formatted_scrollback_row(std::size_t index) const {
  std::string out;
  Pen current = impl_->default_pen();
  append_row(out, impl_->ring.view(index), cols(), current);
  return out;
}

void ScreenModel::format_scrollback(std::string& rows, std::vector<std::size_t>& ends) const {
  rows.clear();
  ends.clear();
  const std::size_t count = scrollback_rows();
  ends.reserve(count);
  rows.reserve(count * (static_cast<std::size_t>(cols()) + 32));
  const int width = cols();
  const Pen plain = impl_->default_pen();
  for (std::size_t i = 0; i < count; ++i) {
    Pen current = plain;
    append_row(rows, impl_->ring.view(i), width, current);
    ends.push_back(rows.size());
  }
}

std::string ScreenModel::formatted_state() const {
  const int rows = this->rows();
  const int cols = this->cols();
  std::string out = "\x1b[0m\x1b[H\x1b[2J";
  Pen current = impl_->default_pen();
  for (int row = 0; row < rows; ++row) {
    CompactRow line = impl_->visible_row(row);
    if (line.runs.empty()) continue;
    append_csi(out, {row + 1, 1}, 'H');
    append_row(out, RowView::of(line), cols, current);
  }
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
  for (int row = 0; row < rows(); ++row) out.push_back(impl_->visible_row(row));
  return out;
}

CursorState ScreenModel::cursor() const {
  VTermPos position{};
  vterm_state_get_cursorpos(impl_->state, &position);
  return CursorState{position.row, position.col, impl_->cursor_visible};
}

Pen ScreenModel::pen() const {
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

std::string ScreenModel::probe_input_answers() {
  impl_->probing = true;
  impl_->answers.clear();
  VTerm* term = impl_->term;
  vterm_keyboard_key(term, VTERM_KEY_UP, VTERM_MOD_NONE);
  vterm_keyboard_key(term, VTERM_KEY_KP_5, VTERM_MOD_NONE);
  impl_->answers += '|';
  vterm_keyboard_start_paste(term);
  vterm_keyboard_end_paste(term);
  impl_->answers += '|';
  vterm_mouse_move(term, 2, 200, VTERM_MOD_NONE);
  vterm_mouse_button(term, 1, true, VTERM_MOD_NONE);
  vterm_mouse_move(term, 3, 201, VTERM_MOD_NONE);
  vterm_mouse_button(term, 1, false, VTERM_MOD_NONE);
  vterm_mouse_move(term, 4, 202, VTERM_MOD_NONE);
  impl_->probing = false;
  return std::move(impl_->answers);
}

}  // namespace vz::pty_host
