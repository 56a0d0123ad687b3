// The answer reader's rules as one table: each row a script of what a
// reflection program printed (lines of its two streams, a broken stream,
// its exit, an output that ended without one) and what the reader answered
// to each.

#include "agents/reflection/reflection_answer_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/process/output_script_test_support.hpp"
#include "agents/reflection/native_reflection_provider.hpp"
#include "libs/core/json/json.hpp"

namespace vz::agents {
namespace {
// Named as well: the tests of the folder are built together.
namespace answer_reading {

using domain::AgentEngine;

std::string codex_item(const std::string& id, const std::string& type, const std::string& text) {
  return core::write_json(
      core::Json{{"type", "item.completed"}, {"item", {{"id", id}, {"type", type}, {"text", text}}}});
}

// These strings are initialised in the order they are defined, so kAnswer has to stay above
// kMessage, which is built from it.
const std::string kAnswer = R"({"calls":[],"done":true})";
const std::string kMessage = codex_item("item_1", "agent_message", kAnswer);
const std::string kReasoning = codex_item("item_0", "reasoning", "nothing to save");
// The command has only started and has no exit code yet; its first appearance must already fail
// the exchange.
const std::string kCommand =
    R"({"type":"item.started","item":{"id":"item_2","type":"command_execution","command":"ls","aggregated_output":"","exit_code":null,"status":"in_progress"}})";
const std::string kTurnFailed = R"({"type":"turn.failed","error":{"message":"no"}})";

// Claude Code's answer, streamed in two deltas.
const std::string kClaudeMessage = vz::testing::claude_message_start();
const std::string kClaudeText = vz::testing::claude_text_start();
using vz::testing::claude_text_delta;

// Answers: "more", "failed", or "exit:<code or ->:<answer, or - for none>".
using Step = vz::testing::OutputStep;
using K = Step::Kind;

// The steps of one script go to the same reader, so bytes, items and a failure carry over from
// step to step.
struct Script {
  std::string name;
  AgentEngine engine;
  std::vector<Step> steps;
};

// Keeps an empty answer apart from a missing one: a clean exit that printed nothing gives
// "exit:0:", exit code 1 gives "exit:1:-", and an end by signal, with neither code nor answer,
// gives "exit:-:-".
std::string describe(const ReflectionAnswerReading& reading) {
  if (std::holds_alternative<ReflectionAnswerReading::More>(reading.value)) return "more";
  if (std::holds_alternative<ReflectionAnswerReading::Failed>(reading.value)) return "failed";
  const auto& exited = std::get<ReflectionAnswerReading::Exited>(reading.value);
  return "exit:" + (exited.code ? std::to_string(*exited.code) : "-") + ":" + exited.answer.value_or("-");
}

// Many agent messages of one byte each, as one Codex line per item.
std::vector<Step> items(int count, const std::string& last_answer) {
  // The ids m0, m1 and so on differ, so each line makes an entry of its own. With a count of 33,
  // m0 to m31 expect "more" and m32, the 33rd entry, expects last_answer. The texts come to 33
  // bytes, far below the byte bound, so only the item bound can be what fails.
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    steps.push_back(
        {K::Stdout, codex_item("m" + std::to_string(i), "agent_message", "x"), i + 1 == count ? last_answer : "more"});
  }
  return steps;
}

// The rows pin the bounds from both sides. In the output bound row, standard error first takes
// 262,144 bytes less the length of kMessage, the message then fills the bound exactly and is still
// taken, and the single byte "e" goes past it. The filler is a run of open braces, which is no
// JSON, and it gets "more" because standard error never reaches the parser. The Claude Code row
// splits kAnswer over two deltas, so its exit must show them joined without a gap.
std::vector<Script> scripts() {
  std::vector<Script> table = {
      {"an answer and a clean exit give the answer",
       AgentEngine::Codex,
       {{K::Stdout, kReasoning, "more"}, {K::Stdout, kMessage, "more"}, {K::Exit, "0", "exit:0:" + kAnswer}}},
      {"Claude Code's answer comes in deltas",
       AgentEngine::ClaudeCode,
       {{K::Stdout, kClaudeMessage, "more"},
        {K::Stdout, kClaudeText, "more"},
        {K::Stdout, claude_text_delta(R"({"calls":[],)"), "more"},
        {K::Stdout, claude_text_delta(R"("done":true})"), "more"},
        {K::Exit, "0", "exit:0:" + kAnswer}}},
      {"a clean exit without an answer gives the empty one", AgentEngine::Codex, {{K::Exit, "0", "exit:0:"}}},
      {"reasoning is never the answer",
       AgentEngine::Codex,
       {{K::Stdout, kReasoning, "more"}, {K::Exit, "0", "exit:0:"}}},
      {"exit code 1 gives no answer", AgentEngine::Codex, {{K::Stdout, kMessage, "more"}, {K::Exit, "1", "exit:1:-"}}},
      {"a signal gives no answer", AgentEngine::Codex, {{K::Stdout, kMessage, "more"}, {K::Killed, "", "exit:-:-"}}},
      {"a command fails the exchange, whatever follows",
       AgentEngine::Codex,
       {{K::Stdout, kCommand, "failed"}, {K::Stdout, kMessage, "failed"}, {K::Exit, "0", "failed"}}},
      {"a failed turn fails the exchange", AgentEngine::Codex, {{K::Stdout, kTurnFailed, "failed"}}},
      {"both streams count towards the output bound, standard error unread",
       AgentEngine::Codex,
       {{K::Stderr, std::string(kReflectionOutputMaxBytes - kMessage.size(), '{'), "more"},
        {K::Stdout, kMessage, "more"},
        {K::Stderr, "e", "failed"}}},
      {"24,000 bytes of answer are taken",
       AgentEngine::Codex,
       {{K::Stdout, codex_item("a", "agent_message", std::string(24'000, 'x')), "more"},
        {K::Exit, "0", "exit:0:" + std::string(24'000, 'x')}}},
      {"24,001 bytes of answer fail the exchange",
       AgentEngine::Codex,
       {{K::Stdout, codex_item("a", "agent_message", std::string(24'001, 'x')), "failed"}}},
      {"32 items are taken", AgentEngine::Codex, items(32, "more")},
      {"33 items fail the exchange", AgentEngine::Codex, items(33, "failed")},
      {"a broken stream fails the exchange",
       AgentEngine::Codex,
       {{K::Stdout, kMessage, "more"}, {K::Broken, "", "failed"}}},
      {"output that ends before the exit fails the exchange",
       AgentEngine::Codex,
       {{K::Stdout, kMessage, "more"}, {K::Closed, "", "failed"}}},
  };
  return table;
}

// A new reader for each script keeps one row's failure from reaching the next, since a reader that
// is over stays so.
TEST(ReflectionAnswerReaderRules, EachScriptGetsItsAnswers) {
  for (const Script& script : scripts()) {
    SCOPED_TRACE(script.name);
    ReflectionAnswerReader reader(script.engine);
    // A null event stands for output that ended without an exit, which goes to closed instead of
    // take. The time is the same for every event; no expected answer depends on it.
    vz::testing::play_output_script(script.steps, {}, [&](const ProviderOutputEvent* event) {
      return describe(event ? reader.take(*event, 1'700'000'000'000) : reader.closed());
    });
  }
}

}  // namespace answer_reading
}  // namespace
}  // namespace vz::agents
