#pragma once

// The rules of reading one title run, without the reading: the title job
// (title_jobs.cpp) feeds a `TitleReader` each event it takes off the title
// program's output and carries out what it answers.
//
//   1. A line of standard error only counts: its bytes (saturating) past
//      the budget of 65,536 give the title up.
//   2. A line of standard output is parsed with the engine's stream parser
//      and its events are collected by `TitleText`; anything but an answer
//      (a tool, a command, an approval, a failure, an unsuccessful end, or
//      an answer past its bounds) gives the title up.
//   3. A stream that broke its framing gives the title up.
//   4. The exit ends the reading: with status code 0 the title is the
//      collected answer as `parse_generated_title` reads it (which may be
//      none); another code, or none, gives no title.
//   5. Output that ends without an exit gives the title up.
// After it gave up or saw the exit, the reader gives up on anything more.
//
// One reader per title run, owned by its job; not synchronised.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agents/process/provider_output.hpp"
#include "chat/runs/titles/chat_titles.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/claude_stream.hpp"
#include "domain/codex_stream.hpp"

namespace vz::chat {

inline constexpr std::uint64_t kTitleStderrBudget = 65'536;

struct TitleReading {
  // Go on reading.
  struct More {
    friend bool operator==(const More&, const More&) = default;
  };
  // No title: stop reading; the program is released unread.
  struct GiveUp {
    friend bool operator==(const GiveUp&, const GiveUp&) = default;
  };
  // The program exited (its code when it left one); the title, when its
  // answer gave one.
  struct Exited {
    std::optional<std::int32_t> code;
    std::optional<std::string> title;
    friend bool operator==(const Exited&, const Exited&) = default;
  };
  std::variant<More, GiveUp, Exited> value;
  friend bool operator==(const TitleReading&, const TitleReading&) = default;
};

class TitleReader {
 public:
  // Claude Code's stream parser for Claude Code, a fresh Codex one for any
  // other engine (a title run exists only for those two).
  explicit TitleReader(domain::AgentEngine engine);

  TitleReading take(const agents::ProviderOutputEvent& event, std::int64_t now_unix_ms);
  // The output ended before the program's exit.
  TitleReading closed();

 private:
  TitleReading give_up();
  TitleReading stdout_line(std::string_view line, std::int64_t now_unix_ms);

  std::variant<domain::ClaudeStreamParser, domain::CodexStreamParser> parser_;
  TitleText text_;
  std::uint64_t stderr_bytes_ = 0;
  bool over_ = false;
};

}  // namespace vz::chat
