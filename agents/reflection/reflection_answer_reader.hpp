#pragma once

// The rules of reading one reflection exchange's answer, without the
// reading: the exchange (native_reflection_provider.cpp) feeds a
// `ReflectionAnswerReader` each event it takes off the program's output and
// carries out what it answers.
//
//   1. Every line, of either stream, counts towards the exchange's output
//      bound of 262,144 bytes; past it the exchange fails.
//   2. A line of standard error is then dropped. A line of standard output
//      is parsed with the engine's stream parser; the agent's text is
//      collected by item, in the order items first appeared, reasoning
//      left out. A tool or command item, an approval asked for, a failure
//      or an unsuccessful end fails the exchange, and so does text past 32
//      items (reasoning ones included) or 24,000 bytes.
//   3. A stream that broke its framing fails the exchange.
//   4. The exit ends the reading: a normal exit with code 0 gives the
//      answer, the collected texts joined (empty when there are none); any
//      other exit gives none.
//   5. Output that ends without an exit fails the exchange.
// After it failed or saw the exit, the reader fails anything more.
//
// One reader per exchange, owned by its task; not synchronised.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents/process/provider_output.hpp"
#include "domain/agent/agent_engine.hpp"
#include "domain/chat_engine_event.hpp"
#include "domain/claude_stream.hpp"
#include "domain/codex_stream.hpp"

namespace vz::agents {

struct ReflectionAnswerReading {
  // Go on reading.
  struct More {
    friend bool operator==(const More&, const More&) = default;
  };
  // The exchange failed before the program exited: its tree is ended.
  struct Failed {
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // The program exited (its code when it left one); the answer when it
  // exited cleanly.
  struct Exited {
    std::optional<std::int32_t> code;
    std::optional<std::string> answer;
    friend bool operator==(const Exited&, const Exited&) = default;
  };
  std::variant<More, Failed, Exited> value;
  friend bool operator==(const ReflectionAnswerReading&, const ReflectionAnswerReading&) = default;
};

class ReflectionAnswerReader {
 public:
  // Claude Code's stream parser for Claude Code, a fresh Codex one for any
  // other engine (reflection runs only those two).
  explicit ReflectionAnswerReader(domain::AgentEngine engine);

  ReflectionAnswerReading take(const ProviderOutputEvent& event, std::int64_t now_unix_ms);
  // The output ended before the program's exit.
  ReflectionAnswerReading closed();

 private:
  ReflectionAnswerReading fail();
  // False when the events end the exchange.
  bool apply(const domain::ChatEngineEvents& events);
  void store(std::string_view id, std::string_view text, bool append);
  bool within_bounds() const;
  std::string joined() const;

  std::variant<domain::ClaudeStreamParser, domain::CodexStreamParser> parser_;
  std::size_t output_bytes_ = 0;
  std::vector<std::pair<std::string, std::string>> entries_;
  std::vector<std::string> reasoning_;
  bool over_ = false;
};

}  // namespace vz::agents
