#pragma once

// Picks the prompt marks (OSC 133 A/B/C/D) and working-folder reports
// (OSC 9;9 and OSC 7) out of a terminal's raw output, chunk by chunk. The
// output itself is left alone: callers pass every byte on as before.
//
// With a token, only marks that carry exactly that token count and OSC 7 is
// ignored: the shell integration scripts write the token into every mark,
// so text that merely looks like a mark (a `cat` of a log, say) is not
// taken for one.
//
// A scanner is owned by one caller and used from one place at a time; its
// state carries a sequence split across chunks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libs/core/text/bytes.hpp"

namespace vz::pty {

inline constexpr std::size_t kMaxOscPayloadBytes = 4096;

struct PromptStart {
  bool operator==(const PromptStart&) const = default;
};
struct CommandStart {
  bool operator==(const CommandStart&) const = default;
};
struct CommandFinished {
  std::optional<std::int32_t> exit_code;
  bool operator==(const CommandFinished&) const = default;
};
struct WorkingDirectory {
  std::string folder;
  bool operator==(const WorkingDirectory&) const = default;
};

using OscAssistEvent = std::variant<PromptStart, CommandStart, CommandFinished, WorkingDirectory>;

class OscScanner {
 public:
  explicit OscScanner(std::optional<std::string> token = std::nullopt) : token_(std::move(token)) {}

  // The events whose sequences end in this chunk, in the order their
  // terminators appear. Never fails.
  std::vector<OscAssistEvent> scan(core::ByteView bytes);

 private:
  enum class State : std::uint8_t { Ground, Escape, Payload, PayloadEscape };

  void finish_sequence(std::vector<OscAssistEvent>& events);

  std::optional<std::string> token_;
  State state_ = State::Ground;
  bool overflow_ = false;
  std::string payload_;  // never more than kMaxOscPayloadBytes
};

// Reads one complete payload (the bytes between ESC ] and the terminator)
// and appends at most one event.
void parse_payload(std::string_view payload, const std::optional<std::string>& token,
                   std::vector<OscAssistEvent>& events);

// True when the text holds no control character (below U+0020, or U+007F
// to U+009F).
bool is_clean_path(std::string_view text);

}  // namespace vz::pty
