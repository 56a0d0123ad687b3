#pragma once

// What a provider process reports, in order: its output lines, a stream that
// broke its framing rules, and finally how it ended. One counter numbers all
// events of a process, from 0, without gaps; `Exited` always carries the
// highest number and comes after every line of both streams.
//
// `OutputLineSplitter` is the sans-I/O core of a stream reader: fed the
// bytes of one stream, it gives back whole lines (without their line feed
// and one carriage return before it) or the failure that ends the stream.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libs/core/text/bytes.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::agents {

inline constexpr std::size_t kMaxProviderLineBytes = 16'777'216;

enum class ProviderStream : std::uint8_t { Stdout = 0, Stderr = 1 };

enum class ProviderStreamFailure : std::uint8_t {
  TooLong = 0,     // a line, or the unterminated rest, exceeds 16 MiB
  NotUtf8 = 1,     // a line is not UTF-8
  NotJson = 2,     // a line that must be one JSON value is not
  Unreadable = 3,  // reading the pipe failed
};

struct ProviderOutputEvent {
  struct Output {
    ProviderStream stream;
    std::uint64_t sequence;
    std::string text;
    friend bool operator==(const Output&, const Output&) = default;
  };
  struct StreamFailed {
    ProviderStream stream;
    std::uint64_t sequence;
    ProviderStreamFailure reason;
    friend bool operator==(const StreamFailed&, const StreamFailed&) = default;
  };
  struct Exited {
    pty::TerminalExitStatus status;
    std::uint64_t sequence;
    friend bool operator==(const Exited&, const Exited&) = default;
  };
  std::variant<Output, StreamFailed, Exited> value;

  std::uint64_t sequence() const;
  friend bool operator==(const ProviderOutputEvent&, const ProviderOutputEvent&) = default;
};

// The line as text, or why it is refused: too long, not UTF-8, or (when
// `json_required`) not exactly one JSON value.
std::variant<std::string, ProviderStreamFailure> decode_output_frame(std::string_view line, bool json_required);

class OutputLineSplitter {
 public:
  struct Lines {
    std::vector<std::string> lines;                // whole lines, in order
    std::optional<ProviderStreamFailure> failure;  // after the lines; the stream ends
  };

  explicit OutputLineSplitter(bool json_required, std::size_t max_line = kMaxProviderLineBytes)
      : json_required_(json_required), max_line_(max_line) {}

  // The search for line feeds resumes where it stopped, so a long line that
  // arrives in many pieces is scanned once.
  Lines feed(core::ByteView bytes);
  // End of stream: the unterminated rest, if any, as one last line, kept as
  // it is (a carriage return at its end stays).
  Lines finish();

 private:
  bool json_required_;
  std::size_t max_line_;
  std::string pending_;
  std::size_t scanned_ = 0;
  bool failed_ = false;
};

}  // namespace vz::agents
