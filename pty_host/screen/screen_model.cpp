#include "pty_host/screen/screen_model.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <vterm.h>

#include "libs/core/text/unicode.hpp"
#include "pty_host/screen/screen_grid.hpp"

namespace vz::pty_host {
namespace {

constexpr std::size_t kFeedPiece = 4096;

// Where a UTF-8 character that `bytes[0, end)` cuts short begins, or `end`.
std::size_t cut_character(core::ByteView bytes, std::size_t end) {
  std::size_t lead = end;
  while (lead > 0 && end - lead < 3 && (bytes[lead - 1] & 0xC0) == 0x80) --lead;
  if (lead == 0) return end;
  const std::uint8_t first = bytes[lead - 1];
  const std::size_t length = first >= 0xF0 && first < 0xF8 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  return end - (lead - 1) < length ? lead - 1 : end;
}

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

// Parameters a colour takes: none for the default, 1, 3 or 5.
int colour_parameters(const Colour& colour, bool foreground) {
  if (foreground ? is_default_fg(colour) : is_default_bg(colour)) return 0;
  if (is_indexed(colour)) return colour.a < 16 ? 1 : 3;
  return 5;
}

// libvterm 0.1.4 writes past its parameter table on a sequence of more than
// sixteen parameters; a pen that needs more gets its colours in a second
// sequence.
constexpr int kMaxParameters = 16;

void append_sgr(std::string& out, const Pen& pen) {
  const std::size_t start = out.size();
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
  const int written = static_cast<int>(std::count_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                                                     [](char c) { return c == ';' || c == ':'; })) +
                      1;
  if (written + colour_parameters(pen.fg, true) + colour_parameters(pen.bg, false) > kMaxParameters) {
    out += "m\x1b[39";
  }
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

Pen pen_of_state(const VTermState* state) {
  VTermValue value{};
  Pen pen;
  vterm_state_get_penattr(state, VTERM_ATTR_BOLD, &value);
  pen.bold = value.boolean != 0;
  vterm_state_get_penattr(state, VTERM_ATTR_UNDERLINE, &value);
  pen.underline = static_cast<std::uint8_t>(value.number & 3);
  vterm_state_get_penattr(state, VTERM_ATTR_ITALIC, &value);
  pen.italic = value.boolean != 0;
  vterm_state_get_penattr(state, VTERM_ATTR_BLINK, &value);
  pen.blink = value.boolean != 0;
  vterm_state_get_penattr(state, VTERM_ATTR_REVERSE, &value);
  pen.reverse = value.boolean != 0;
  vterm_state_get_penattr(state, VTERM_ATTR_STRIKE, &value);
  pen.strike = value.boolean != 0;
  vterm_state_get_penattr(state, VTERM_ATTR_FONT, &value);
  pen.font = static_cast<std::uint8_t>(value.number);
  vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &value);
  pen.fg = colour_of(value.color);
  vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &value);
  pen.bg = colour_of(value.color);
  return pen;
}

// The first number after `after` in `answer`, or `otherwise`.
int number_after(std::string_view answer, std::string_view after, int otherwise) {
  const std::size_t at = answer.find(after);
  if (at == std::string_view::npos) return otherwise;
  const char* first = answer.data() + at + after.size();
  int value = 0;
  auto [end, error] = std::from_chars(first, answer.data() + answer.size(), value);
  return error == std::errc() ? value : otherwise;
}

// The two numbers of a status report "1$r<a>;<b><final>", or `otherwise`.
std::pair<int, int> number_pair(std::string_view answer, std::pair<int, int> otherwise) {
  const int first = number_after(answer, "1$r", -1);
  const std::size_t separator = answer.find(';', answer.find("1$r"));
  if (first < 0 || separator == std::string_view::npos) return otherwise;
  const int second = number_after(answer.substr(separator), ";", -1);
  return second < 0 ? otherwise : std::pair{first, second};
}

bool printable_ascii(std::uint8_t c) { return c >= 0x20 && c < 0x7f; }

// How many bytes from `from` on, up to `end`, are printable ASCII: sixteen
// at a time where the machine has the vector instructions for it, else eight
// at a time while all eight are.
std::size_t printable_run(const std::uint8_t* from, const std::uint8_t* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const std::uint8_t* at = from;
#if defined(__SSE2__)
  while (end - at >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    // Compared as signed, bytes of 0x80 and over are under 0x20 too.
    const __m128i control = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
    const __m128i del = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7f));
    const unsigned stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, del)));
    if (stops != 0) return static_cast<std::size_t>(at - from) + static_cast<std::size_t>(std::countr_zero(stops));
    at += 16;
  }
#endif
  while (end - at >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    // A byte under 0x20, or over 0x7e (its high bit, or adding one reaches it).
    const std::uint64_t low = (word - kOnes * 0x20) & ~word & kHighs;
    const std::uint64_t high = ((word + kOnes * 1) | word) & kHighs;
    if ((low | high) != 0) break;
    at += 8;
  }
  while (at < end && printable_ascii(*at)) ++at;
  return static_cast<std::size_t>(at - from);
}

// What the output tells about the emulator beyond what its state reports:
// where its parser stands (text, an escape, a control sequence or a string),
// the character set plain ASCII bytes print in, and whether origin mode may
// be on. The text path below stores runs of ASCII straight into the cells
// only where this says text prints as itself and a cursor move is not held
// inside margins; where it cannot tell, it says no, which only costs speed.
class OutputWatch {
 public:
  void byte(std::uint8_t c) {
    if (c == 0x00 || c == 0x7f) return;
    if (c == 0x18 || c == 0x1a) {  // CAN, SUB: back to text from anywhere
      where_ = Where::text;
      return;
    }
    if (c == 0x1b) {
      where_ = where_ == Where::string ? Where::string_escape : Where::escape;
      intermediates_ = 0;
      return;
    }
    if (c == 0x07 && where_ == Where::string) {
      where_ = Where::text;
      return;
    }
    if (c < 0x20) {  // acted on inside sequences as well
      if (c == 0x0e) shifted_ = 1;
      if (c == 0x0f) shifted_ = 0;
      return;
    }
    switch (where_) {
      case Where::text:
        text_byte(c);
        return;
      case Where::string:
        return;
      case Where::string_escape:
        if (c == '\\') {
          where_ = Where::text;
          return;
        }
        where_ = Where::escape;
        escape_byte(c);
        return;
      case Where::escape:
        escape_byte(c);
        return;
      case Where::control:
        control_byte(c);
        return;
    }
  }

  void bytes(core::ByteView bytes) {
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      // Printable ASCII in text changes nothing while no character is cut.
      if (where_ == Where::text && utf8_left_ == 0) {
        while (at < bytes.size() && printable_ascii(bytes[at])) ++at;
        if (at == bytes.size()) return;
      }
      byte(bytes[at]);
    }
  }

  bool at_text() const { return where_ == Where::text; }
  bool in_string() const { return where_ == Where::string; }
  // ASCII bytes print as themselves and the cursor moves unbounded by margins.
  bool plain() const { return ascii_[shifted_] && !origin_ && utf8_left_ == 0; }
  // A line feed may return the carriage as well: new-line mode, once set,
  // counts as on from then on.
  bool newline_mode() const { return newline_mode_; }
  // Whether a sequence that may change the wrapping mode, the margins, the
  // line widths or the screen in use went by since the last call.
  bool take_settings_changed() { return std::exchange(settings_changed_, false); }

 private:
  enum class Where : std::uint8_t { text, escape, control, string, string_escape };

  // The UTF-8 decoder's bytes still to come: an ASCII byte after a
  // character cut short may or may not reach the decoder (and print U+FFFD
  // first), so from there it is not known (-1) until a whole character.
  void text_byte(std::uint8_t c) {
    if (c < 0x80) {
      if (utf8_left_ != 0) utf8_left_ = -1;
    } else if (c < 0xc0) {
      if (utf8_left_ > 0) --utf8_left_;
    } else {
      utf8_left_ = c < 0xe0 ? 1 : c < 0xf0 ? 2 : c < 0xf8 ? 3 : c < 0xfc ? 4 : c < 0xfe ? 5 : -1;
    }
  }

  void escape_byte(std::uint8_t c) {
    if (c >= 0x20 && c < 0x30) {
      if (intermediates_++ == 0) first_intermediate_ = c;
      return;
    }
    if (c >= 0x80) return;
    if (intermediates_ == 0 && c == '[') {
      where_ = Where::control;
      leader_ = 0;
      control_intermediates_ = 0;
      value_ = 0;
      params_ = 0;
      has_six_ = false;
      has_twenty_ = false;
      return;
    }
    if (intermediates_ == 0 && (c == ']' || c == 'P')) {
      where_ = Where::string;
      return;
    }
    where_ = Where::text;
    if (intermediates_ == 0) {
      // Index, next line, reverse index, keypad modes, a tab stop, single
      // shifts and saving the cursor leave the settings as they are.
      static constexpr std::string_view kKeeping = "DEMH=>NO7no";
      if (kKeeping.find(static_cast<char>(c)) == std::string_view::npos) settings_changed_ = true;
      if (c == 'n') shifted_ = 2;  // LS2
      if (c == 'o') shifted_ = 3;  // LS3
      if (c == 'c') {              // a full reset: every set ASCII, G0 in use
        shifted_ = 0;
        std::fill(std::begin(ascii_), std::end(ascii_), true);
      }
      return;
    }
    // A designation: only "ESC ( B" and its kin for G1..G3 make a set ASCII;
    // anything else that may designate counts as another set.
    static constexpr std::string_view kDesignators = "()*+-./";
    const std::size_t set = kDesignators.find(static_cast<char>(first_intermediate_));
    if (set == std::string_view::npos) {
      settings_changed_ = true;  // line widths, alignment, and the rest
      return;
    }
    ascii_[set < 4 ? set : set - 3] = set < 4 && intermediates_ == 1 && c == 'B';
  }

  void control_byte(std::uint8_t c) {
    if (c >= 0x3c && c <= 0x3f && params_ == 0 && value_ == 0 && leader_ == 0 && control_intermediates_ == 0) {
      leader_ = c;
      return;
    }
    if (c >= '0' && c <= '9' && control_intermediates_ == 0) {
      value_ = std::min(value_ * 10 + (c - '0'), 100000);
      return;
    }
    if ((c == ';' || c == ':') && control_intermediates_ == 0) {
      end_parameter();
      return;
    }
    if (c >= 0x20 && c < 0x30) {
      ++control_intermediates_;
      return;
    }
    if (c >= 0x40 && c <= 0x7e) {
      end_parameter();
      // Origin mode, once set, may come back with a restored cursor: it
      // counts as on from then on.
      if (leader_ == '?' && control_intermediates_ == 0 && has_six_ && c == 'h') origin_ = true;
      if (leader_ == 0 && control_intermediates_ == 0 && has_twenty_ && c == 'h') newline_mode_ = true;
      // Moving the cursor, editing and erasing, pens, tab stops and reports
      // leave the settings as they are.
      static constexpr std::string_view kKeeping = "@ABCDEFGHIJKLMPSTXZ`abdefgimn";
      if ((leader_ != 0 && leader_ != '?') || control_intermediates_ != 0 ||
          kKeeping.find(static_cast<char>(c)) == std::string_view::npos) {
        settings_changed_ = true;
      }
    }
    where_ = Where::text;  // the final byte, or one that breaks the sequence
  }

  void end_parameter() {
    if (value_ == 6) has_six_ = true;
    if (value_ == 20) has_twenty_ = true;
    value_ = 0;
    ++params_;
  }

  Where where_ = Where::text;
  std::uint8_t intermediates_ = 0;
  std::uint8_t first_intermediate_ = 0;
  std::uint8_t leader_ = 0;
  std::uint8_t control_intermediates_ = 0;
  int value_ = 0;
  int params_ = 0;
  bool has_six_ = false;
  bool has_twenty_ = false;
  bool origin_ = false;
  bool newline_mode_ = false;
  bool settings_changed_ = true;
  int shifted_ = 0;  // which of G0..G3 prints ASCII bytes
  bool ascii_[4] = {true, true, true, true};
  int utf8_left_ = 0;
};

// How many NUL bytes from `from` on, up to `end`.
std::size_t nul_run(const std::uint8_t* from, const std::uint8_t* end) {
  const std::uint8_t* at = from;
  while (end - at >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    if (word != 0) break;
    at += 8;
  }
  while (at < end && *at == 0) ++at;
  return static_cast<std::size_t>(at - from);
}

// Runs of NUL bytes this long or longer are dropped before the emulator,
// which drops them too, wherever they come.
constexpr std::size_t kDroppedNuls = 8;

// Runs of printable ASCII shorter than this go to the emulator as they are.
constexpr std::size_t kTextRun = 6;

}  // namespace

// The emulator's parser and state (modes, pen, cursor) with a screen of our
// own under them: its callbacks land on the cell grids, and rows scrolled
// off the top of the primary screen go to the scrollback as they leave.
struct ScreenModel::Impl {
  VTerm* term = nullptr;
  VTermState* state = nullptr;
  ScreenGrid primary;
  ScreenGrid alternate;
  ScreenGrid* active = &primary;
  CellLook pen;        // the state's pen as cells take it
  int state_rows = 0;  // the state's height, ahead of the grids' while resizing
  bool reverse_screen = false;
  bool cursor_visible = true;
  ScrollbackRing ring;
  RowCompactor compactor;
  ModeTracker tracker;
  bool probing = false;
  std::string answers;
  VTermStateCallbacks callbacks{};

  // The grids start in an all-zero look, as the emulator's screen layer
  // allocates them, until the reset erases them.
  Impl(int rows, int cols, std::size_t scrollback)
      : primary(rows, cols, CellLook{}), alternate(rows, cols, CellLook{}), state_rows(rows), ring(scrollback) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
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

  void push_row(int row) { compactor.push(*active, row, reverse_screen, ring); }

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
    if (!on_alternate() && dest.top == 0 && dest.left == 0 && dest.right == grid.cols()) {
      for (int row = 0; row < src.top; ++row) push_row(row);
    }
    if (rightward == 0 && rect.left == 0 && rect.right == grid.cols()) {
      grid.rotate(rect.top, rect.bottom, downward);
    } else {
      grid.move(dest, src);
    }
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
    state_rows = rows;
    if (!on_alternate() && rows < old_rows) {
      VTermPos cursor{};
      vterm_state_get_cursorpos(state, &cursor);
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
    primary.resize(rows, cols, pen);
    alternate.resize(rows, cols, pen);
    if (on_alternate() || rows <= old_rows) return;
    const CellLook plain = plain_look();
    for (int added = old_rows; added < rows && ring.size() > 0; ++added) {
      scroll(CellRect{0, rows, 0, cols}, -1, 0);
      restore_row(primary, 0, ring.view(ring.size() - 1), plain, reverse_screen);
      CompactRow dropped;
      ring.pop_newest(dropped);
      ++delta.row;
    }
  }

  // The mode tracker reads the output in the model's own pass: it is given
  // each piece but what the text path takes while the tracker stands
  // outside any sequence, where text, line ends and whole pen sequences
  // change nothing for it.
  core::ByteView output;    // the piece being fed
  std::size_t tracked = 0;  // how far the tracker has read it

  void track_to(std::size_t at) {
    if (at <= tracked) return;
    tracker.feed(output.subspan(tracked, at - tracked));
    tracked = at;
  }

  // [from, to) holds nothing the tracker acts on from outside a sequence.
  void skip_tracking(std::size_t from, std::size_t to) {
    track_to(from);
    if (tracker.idle()) tracked = std::max(tracked, to);
  }

  // Output of our own, straight to the emulator.
  void write(std::string_view bytes) { vterm_input_write(term, bytes.data(), bytes.size()); }
  void write(core::ByteView bytes) {
    vterm_input_write(term, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // The program's output, to the emulator in pieces. libvterm 0.1.4 decodes
  // a run of text into an array on the stack as long as the rest of what it
  // is given, so the pieces are bounded; and it turns a character cut short
  // at the end of a write into U+FFFD unless the write holds that character
  // alone, so pieces end between characters and a character the output cuts
  // short goes on its own.
  void write_pieces(core::ByteView bytes) {
    watch.bytes(bytes);
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t end = std::min(at + kFeedPiece, bytes.size());
      const std::size_t cut = cut_character(bytes, end);
      if (cut > at) end = cut;
      write(bytes.subspan(at, end - at));
      at = end;
    }
  }

  // Everything but runs of printable ASCII goes to the emulator as it is;
  // those runs take the text path. The emulator picks how to decode text
  // by its first byte, so the output is split only where it would pick the
  // same either way.
  void write_output(core::ByteView bytes) {
    std::size_t pending = 0;  // start of what the emulator has not been given
    std::size_t at = 0;
    last_char_at = kNowhere;
    while (at < bytes.size()) {
      if (direct.on) {
        at = direct_text(bytes, at);
        if (at == bytes.size()) return;
        at = leave_direct(at);
        pending = at;
      }
      if (!printable_ascii(bytes[at])) {
        // Not inside a character of UTF-8, where the emulator's decoder
        // may see them.
        const bool after_utf8 =
            at > 0 ? bytes[at - 1] >= 0x80 : !unfinished.empty() && static_cast<std::uint8_t>(unfinished[0]) >= 0x80;
        if (bytes[at] == 0 && !after_utf8) {
          const std::size_t end = at + nul_run(bytes.data() + at, bytes.data() + bytes.size());
          if (end - at >= kDroppedNuls) {
            write_pieces(bytes.subspan(pending, at - pending));
            pending = end;
          }
          at = end;
          continue;
        }
        ++at;
        continue;
      }
      const std::size_t end = at + printable_run(bytes.data() + at, bytes.data() + bytes.size());
      // Text the emulator reads on from a character of UTF-8 decodes as
      // UTF-8 to its end, in whatever character set: such a run stays
      // with what comes before it.
      const bool after_utf8 = at > 0 && bytes[at - 1] >= 0x80;
      if (end - at >= kTextRun && !after_utf8 && text_path) {
        skip_tracking(at, end);
        write_pieces(bytes.subspan(pending, at - pending));
        pending = at + write_text(bytes.subspan(at, end - at));
        if (direct.on) {
          at = pending;
          continue;
        }
      }
      at = end;
    }
    write_pieces(bytes.subspan(pending));
  }

  // Text written straight into the cells, with the carriage returns and
  // line feeds around it, while the emulator stands where plain ASCII
  // prints as itself: automatic wrapping on, no insert or new-line mode, no
  // origin mode or side margins, no line of double width. The emulator's
  // cursor is left behind meanwhile and brought up to ours before it reads
  // anything else (and at the end of every piece of output); pens go to it
  // as they come, since they move nothing.
  struct Direct {
    bool on = false;
    int row = 0;
    int col = 0;
    bool wrap_pending = false;  // the next character goes to the next line first
    std::uint8_t flags = 0;     // of the cells written, as the emulator's pen protects them
    bool behind = false;        // the emulator's cursor is not ours
    bool printed = false;       // a character was written since the emulator caught up
    int last_row = 0;           // and where the last one went, which the emulator
    int last_col = 0;           // remembers for combining marks that follow it
    std::uint8_t last_char = 0;
  };
  Direct direct;
  // What the emulator was asked about its settings: known until a sequence
  // that may change them goes by.
  bool settings_known = false;
  bool settings_fit = false;  // text may be written straight in
  int region_top = 0;         // the scrolling region's rows [top, bottom)
  int region_bottom = 0;
  // Where in the output being written the last character written straight
  // in stands.
  static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
  std::size_t last_char_at = kNowhere;
  std::vector<Cell> kept_cells;
  std::vector<CellMarks> kept_marks;

  void learn_settings() {
    settings_known = true;
    const std::string answer = ask("\x1b[?7$p\x1b[?6$p\x1b[?69$p\x1bP$qr\x1b\\");
    int rows = 0;
    int cols = 0;
    vterm_get_size(term, &rows, &cols);
    const auto [top, bottom] = number_pair(answer, {0, 0});
    settings_fit = answer.find("?7;1$y") != std::string::npos && answer.find("?6;2$y") != std::string::npos &&
                   answer.find("?69;2$y") != std::string::npos && top >= 1 && top < bottom && bottom <= rows &&
                   rows == active->rows() && cols == active->cols();
    region_top = top - 1;
    region_bottom = bottom;
    for (int row = 0; settings_fit && row < rows; ++row) {
      const VTermLineInfo* line = vterm_state_get_lineinfo(state, row);
      if (line->doublewidth || line->doubleheight) settings_fit = false;
    }
  }

  // After a character the emulator printed itself one column before
  // `cursor`: whether the text that follows may be written straight in.
  bool enter_direct(VTermPos cursor) {
    if (watch.take_settings_changed() || !settings_known) learn_settings();
    if (!settings_fit || watch.newline_mode()) return false;
    direct = Direct{};
    direct.on = true;
    direct.row = cursor.row;
    direct.col = cursor.col;
    direct.flags = glyph_flags;
    return true;
  }

  // A line feed: down a row, or the scrolling region up one at its bottom.
  void direct_line_feed() {
    if (direct.row == region_bottom - 1) {
      scroll(CellRect{region_top, region_bottom, 0, active->cols()}, 1, 0);
    } else if (direct.row < active->rows() - 1) {
      ++direct.row;
    }
  }

  void direct_print(const std::uint8_t* text, std::size_t length) {
    ScreenGrid& grid = *active;
    const int cols = grid.cols();
    while (length > 0) {
      if (direct.wrap_pending) {
        direct_line_feed();
        direct.col = 0;
        direct.wrap_pending = false;
      }
      const std::size_t count = std::min(length, static_cast<std::size_t>(cols - direct.col));
      const int end = direct.col + static_cast<int>(count);
      Cell* cells =
          (direct.flags == 0 ? grid.text_row(direct.row, pen, direct.col, end) : grid.row(direct.row)) + direct.col;
      Cell like{};
      like.look = pen;
      like.flags = direct.flags;
      fill_cells(cells, text, count, like);
      text += count;
      length -= count;
      direct.col += static_cast<int>(count);
      direct.last_row = direct.row;
      direct.last_col = direct.col - 1;
      if (direct.col == cols) {
        direct.col = cols - 1;
        direct.wrap_pending = true;
      }
    }
    direct.last_char = text[-1];
    direct.printed = true;
    direct.behind = true;
  }

  // The end of a pen sequence (ESC "[" numbers "m") at `at`, or 0.
  static std::size_t pen_sequence_end(core::ByteView bytes, std::size_t at) {
    constexpr std::size_t kLongest = 64;
    if (at + 2 >= bytes.size() || bytes[at + 1] != '[') return 0;
    std::size_t end = at + 2;
    while (end < bytes.size() && end - at < kLongest &&
           ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';' || bytes[end] == ':')) {
      ++end;
    }
    return end < bytes.size() && bytes[end] == 'm' ? end + 1 : 0;
  }

  // Takes what it can from `at` on; returns where it stopped. All it takes
  // is text, line ends, dropped controls and whole pen sequences.
  std::size_t direct_text(core::ByteView bytes, std::size_t at) {
    const std::size_t start = at;
    at = direct_run(bytes, at);
    skip_tracking(start, at);
    return at;
  }

  std::size_t direct_run(core::ByteView bytes, std::size_t at) {
    while (at < bytes.size()) {
      const std::uint8_t c = bytes[at];
      if (printable_ascii(c)) {
        const std::size_t end = at + printable_run(bytes.data() + at, bytes.data() + bytes.size());
        direct_print(bytes.data() + at, end - at);
        last_char_at = end - 1;
        at = end;
        continue;
      }
      if (c == '\r' || c == '\n') {
        // A wrap stays pending where the cursor does not move (a line feed
        // that scrolls, a return in the first column).
        const int row = direct.row;
        const int col = direct.col;
        if (c == '\r') {
          direct.col = 0;
        } else {
          direct_line_feed();
        }
        if (direct.row != row || direct.col != col) {
          direct.wrap_pending = false;
          direct.behind = true;
        }
      } else if (c == 0x1b) {
        const std::size_t end = pen_sequence_end(bytes, at);
        if (end == 0) return at;
        take_pen(bytes.subspan(at, end - at));
        at = end;
        continue;
      } else if (c == 0x00) {  // the emulator drops those
        at += nul_run(bytes.data() + at, bytes.data() + bytes.size());
        continue;
      } else if (c != 0x7f) {
        return at;
      }
      ++at;
    }
    return at;
  }

  // Pens met while text is written straight in. Parsing each one costs
  // the emulator far more than the text around it, and only the pen the
  // last one leaves matters to it; so from a pen sequence that begins with
  // a reset on, which makes the pen independent of everything before it,
  // the sequences are kept here instead and the emulator is given them
  // before it reads anything else. The pen they leave is looked up by
  // their bytes, each such tail parsed by the emulator once.
  static constexpr std::size_t kPenTailCap = 96;  // a multiple of 8: read a word at a time
  char pen_tail[kPenTailCap] = {};
  std::size_t pen_tail_size = 0;
  bool pen_tail_given = false;  // the emulator has read the tail already
  struct KnownTail {
    std::uint8_t size = 0;  // 0: unused
    char bytes[kPenTailCap] = {};
    CellLook pen;
  };
  static constexpr std::size_t kKnownTails = 64;  // in pairs: a tail may sit in either of two
  std::vector<KnownTail> known_tails = std::vector<KnownTail>(kKnownTails);
  std::size_t known_turn = 0;

  std::string_view tail() const { return std::string_view(pen_tail, pen_tail_size); }

  // Eight bytes of a tail from `at` on. Past its size a tail's bytes are
  // kept 0, kept tails' too, so that words compare and hash whole.
  static std::uint64_t tail_word(const char* bytes, std::size_t at) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + at, sizeof word);
    return word;
  }

  bool is_tail(const KnownTail& known) const {
    if (known.size != pen_tail_size) return false;
    for (std::size_t at = 0; at < pen_tail_size; at += 8) {
      if (tail_word(known.bytes, at) != tail_word(pen_tail, at)) return false;
    }
    return true;
  }

  // The pair of places the tail may be kept in.
  std::size_t known_pair() const {
    std::uint64_t hash = pen_tail_size;
    for (std::size_t at = 0; at < pen_tail_size; at += 8) {
      hash = (hash ^ tail_word(pen_tail, at)) * 0x9E3779B97F4A7C15u;
      hash ^= hash >> 29;
    }
    return static_cast<std::size_t>(hash % (kKnownTails / 2)) * 2;
  }

  void clear_tail() {
    std::memset(pen_tail, 0, pen_tail_size);
    pen_tail_size = 0;
  }

  // Whether a pen sequence (ESC "[" parameters "m") begins with a reset: no
  // first parameter, or one of zeros, before the first ';' or the 'm'.
  static bool begins_with_reset(core::ByteView sequence) {
    std::size_t at = 2;
    while (at < sequence.size() && sequence[at] == '0') ++at;
    return at < sequence.size() && (sequence[at] == ';' || sequence[at] == 'm');
  }

  void take_pen(core::ByteView sequence) {
    if (begins_with_reset(sequence) && sequence.size() <= kPenTailCap) {
      clear_tail();
      std::memcpy(pen_tail, sequence.data(), sequence.size());
      pen_tail_size = sequence.size();
      pen_tail_given = false;
    } else if (pen_tail_size != 0 && pen_tail_size + sequence.size() <= kPenTailCap) {
      std::memcpy(pen_tail + pen_tail_size, sequence.data(), sequence.size());
      pen_tail_size += sequence.size();
    } else {
      give_pen_tail();
      write(sequence);
      return;
    }
    const std::size_t pair = known_pair();
    for (std::size_t way = 0; way < 2; ++way) {
      if (!is_tail(known_tails[pair + way])) continue;
      pen = known_tails[pair + way].pen;
      // The emulator is behind from here, unless it read the tail up to
      // this sequence, when this one alone brings it level.
      if (pen_tail_given) write(sequence);
      return;
    }
    if (pen_tail_given) {
      write(sequence);
    } else {
      write(tail());
      pen_tail_given = true;
    }
    KnownTail& slot = known_tails[pair + (known_turn++ & 1)];
    slot.size = static_cast<std::uint8_t>(pen_tail_size);
    std::memcpy(slot.bytes, pen_tail, sizeof slot.bytes);
    slot.pen = pen;
  }

  // The emulator's pen brought up to the one the kept sequences leave.
  void give_pen_tail() {
    if (pen_tail_size != 0 && !pen_tail_given) write(tail());
    clear_tail();
    pen_tail_given = false;
  }

  // The emulator takes over at `at`; returns where it reads on from. When
  // the last character written straight in is right before, the emulator
  // prints it again itself, in the same write as what follows, so that a
  // combining mark there joins it as it would have.
  std::size_t leave_direct(std::size_t at) {
    give_pen_tail();
    if (direct.printed && last_char_at != kNowhere && last_char_at + 1 == at) {
      std::string move;
      append_csi(move, {direct.last_row + 1, direct.last_col + 1}, 'H');
      write(move);
      direct = Direct{};
      return at - 1;
    }
    catch_up();
    direct.on = false;
    return at;
  }

  // Brings the emulator's cursor up to ours. The last character written
  // straight in is printed again where it went (its cell then put back as
  // it was), so that the emulator remembers it as it would have.
  void catch_up() {
    give_pen_tail();
    if (!direct.behind) return;
    std::string out;
    if (direct.printed) {
      copy_row(direct.last_row, kept_cells, kept_marks);
      append_csi(out, {direct.last_row + 1, direct.last_col + 1}, 'H');
      out.push_back(static_cast<char>(direct.last_char));
      const bool still_there = direct.wrap_pending && direct.row == direct.last_row && direct.col == direct.last_col;
      if (!still_there) append_csi(out, {direct.row + 1, direct.col + 1}, 'H');
      write(out);
      put_row(direct.last_row, kept_cells, kept_marks);
    } else {
      append_csi(out, {direct.row + 1, direct.col + 1}, 'H');
      write(out);
    }
    direct.behind = false;
    direct.printed = false;
  }

  // Glyphs and other callbacks seen, and the last glyph put: what tells
  // that one byte given to the emulator printed as itself and nothing else.
  std::uint64_t glyphs_put = 0;
  std::uint64_t other_calls = 0;
  VTermPos glyph_at{};
  std::uint32_t glyph_char = 0;
  bool glyph_single = false;  // one character, one column
  std::uint8_t glyph_flags = 0;
  OutputWatch watch;
  bool text_path = true;

  // A run of printable ASCII. Each byte goes to the emulator alone until
  // one prints as itself, one column on from where the last glyph went, on
  // a line of full width, with no scroll, erase or mode change on the way:
  // the emulator is then reading text and the next bytes print one column
  // after another. Those up to the end of the row (but the run's last
  // byte, which the emulator prints itself so that a combining mark or
  // wrap that follows finds it) go straight into the cells in the pen the
  // emulator gave the first, and the emulator's cursor moves past them.
  // Returns how much of the run was written: the rest (at least its last
  // byte) goes with what follows, so that a combining mark written next
  // reaches the emulator in the same write as the character it marks.
  std::size_t write_text(core::ByteView run) {
    std::size_t at = 0;
    while (run.size() - at >= 3) {
      const std::uint8_t first = run[at];
      const std::uint64_t glyphs_before = glyphs_put;
      const std::uint64_t calls_before = other_calls;
      watch.byte(first);
      write(run.subspan(at, 1));
      ++at;
      // A string's bytes print nothing; text in another character set
      // (or after a character cut short) takes the emulator's own way.
      if (watch.in_string() || (watch.at_text() && !watch.plain())) return at;
      if (glyphs_put != glyphs_before + 1 || other_calls != calls_before || !glyph_single || glyph_char != first ||
          !watch.at_text() || !watch.plain()) {
        continue;
      }
      VTermPos cursor{};
      vterm_state_get_cursorpos(state, &cursor);
      if (cursor.row != glyph_at.row || cursor.col != glyph_at.col + 1) continue;  // a wrap is pending
      if (cursor.row >= active->rows() || vterm_state_get_lineinfo(state, cursor.row)->doublewidth) continue;
      if (enter_direct(cursor)) return at;
      const std::size_t room = static_cast<std::size_t>(std::max(active->cols() - 1 - cursor.col, 0));
      const std::size_t count = std::min(run.size() - at - 1, room);
      if (count == 0) continue;
      char move[24] = "\x1b[";
      char* const move_end = std::to_chars(move + 2, move + sizeof move - 1, count).ptr;
      *move_end = 'C';
      write(std::string_view(move, static_cast<std::size_t>(move_end + 1 - move)));
      VTermPos moved{};
      vterm_state_get_cursorpos(state, &moved);
      if (moved.row != cursor.row || moved.col != cursor.col + static_cast<int>(count)) {
        // Held inside margins after all: back, and the emulator's own way
        // from now on.
        for (int col = moved.col; moved.row == cursor.row && col > cursor.col; --col) write(std::string_view("\b"));
        text_path = false;
        return at;
      }
      Cell* cells =
          (glyph_flags == 0 ? active->text_row(cursor.row, pen, cursor.col, cursor.col + static_cast<int>(count))
                            : active->row(cursor.row)) +
          cursor.col;
      for (std::size_t i = 0; i < count; ++i) {
        cells[i].first = run[at + i];
        cells[i].look = pen;
        cells[i].flags = glyph_flags;
      }
      at += count;
    }
    return at;
  }

  // What the emulator answers to `question`.
  std::string ask(std::string_view question) {
    probing = true;
    answers.clear();
    write(question);
    probing = false;
    return std::move(answers);
  }

  // The emulator keeps the saved cursor and the scroll margins as they were
  // when the screen gets smaller and uses them as they are: a restore (ESC 8)
  // puts the cursor past the new edge, where the next line-width change,
  // erase above or tab stop writes outside its line and tab-stop tables, and
  // a top margin past the new bottom makes the next scroll move memory
  // outside them. So after a shrink, before the emulator reads on, the saved
  // cursor is clamped into the screen and margins that no longer fit are
  // dropped, all through the emulator's own sequences; the cursor, its pen,
  // visibility and shape, a pending wrap and origin mode are then put back
  // as they were, and what the emulator held unfinished is written again.
  bool check_pending = false;
  int high_rows = 0;  // the largest size since the last check
  int high_cols = 0;

  // What the emulator holds unfinished after a piece: an escape sequence or
  // string begun (its own bytes, not the controls acted on inside it), or a
  // character cut short. Sequences of ours cut the first short, so it is
  // written again after them; a string longer than the cap is dropped (the
  // screen keeps nothing of strings).
  std::string unfinished;
  bool unfinished_dropped = false;
  static constexpr std::size_t kUnfinishedCap = 4096;

  void note_end(core::ByteView bytes) {
    if (!tracker.idle()) {
      const void* escape = memrchr(bytes.data(), 0x1b, bytes.size());
      std::size_t from = 0;
      if (escape != nullptr) {
        from = static_cast<std::size_t>(static_cast<const std::uint8_t*>(escape) - bytes.data());
        unfinished.clear();
        unfinished_dropped = false;
      }
      if (unfinished_dropped) return;
      for (std::size_t i = from; i < bytes.size(); ++i) {
        if (bytes[i] >= 0x20 || bytes[i] == 0x1b) unfinished.push_back(static_cast<char>(bytes[i]));
      }
      if (unfinished.size() > kUnfinishedCap) {
        unfinished.clear();
        unfinished_dropped = true;
      }
      return;
    }
    unfinished_dropped = false;
    // A character cut short, written on its own (see write_output) and
    // continued in the next piece.
    const std::size_t cut = cut_character(bytes, bytes.size());
    if (cut < bytes.size()) {
      unfinished.assign(reinterpret_cast<const char*>(bytes.data()) + cut, bytes.size() - cut);
    } else if (!unfinished.empty() && static_cast<std::uint8_t>(unfinished[0]) >= 0xC0 && bytes.size() < 4 &&
               std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return (byte & 0xC0) == 0x80; })) {
      // More of it, still not whole.
      unfinished.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      const std::string_view kept = unfinished;
      if (cut_character(core::as_bytes(kept), kept.size()) == kept.size()) unfinished.clear();
    } else {
      unfinished.clear();
    }
  }

  void resized(int rows, int cols, int old_rows, int old_cols) {
    if (rows < old_rows || cols < old_cols) check_pending = true;
    high_rows = std::max({high_rows, old_rows, rows});
    high_cols = std::max({high_cols, old_cols, cols});
  }

  void keep_inside() {
    check_pending = false;
    // A character cut short stays with the emulator through sequences, but
    // not through other text: a pending wrap is not made again then.
    const bool character_cut = !unfinished.empty() && static_cast<std::uint8_t>(unfinished[0]) >= 0x80;
    check(!character_cut);
    if (!character_cut) write(unfinished);
  }

  void check(bool may_write_text) {
    int rows = 0;
    int cols = 0;
    vterm_get_size(term, &rows, &cols);
    const bool smaller = rows < high_rows || cols < high_cols;
    const bool narrower = cols < high_cols;
    high_rows = rows;
    high_cols = cols;
    // Status reports change nothing, not even a cursor past the half of a
    // double-width line, which other sequences pull back.
    auto [top, bottom] = number_pair(ask("\x1bP$qr\x1b\\"), {1, rows});
    auto [left, right] = number_pair(ask("\x1bP$qs\x1b\\"), {1, cols});
    if (!smaller && top <= bottom && left <= right) return;

    VTermPos cursor{};
    vterm_state_get_cursorpos(state, &cursor);
    const bool wrap_pending = pending_wrap(rows, cols);
    const bool origin = ask("\x1b[?6$p").find("?6;1$y") != std::string::npos;
    const bool side_margins = ask("\x1b[?69$p").find("?69;1$y") != std::string::npos;
    const int shape = number_after(ask("\x1bP$q q\x1b\\"), "1$r", 0);
    const Pen current = pen_of_state(state);
    const bool visible = cursor_visible;

    std::string out;
    if (smaller) {
      // Restored with origin mode off, the saved cursor is where it was
      // saved, in whole-screen coordinates.
      write(origin ? "\x1b[?6l\x1b"
                     "8"
                   : "\x1b"
                     "8");
      VTermPos saved{};
      vterm_state_get_cursorpos(state, &saved);
      append_csi(out, {std::min(saved.row, rows - 1) + 1, std::min(saved.col, cols - 1) + 1}, 'H');
      out +=
          "\x1b"
          "7";
    }
    if (top > bottom) {
      out += "\x1b[r";
      top = 1;
    }
    // Side margins not in use read back as the whole width; they may still
    // lie past the new edge, and go too.
    if (left > right || narrower) {
      out += "\x1b[s";
      left = 1;
    }
    if (origin && smaller) out += "\x1b[?6h";
    append_sgr(out, current);
    out += visible ? "\x1b[?25h" : "\x1b[?25l";
    if (shape > 0) {
      out += "\x1b[";
      append_number(out, shape);
      out += " q";
    }
    write(out);
    put_cursor(cursor, origin ? top - 1 : 0, origin && side_margins ? left - 1 : 0, wrap_pending && may_write_text,
               cols);
  }

  // Whether the next character goes to the start of the next line. The
  // emulator moves such a cursor one column right when the screen gets
  // wider, so a column more and back tells without changing anything else.
  bool pending_wrap(int rows, int cols) {
    VTermPos before{};
    vterm_state_get_cursorpos(state, &before);
    vterm_set_size(term, rows, cols + 1);
    VTermPos after{};
    vterm_state_get_cursorpos(state, &after);
    vterm_set_size(term, rows, cols);
    return after.col != before.col;
  }

  // Moves the cursor to `at` (origin mode measuring from `top` and `left`)
  // and makes a wrap pending there again when `wrap`, by writing anew the
  // character that ends at the edge of the line there and then putting its
  // cells back. A cursor past the half of a double-width line is reached on
  // the line made single width for the while.
  void put_cursor(VTermPos at, int top, int left, bool wrap, int cols) {
    const VTermLineInfo line = *vterm_state_get_lineinfo(state, at.row);
    const bool past_half = line.doublewidth && at.col >= cols / 2;
    const int columns = (line.doublewidth && !past_half ? cols / 2 : cols) - at.col;
    const bool rewrite = wrap && columns >= 1 && columns <= 2;
    std::vector<Cell> cells;
    std::vector<CellMarks> marks;
    if (past_half || rewrite) copy_row(at.row, cells, marks);
    const int row = std::max(at.row - top, 0) + 1;
    std::string out;
    if (past_half) {
      append_csi(out, {row, 1}, 'H');
      out += "\x1b#5";
    }
    append_csi(out, {row, std::max(at.col - left, 0) + 1}, 'H');
    if (rewrite) append_glyph(out, at.row, at.col, columns);
    if (past_half) out += line.doubleheight == 1 ? "\x1b#3" : line.doubleheight == 2 ? "\x1b#4" : "\x1b#6";
    write(out);
    if (past_half || rewrite) put_row(at.row, cells, marks);
  }

  // The characters of the cell, when they are `columns` wide, so that marks
  // written next join the same characters; otherwise a stand-in as wide.
  void append_glyph(std::string& out, int row, int col, int columns) {
    const ScreenGrid& grid = *active;
    const Cell* cell = grid.cell(row, col);
    const Cell* next = grid.cell(row, col + 1);
    const bool wide = next != nullptr && next->first == kContinuationChar;
    if (cell == nullptr || cell->first == 0 || cell->first == kContinuationChar || wide != (columns == 2)) {
      out += columns == 2 ? "\xe4\xb8\xad" : "x";
      return;
    }
    core::append_utf8(out, static_cast<char32_t>(cell->first));
    const CellMarks* marks = (cell->flags & kCellCombined) != 0 ? active->row_marks(row) : nullptr;
    for (int i = 0; marks != nullptr && i < kCellChars - 1 && marks[col].chars[i] != 0; ++i) {
      core::append_utf8(out, static_cast<char32_t>(marks[col].chars[i]));
    }
  }

  void copy_row(int row, std::vector<Cell>& cells, std::vector<CellMarks>& marks) const {
    const Cell* first = std::as_const(*active).row(row);
    cells.assign(first, first + active->cols());
    marks.clear();
    if (const CellMarks* kept = active->row_marks(row)) marks.assign(kept, kept + active->cols());
  }

  void put_row(int row, const std::vector<Cell>& cells, const std::vector<CellMarks>& marks) {
    std::copy(cells.begin(), cells.end(), active->row(row));
    for (std::size_t col = 0; col < marks.size(); ++col) {
      if ((cells[col].flags & kCellCombined) == 0) continue;
      int count = 0;
      while (count < kCellChars - 1 && marks[col].chars[count] != 0) ++count;
      if (count > 0) active->set_marks(row, static_cast<int>(col), marks[col].chars, count);
    }
    active->recheck_plain(row);
  }

  static Impl& self(void* user) { return *static_cast<Impl*>(user); }

  static int on_glyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    Impl& impl = self(user);
    ++impl.glyphs_put;
    impl.glyph_at = pos;
    impl.glyph_char = info->chars[0];
    impl.glyph_single = info->width == 1 && info->chars[0] != 0 && info->chars[1] == 0;
    impl.glyph_flags = info->protected_cell != 0 ? kCellGuarded : 0;
    ScreenGrid& grid = *impl.active;
    if (pos.row < 0 || pos.row >= grid.rows() || pos.col < 0 || pos.col >= grid.cols()) return 0;
    // A printable ASCII character in one column keeps a plain row plain.
    const bool text =
        info->width == 1 && info->chars[0] - 0x20u < 0x5Fu && info->chars[1] == 0 && info->protected_cell == 0;
    Cell* cell = (text ? grid.text_row(pos.row, impl.pen, pos.col, pos.col + 1) : grid.row(pos.row)) + pos.col;
    cell->first = info->chars[0];
    if (cell->first != 0) cell->look = impl.pen;
    cell->flags = info->protected_cell != 0 ? kCellGuarded : 0;
    if (cell->first != 0 && info->chars[1] != 0) {
      int count = 1;
      while (count < kCellChars && info->chars[count] != 0) ++count;
      grid.set_marks(pos.row, pos.col, info->chars + 1, count - 1);
    }
    for (int col = 1; col < info->width; ++col) {
      if (Cell* next = grid.cell(pos.row, pos.col + col)) next->first = kContinuationChar;
    }
    return 1;
  }

  static int on_scroll(VTermRect rect, int downward, int rightward, void* user) {
    ++self(user).other_calls;
    self(user).scroll(CellRect{rect.start_row, rect.end_row, rect.start_col, rect.end_col}, downward, rightward);
    return 1;
  }

  static int on_erase(VTermRect rect, int selective, void* user) {
    ++self(user).other_calls;
    self(user).erase(CellRect{rect.start_row, rect.end_row, rect.start_col, rect.end_col}, selective != 0);
    return 1;
  }

  static int on_pen(VTermAttr attr, VTermValue* value, void* user) {
    CellLook& pen = self(user).pen;
    switch (attr) {
      case VTERM_ATTR_BOLD:
        set_attr(pen, kAttrBold, value->boolean != 0);
        break;
      case VTERM_ATTR_ITALIC:
        set_attr(pen, kAttrItalic, value->boolean != 0);
        break;
      case VTERM_ATTR_BLINK:
        set_attr(pen, kAttrBlink, value->boolean != 0);
        break;
      case VTERM_ATTR_REVERSE:
        set_attr(pen, kAttrReverse, value->boolean != 0);
        break;
      case VTERM_ATTR_STRIKE:
        set_attr(pen, kAttrStrike, value->boolean != 0);
        break;
      case VTERM_ATTR_UNDERLINE:
        pen.attrs =
            static_cast<std::uint8_t>((pen.attrs & ~(3 << kUnderlineShift)) | ((value->number & 3) << kUnderlineShift));
        break;
      case VTERM_ATTR_FONT:
        pen.font = static_cast<std::uint8_t>(value->number & 0xF);
        break;
      case VTERM_ATTR_FOREGROUND:
        pen.fg = colour_of(value->color);
        break;
      case VTERM_ATTR_BACKGROUND:
        pen.bg = colour_of(value->color);
        break;
      default:
        return 0;
    }
    return 1;
  }

  static int on_property(VTermProp property, VTermValue* value, void* user) {
    ++self(user).other_calls;
    Impl& impl = self(user);
    if (property == VTERM_PROP_CURSORVISIBLE) impl.cursor_visible = value->boolean != 0;
    if (property == VTERM_PROP_ALTSCREEN) impl.active = value->boolean != 0 ? &impl.alternate : &impl.primary;
    if (property == VTERM_PROP_REVERSE) impl.reverse_screen = value->boolean != 0;
    return 1;
  }

  static int on_resize(int rows, int cols, VTermPos* delta, void* user) {
    ++self(user).other_calls;
    self(user).resize(rows, cols, *delta);
    return 1;
  }

  // A line made double-width loses its right half.
  static int on_line_info(int row, const VTermLineInfo* now, const VTermLineInfo* before, void* user) {
    ++self(user).other_calls;
    Impl& impl = self(user);
    const bool changed = now->doublewidth != before->doublewidth || now->doubleheight != before->doubleheight;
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
  vterm_state_reset(impl_->state, 1);
}

ScreenModel::~ScreenModel() = default;
ScreenModel::ScreenModel(ScreenModel&&) noexcept = default;
ScreenModel& ScreenModel::operator=(ScreenModel&&) noexcept = default;

void ScreenModel::feed(core::ByteView bytes) {
  if (bytes.empty()) return;
  if (impl_->check_pending) impl_->keep_inside();
  impl_->output = bytes;
  impl_->tracked = 0;
  impl_->write_output(bytes);
  impl_->catch_up();
  impl_->track_to(bytes.size());
  impl_->note_end(bytes);
}

void ScreenModel::resize(std::uint16_t rows, std::uint16_t cols) {
  const int old_rows = this->rows();
  const int old_cols = this->cols();
  const int new_rows = std::max<int>(rows, 1);
  const int new_cols = std::max<int>(cols, 1);
  impl_->direct.on = false;
  impl_->settings_known = false;
  vterm_set_size(impl_->term, new_rows, new_cols);
  impl_->resized(new_rows, new_cols, old_rows, old_cols);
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

std::size_t ScreenModel::scrollback_rows() const { return impl_->on_alternate() ? 0 : impl_->ring.size(); }

std::string ScreenModel::formatted_scrollback_row(std::size_t index) const {
  std::string out;
  Pen current = pen_of(impl_->plain_look(), false);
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
  const Pen plain = pen_of(impl_->plain_look(), false);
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
  Pen current = pen_of(impl_->plain_look(), false);
  for (int row = 0; row < rows; ++row) {
    const RowView line = impl_->visible_row(row);
    if (line.run_count == 0) continue;
    append_csi(out, {row + 1, 1}, 'H');
    append_row(out, line, cols, current);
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
  for (int row = 0; row < rows(); ++row) {
    impl_->compactor.compact(*impl_->active, row, impl_->reverse_screen);
    out.push_back(impl_->compactor.row());
  }
  return out;
}

CursorState ScreenModel::cursor() const {
  VTermPos position{};
  vterm_state_get_cursorpos(impl_->state, &position);
  return CursorState{position.row, position.col, impl_->cursor_visible};
}

Pen ScreenModel::pen() const { return pen_of_state(impl_->state); }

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
