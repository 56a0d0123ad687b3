#pragma once

// A session's terminal screen as the host keeps it: the emulator's parser
// and state (libvterm: modes, pen, cursor) over cell grids of our own for the
// primary and alternate screens, the scrollback ring rows scroll into, and
// the tracker of the input modes the emulator does not report. Everything the
// terminal prints is fed here; the snapshot renderer reads it back as output
// that redraws it.
//
// One owner at a time (the session's state lock); not thread-safe. The
// destructor frees the emulator.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/core/text/bytes.hpp"
#include "pty_host/screen/mode_tracker.hpp"
#include "pty_host/screen/scrollback_ring.hpp"

namespace vz::pty_host {

struct CursorState {
  int row = 0;
  int col = 0;
  bool visible = true;
  bool operator==(const CursorState&) const = default;
};

class ScreenModel {
 public:
  ScreenModel(std::uint16_t rows, std::uint16_t cols, std::size_t scrollback = kScrollbackRows);
  ~ScreenModel();
  ScreenModel(ScreenModel&&) noexcept;
  ScreenModel& operator=(ScreenModel&&) noexcept;

  // The emulator keeps partial escape and UTF-8 sequences between calls.
  void feed(core::ByteView bytes);
  // Rows scrolled off when the screen gets shorter go to the scrollback;
  // rows come back from it when it gets taller. After a shrink, before the
  // next output is read, a saved cursor past the new edge is clamped into
  // the screen and scroll margins that no longer fit are dropped.
  void resize(std::uint16_t rows, std::uint16_t cols);

  std::uint16_t rows() const;
  std::uint16_t cols() const;
  bool alternate_screen() const;

  // Scrollback rows of the active screen, oldest first; the alternate
  // screen keeps none.
  std::size_t scrollback_rows() const;
  // Row `index` (0 is the oldest) as output that draws it from column 0,
  // clipped to the current width, starting and ending in any pen.
  std::string formatted_scrollback_row(std::size_t index) const;
  // Every scrollback row formatted so, one after the other into `rows`;
  // `ends` gets where each row ends.
  void format_scrollback(std::string& rows, std::vector<std::size_t>& ends) const;
  // Output that clears the screen, redraws the visible rows, puts the
  // cursor back, sets the current pen and the cursor's visibility, then the
  // input modes.
  std::string formatted_state() const;

  const InputModes& modes() const;
  const ScrollbackRing& scrollback() const;

  // Read-back for tests and diagnostics.
  std::vector<CompactRow> visible_rows() const;
  CursorState cursor() const;
  Pen pen() const;
  // What the emulator answers, in its current modes, to an arrow key, a
  // keypad key, a paste and a mouse click; equal answers mean equal modes.
  std::string probe_input_answers();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::pty_host
