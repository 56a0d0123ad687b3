#pragma once

// The input modes a terminal program can switch that the screen emulator
// keeps to itself: application keypad, application cursor keys, bracketed
// paste, the mouse reporting mode and its encoding. The tracker reads the
// same output the emulator reads, with a small escape-sequence scanner of
// its own that keeps partial sequences between chunks, so that a snapshot
// can set these modes in the terminal that replays it.
//
// Plain value; one owner at a time (the session's state lock).

#include <cstdint>
#include <string>

#include "libs/core/text/bytes.hpp"

namespace vz::pty_host {

enum class MouseMode : std::uint8_t { None, X10, Click, Drag, Motion };
enum class MouseEncoding : std::uint8_t { Default, Utf8, Sgr, Urxvt };

struct InputModes {
  bool application_keypad = false;
  bool application_cursor = false;
  bool bracketed_paste = false;
  MouseMode mouse = MouseMode::None;
  MouseEncoding mouse_encoding = MouseEncoding::Default;
  bool operator==(const InputModes&) const = default;
};

// The sequences that put a fresh terminal into `modes`; every mode is
// written, set or reset, so the result does not depend on what was before.
std::string input_mode_sequences(const InputModes& modes);

class ModeTracker {
 public:
  void feed(core::ByteView bytes);
  const InputModes& modes() const { return modes_; }
  // True when the last byte fed ended any sequence or string it was part of.
  bool idle() const { return state_ == State::Ground; }

 private:
  enum class State : std::uint8_t { Ground, Escape, EscapeIntermediate, Csi, String, StringEscape };

  void escape_final(std::uint8_t byte);
  void csi_byte(std::uint8_t byte);
  void csi_final(std::uint8_t byte);
  void private_mode(int mode, bool set);

  State state_ = State::Ground;
  // Parameter and intermediate bytes of the CSI sequence being read; a
  // sequence longer than any mode switch, or one that sets no private
  // mode, is skipped.
  std::string csi_;
  bool csi_overflow_ = false;
  InputModes modes_;
};

}  // namespace vz::pty_host
