#pragma once

// The background that new terminals are told about: programs that pick
// their colours from COLORFGBG then suit the window's appearance. Dark until
// the stored preferences say otherwise; the first-screen load and every
// successful save of the shell preferences set it, and terminal launches
// read it. One atomic value, set without a lock; the last writer wins.
// Callable from any thread.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "domain/shell/shell_choices.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::platform {

class TerminalBackground {
 public:
  void set(domain::AppearanceMode appearance) {
    appearance_.store(static_cast<std::uint8_t>(appearance), std::memory_order_relaxed);
  }
  domain::AppearanceMode current() const {
    return static_cast<domain::AppearanceMode>(appearance_.load(std::memory_order_relaxed));
  }
  // "15;0" (light text on dark) or "0;15" (dark text on light).
  std::string_view colorfgbg() const;

 private:
  std::atomic<std::uint8_t> appearance_{static_cast<std::uint8_t>(domain::AppearanceMode::Dark)};
};

// Adds COLORFGBG with the current hint to `launch` unless its own
// environment already sets the variable.
void add_background_hint(pty::TerminalLaunch& launch, const TerminalBackground& background);

}  // namespace vz::platform
