// The title reader's rules as one table: each row a script of what a title
// program printed (lines of its two streams, a broken stream, its exit, an
// output that ended without one) and what the reader answered to each.

#include "chat/runs/titles/title_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/process/output_script_test_support.hpp"
#include "libs/core/json/json.hpp"

namespace vz::chat {
namespace {
// Named as well: the tests of the folder are built together.
namespace title_reading {

using agents::ProviderOutputEvent;
using agents::ProviderStream;
using domain::AgentEngine;

// Lines of a Codex title run.
const std::string kStarted = R"({"type":"thread.started","thread_id":"0199a213-81c0-7800-8aa1-bbab2a035a99"})";
const std::string kTurn = R"({"type":"turn.started"})";
// The text is a well-formed title of its own, so a reader that took reasoning for the answer would
// show "Think it over" instead of "-".
const std::string kReasoning =
    R"({"type":"item.completed","item":{"id":"item_0","type":"reasoning","text":"{\"title\":\"Think it over\"}"}})";
const std::string kAnswer =
    R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"{\"title\":\"Fix the lint errors\"}"}})";
// It has the same shape as `kAnswer` and differs in the title alone, so the "-" its row expects
// comes from the title's value and not from a parse failure.
const std::string kNewChat =
    R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"{\"title\":\"New chat\"}"}})";
// The command has merely started and has no exit code yet; the reader must give up here, without
// waiting for it to complete.
const std::string kCommand =
    R"({"type":"item.started","item":{"id":"item_0","type":"command_execution","command":"ls","aggregated_output":"","exit_code":null,"status":"in_progress"}})";
const std::string kDone = R"({"type":"turn.completed","usage":{"input_tokens":120,"output_tokens":9}})";
const std::string kTurnFailed = R"({"type":"turn.failed","error":{"message":"no"}})";

// Lines of a Claude Code title run: the answer in two deltas.
const std::string kClaudeMessage = vz::testing::claude_message_start();
const std::string kClaudeText = vz::testing::claude_text_start();
using vz::testing::claude_text_delta;

// Answers: "more", "give up", or "exit:<code or ->:<title or ->".
using Step = vz::testing::OutputStep;
using K = Step::Kind;

// A script is played from top to bottom on one reader, so a step's answer depends on the steps
// before it. The engine picks the parser, so the lines must be in that engine's format.
struct Script {
  std::string name;
  AgentEngine engine;
  std::vector<Step> steps;
};

// Writes a missing exit code and a missing title as "-": an exit by signal reads "exit:-:-",
// status 1 reads "exit:1:-". `std::get` throws if the variant ever gains another alternative that
// is not handled above it.
std::string describe(const TitleReading& reading) {
  if (std::holds_alternative<TitleReading::More>(reading.value)) return "more";
  if (std::holds_alternative<TitleReading::GiveUp>(reading.value)) return "give up";
  const auto& exited = std::get<TitleReading::Exited>(reading.value);
  return "exit:" + (exited.code ? std::to_string(*exited.code) : "-") + ":" + exited.title.value_or("-");
}

const std::vector<Script>& scripts() {
  // Built on the first call, once the line constants above are initialised, and shared afterwards.
  // The error budget row stands on the exact edge: 65,535 bytes plus 1 make 65,536, which is still
  // "more", and the next byte gives up. The answer sent between them shows that standard output
  // does not count towards the budget. Steps after a "give up" or an exit check that the reader
  // stays finished.
  static const std::vector<Script> table = {
      {"an answer and a clean exit give the title",
       AgentEngine::Codex,
       {{K::Stdout, kStarted, "more"},
        {K::Stdout, kTurn, "more"},
        {K::Stdout, kReasoning, "more"},
        {K::Stdout, kAnswer, "more"},
        {K::Stdout, kDone, "more"},
        {K::Exit, "0", "exit:0:Fix the lint errors"},
        {K::Stdout, kAnswer, "give up"}}},
      {"Claude Code's answer comes in deltas",
       AgentEngine::ClaudeCode,
       {{K::Stdout, kClaudeMessage, "more"},
        {K::Stdout, kClaudeText, "more"},
        {K::Stdout, claude_text_delta(R"({"title":"Fix the )"), "more"},
        {K::Stdout, claude_text_delta(R"(lint errors"})"), "more"},
        {K::Exit, "0", "exit:0:Fix the lint errors"}}},
      {"the same answer and exit status 1 give none",
       AgentEngine::Codex,
       {{K::Stdout, kAnswer, "more"}, {K::Exit, "1", "exit:1:-"}}},
      {"an exit by a signal gives none",
       AgentEngine::Codex,
       {{K::Stdout, kAnswer, "more"}, {K::Killed, "", "exit:-:-"}}},
      {"an answer that is no valid title gives none",
       AgentEngine::Codex,
       {{K::Stdout, kNewChat, "more"}, {K::Exit, "0", "exit:0:-"}}},
      {"reasoning is not the answer",
       AgentEngine::Codex,
       {{K::Stdout, kReasoning, "more"}, {K::Exit, "0", "exit:0:-"}}},
      {"a command gives up at once, whatever follows",
       AgentEngine::Codex,
       {{K::Stdout, kCommand, "give up"}, {K::Stdout, kAnswer, "give up"}, {K::Exit, "0", "give up"}}},
      {"a failed turn gives up",
       AgentEngine::Codex,
       {{K::Stdout, kAnswer, "more"}, {K::Stdout, kTurnFailed, "give up"}}},
      {"standard error is only counted, up to its budget",
       AgentEngine::Codex,
       {{K::Stderr, std::string(65'535, 'e'), "more"},
        {K::Stdout, kAnswer, "more"},
        {K::Stderr, "e", "more"},
        {K::Stderr, "e", "give up"}}},
      {"a broken stream gives up", AgentEngine::Codex, {{K::Stdout, kAnswer, "more"}, {K::Broken, "", "give up"}}},
      {"output that ends before the exit gives up",
       AgentEngine::Codex,
       {{K::Stdout, kAnswer, "more"}, {K::Closed, "", "give up"}}},
  };
  return table;
}

TEST(TitleReaderRules, EachScriptGetsItsAnswers) {
  for (const Script& script : scripts()) {
    SCOPED_TRACE(script.name);
    // A fresh reader for each row: one that gave up or saw the exit answers "give up" from then on
    // and would spoil the next script.
    TitleReader reader(script.engine);
    vz::testing::play_output_script(script.steps, {}, [&](const ProviderOutputEvent* event) {
      // A null event stands for output that ended without an exit, which has no event to take and
      // goes to `closed()`. The time is a constant, as no expected answer depends on it.
      return describe(event ? reader.take(*event, 1'700'000'000'000) : reader.closed());
    });
  }
}

}  // namespace title_reading
}  // namespace
}  // namespace vz::chat
