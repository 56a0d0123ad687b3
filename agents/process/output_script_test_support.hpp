#pragma once

// Scripts of what a one-shot agent program printed and how it ended, for
// the table tests of the readers of its output (a chat's title, a
// reflection's answer, a Claude Code sub-command's run). A step is one
// event of the program's output, or the output's end before an exit, with
// the answer the reader must give to it, as the test describes answers.
// Also the lines of Claude Code's streamed answer that two of them read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents/process/provider_output.hpp"
#include "libs/core/json/json.hpp"

namespace vz::testing {

struct OutputStep {
  enum class Kind { Stdout, Stderr, Broken, Exit, Killed, Closed };
  Kind kind;
  std::string text = {};  // a line; Exit: the code
  std::string answer = {};
};

// How a broken stream and a killed program reach the reader.
struct OutputEnds {
  agents::ProviderStreamFailure broken = agents::ProviderStreamFailure::NotJson;
  std::string signal = "SIGKILL";
};

// The event `step` stands for, numbered `sequence`; none for Closed.
inline std::optional<agents::ProviderOutputEvent> output_event(const OutputStep& step, std::uint64_t sequence,
                                                               const OutputEnds& ends) {
  using agents::ProviderOutputEvent;
  using agents::ProviderStream;
  using K = OutputStep::Kind;
  switch (step.kind) {
    case K::Stdout:
    case K::Stderr:
      return ProviderOutputEvent{ProviderOutputEvent::Output{
          step.kind == K::Stdout ? ProviderStream::Stdout : ProviderStream::Stderr, sequence, step.text}};
    case K::Broken:
      return ProviderOutputEvent{ProviderOutputEvent::StreamFailed{ProviderStream::Stdout, sequence, ends.broken}};
    case K::Exit:
      return ProviderOutputEvent{ProviderOutputEvent::Exited{
          pty::TerminalExitStatus{.code = std::stoi(step.text), .signal = std::nullopt}, sequence}};
    case K::Killed:
      return ProviderOutputEvent{
          ProviderOutputEvent::Exited{pty::TerminalExitStatus{.code = std::nullopt, .signal = ends.signal}, sequence}};
    case K::Closed:
      break;
  }
  return std::nullopt;
}

// Feeds the steps to a reader in order: `answer` is handed each step's
// event (null for the output's end) and gives the reader's answer as the
// test describes it, which must be the step's.
template <typename Answer>
void play_output_script(const std::vector<OutputStep>& steps, const OutputEnds& ends, Answer answer) {
  std::uint64_t sequence = 0;
  for (std::size_t at = 0; at < steps.size(); ++at) {
    const std::optional<agents::ProviderOutputEvent> event = output_event(steps[at], sequence, ends);
    if (event) ++sequence;
    EXPECT_EQ(answer(event ? &*event : nullptr), steps[at].answer) << "step " << at;
  }
}

// Lines of Claude Code's streamed answer: the message's start, its text
// block's start, and one piece of that text.
inline std::string claude_stream_event(const core::Json& body) {
  return core::write_json(core::Json{{"type", "stream_event"}, {"event", body}, {"session_id", "s-1"}});
}
inline std::string claude_message_start() {
  return claude_stream_event(
      {{"type", "message_start"},
       {"message", {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"content", core::Json::array()}}}});
}
inline std::string claude_text_start() {
  return claude_stream_event(
      {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
}
inline std::string claude_text_delta(std::string_view text) {
  return claude_stream_event(
      {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

}  // namespace vz::testing
