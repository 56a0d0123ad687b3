#pragma once

// What the user is typing at a shell prompt, reconstructed from keystrokes
// and the shell's prompt marks, and the suggestion ("ghost") shown after it.
//
// A plain state machine: it is fed typed text and the shell's reports and
// answers events; it performs no input/output and never fails. Its owner
// (SessionAssist) serialises every call.
//
// States: Untracked until the shell's first prompt mark; AtPrompt while a
// line is typed; Running once a line was submitted or a command started, up
// to the next prompt. Escape sequences (arrow keys), Tab, other control keys
// and lines over 2,048 bytes lose track until the next prompt.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/pty_host/osc_scanner.hpp"

namespace vz::terminals {

inline constexpr std::size_t kMaxTypedLineBytes = 2048;
inline constexpr std::size_t kMaxGhostTailBytes = 512;

enum class AssistState : std::uint8_t { AtPrompt, Running, Untracked };

// Where a suggestion came from; the names are what the window sees.
enum class GhostSource : std::uint8_t { Cwd, Project, Global };
std::string_view name(GhostSource source);

struct Ghost {
  std::string prefix;   // the typed line it was looked up for
  std::string tail;     // shown after the prefix; never empty
  std::string command;  // the whole suggested line
  GhostSource source = GhostSource::Global;
  bool operator==(const Ghost&) const = default;
};

struct AssistEvent {
  struct CommandStarted {
    std::string text;
    bool operator==(const CommandStarted&) const = default;
  };
  struct CommandFinished {
    std::optional<std::int32_t> exit_code;
    bool operator==(const CommandFinished&) const = default;
  };
  struct InputChanged {
    bool operator==(const InputChanged&) const = default;
  };
  struct GhostDismissed {
    std::string command;
    bool operator==(const GhostDismissed&) const = default;
  };
  struct GhostCleared {
    bool operator==(const GhostCleared&) const = default;
  };
  std::variant<CommandStarted, CommandFinished, InputChanged, GhostDismissed, GhostCleared> value;
  bool operator==(const AssistEvent&) const = default;
};

class AssistFsm {
 public:
  std::vector<AssistEvent> ingest_user_input(std::string_view text);
  std::vector<AssistEvent> ingest_osc(const pty::OscAssistEvent& report);
  // Installs the ghost when its tail is not empty, a line is being typed and
  // the line starts with its prefix.
  bool set_ghost(Ghost ghost);

  const std::string& buffer() const { return buffer_; }
  const std::optional<Ghost>& ghost() const { return ghost_; }
  AssistState state() const { return state_; }
  std::uint64_t abandoned() const { return abandoned_; }
  // Whether the typed line still runs along the ghost: it starts with the
  // prefix and what follows is a proper beginning of the tail.
  bool runs_along_ghost() const;

 private:
  void drop_ghost(std::vector<AssistEvent>& events);
  void lose_track(std::vector<AssistEvent>& events);
  void type_character(std::string_view character, std::vector<AssistEvent>& events);

  std::string buffer_;
  std::optional<Ghost> ghost_;
  std::optional<std::string> submitted_;
  std::uint64_t abandoned_ = 0;
  AssistState state_ = AssistState::Untracked;
};

// The displayable part of a suggestion's tail: nothing for tails over 512
// bytes or with nothing visible; control characters removed.
std::optional<std::string> sanitize_ghost_tail(std::string_view tail);

}  // namespace vz::terminals
