// The pass's rules as one table: each row a script of what its exchanges
// answered and its tool calls returned, with whether the pass was still
// admitted at each, and the step the pass gave back to each.

#include "agents/reflection/reflection_pass.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/json/json.hpp"

namespace vz::agents {
namespace {
// Named as well: the tests of the folder are built together.
namespace pass_steps {

// One thing fed to the pass and the step expected back. For the kinds that carry no text, the rows
// leave it empty.
struct Feed {
  // Start: the pass begins; Answer: an exchange's answer (`text`);
  // NoAnswer: the exchange failed; Result: a call's result (`text`);
  // Refused / Cancelled: the tool transport refused the call.
  enum class Kind { Start, Answer, NoAnswer, Result, Refused, Cancelled };
  Kind kind;
  std::string text = {};
  // Passed on with this feed alone, so a script can take the admission away at any point, as
  // between a call and its result.
  bool admitted = true;
  // "exchange <input>", "call <tool name>", or "end:<outcome>".
  std::string step = {};
};
using K = Feed::Kind;

// The prompt and catalog defaults make a request the pass accepts, so a row spells them out only
// when it tests them. The catalog is compared as a whole, order included.
struct Script {
  std::string name;
  std::vector<Feed> feeds;
  std::string prompt = "Builder: remember tabs";
  std::vector<AgentToolName> catalog = {AgentToolName::MemoryAdd, AgentToolName::MemoryUpdate,
                                        AgentToolName::MemoryForget, AgentToolName::MemorySearch,
                                        AgentToolName::SkillUsed};
};

// A call's request names its tool, and its id is its idempotency key.
std::string describe_call(const std::string& request) {
  auto parsed = core::parse_json(request);
  if (!parsed) return "call <not JSON>";
  const core::Json& call = *parsed;
  // Five members are expected: id, jsonrpc, method, params and schema_version. The count catches
  // an extra one that the comparisons after it would not notice.
  const bool shaped = call.size() == 5 && call["schema_version"] == 1 && call["jsonrpc"] == "2.0" &&
                      call["method"] == "tools/call" && call["params"]["idempotency_key"] == call["id"] &&
                      core::Uuid::parse(call["id"].get<std::string>()).has_value();
  // The whole request is put in the text, so a failed comparison shows what was wrong with it.
  if (!shaped) return "call <misshapen> " + request;
  return "call " + call["params"]["name"].get<std::string>();
}

// Writes a step as the text the rows compare with. An input above 200 bytes is given by its size,
// which keeps the rows at the input bound readable; the shorter ones are compared byte for byte,
// key order included.
std::string describe(const ReflectionPassStep& step) {
  if (const auto* exchange = std::get_if<ReflectionPassStep::Exchange>(&step.value)) {
    return exchange->input.size() > 200 ? "exchange <" + std::to_string(exchange->input.size()) + " bytes>"
                                        : "exchange " + exchange->input;
  }
  if (const auto* call = std::get_if<ReflectionPassStep::Call>(&step.value)) return describe_call(call->request);
  return "end:" + std::string(outcome_name(std::get<ReflectionPassStep::End>(step.value).outcome));
}

// This is the expected step, "exchange " and all, not the bare input. It also fits a second or
// third exchange as long as no call has run, because tool_results is then still empty.
const std::string kFirstInput = R"(exchange {"conversation":"Builder: remember tabs","tool_results":[]})";
// The two calls are written in the two forms these scripts use, a pair of name and arguments and
// an object with both as members, and they must go out in this order.
const std::string kTwoCalls =
    R"({"calls":[["memory_search",{"query":"tabs"}],{"name":"memory_add","arguments":{"text":"Prefers tabs"}}],"done":false})";

// The row at the input bound rests on the 37 bytes that the state object takes around an unescaped
// prompt when there are no results. A prompt of 191,963 bytes thus gives an input of exactly
// 192,000, which goes out. The memory_search result {} then adds the 36 bytes of its name and
// result object, and the next input, at 192,036, fails. The rows on lost admission show that it is
// looked at only before a call or an exchange, so a done answer whose last call has returned still
// succeeds.
std::vector<Script> scripts() {
  std::vector<Script> table = {
      {"nothing to save succeeds after one exchange",
       {{K::Start, "", true, kFirstInput}, {K::Answer, "Nothing to save.", true, "end:succeeded"}}},
      {"calls run one by one and their results go into the next exchange, keys in order",
       {{K::Start, "", true, kFirstInput},
        {K::Answer, kTwoCalls, true, "call memory_search"},
        {K::Result, R"({"ok":true})", true, "call memory_add"},
        {K::Result, R"({"n":2,"a":[1]})", true,
         R"(exchange {"conversation":"Builder: remember tabs","tool_results":[{"name":"memory_search",)"
         R"("result":{"ok":true}},{"name":"memory_add","result":{"a":[1],"n":2}}]})"},
        {K::Answer, R"({"calls":[["skill_used",{"name":"x"}]],"done":true})", true, "call skill_used"},
        {K::Result, "{}", true, "end:succeeded"}}},
      {"three exchanges that are never done fail",
       {{K::Start, "", true, kFirstInput},
        {K::Answer, R"({"calls":[],"done":false})", true, kFirstInput},
        {K::Answer, R"({"calls":[],"done":false})", true, kFirstInput},
        {K::Answer, R"({"calls":[],"done":false})", true, "end:failed"}}},
      {"a failed exchange fails the pass", {{K::Start, "", true, kFirstInput}, {K::NoAnswer, "", true, "end:failed"}}},
      {"an answer that does not decode fails the pass before any call",
       {{K::Start, "", true, kFirstInput},
        {K::Answer, R"({"calls":[["schedule",{}]],"done":true})", true, "end:failed"}}},
      {"a call the transport cancels cancels the pass",
       {{K::Start, "", true, kFirstInput},
        {K::Answer, kTwoCalls, true, "call memory_search"},
        {K::Cancelled, "", true, "end:cancelled"}}},
      {"a call the transport refuses fails the pass",
       {{K::Start, "", true, kFirstInput},
        {K::Answer, kTwoCalls, true, "call memory_search"},
        {K::Refused, "", true, "end:failed"}}},
      {"a result that is not JSON fails the pass",
       {{K::Start, "", true, kFirstInput},
        {K::Answer, kTwoCalls, true, "call memory_search"},
        {K::Result, "ok", true, "end:failed"}}},
      {"a pass that lost its admission is cancelled before its first exchange",
       {{K::Start, "", false, "end:cancelled"}}},
      {"a pass that lost its admission is cancelled before its next call",
       {{K::Start, "", true, kFirstInput},
        {K::Answer, kTwoCalls, true, "call memory_search"},
        {K::Result, "{}", false, "end:cancelled"}}},
      {"a pass that lost its admission is cancelled before its next exchange",
       {{K::Start, "", true, kFirstInput}, {K::Answer, R"({"calls":[],"done":false})", false, "end:cancelled"}}},
      {"a done answer whose calls all ran succeeds even after the admission went",
       {{K::Start, "", true, kFirstInput},
        {K::Answer, R"({"calls":[["memory_add",{"text":"x"}]],"done":true})", true, "call memory_add"},
        {K::Result, "{}", false, "end:succeeded"}}},
      {"a prompt above 192,000 bytes fails before the admission is looked at",
       {{K::Start, "", false, "end:failed"}},
       std::string(kReflectionInputMaxBytes + 1, 'x')},
      {"a catalog other than the five memory tools fails",
       {{K::Start, "", true, "end:failed"}},
       "Builder: remember tabs",
       {AgentToolName::MemoryAdd, AgentToolName::MemoryUpdate, AgentToolName::MemoryForget,
        AgentToolName::MemorySearch}},
      {"an input of 192,000 bytes goes out, one that grew past them fails",
       {{K::Start, "", true, "exchange <192000 bytes>"},
        {K::Answer, R"({"calls":[["memory_search",{}]],"done":false})", true, "call memory_search"},
        {K::Result, "{}", true, "end:failed"}},
       std::string(kReflectionInputMaxBytes - 37, 'x')},
      {"after its end the pass fails anything more",
       {{K::Start, "", true, kFirstInput},
        {K::NoAnswer, "", true, "end:failed"},
        {K::Answer, "nothing to save", true, "end:failed"}}},
  };
  return table;
}

// Each script gets a pass of its own and feeds it in order, since the step for a feed depends on
// those before it.
TEST(ReflectionPassRules, EachScriptGetsItsSteps) {
  for (const Script& script : scripts()) {
    SCOPED_TRACE(script.name);
    ReflectionRequest request;
    request.prompt = script.prompt;
    request.catalog = script.catalog;
    // The constructor reports nothing about a bad prompt or catalog; the refusal shows in the step
    // that start gives, which is why those rows hold a single Start feed.
    ReflectionPass pass(request);
    for (std::size_t at = 0; at < script.feeds.size(); ++at) {
      const Feed& feed = script.feeds[at];
      std::optional<ReflectionPassStep> step;
      switch (feed.kind) {
        case K::Start:
          step = pass.start(feed.admitted);
          break;
        case K::Answer:
          step = pass.answered(feed.text, feed.admitted);
          break;
        case K::NoAnswer:
          // No value means the exchange failed. An empty string would be an answer and go to the
          // decoder.
          step = pass.answered(std::nullopt, feed.admitted);
          break;
        case K::Result:
          // A plain string makes the expected hold a value, so the call counts as returned even
          // when the text is not JSON; the two cases below hold an error instead.
          step = pass.called(feed.text, feed.admitted);
          break;
        case K::Refused:
          // Any refusal but Cancelled ends the pass as failed, so Failed stands here for the
          // refusals in general.
          step = pass.called(std::unexpected(ReflectionToolFailure::Failed), feed.admitted);
          break;
        case K::Cancelled:
          step = pass.called(std::unexpected(ReflectionToolFailure::Cancelled), feed.admitted);
          break;
      }
      // The test goes on after a mismatch, so the index is needed to tell which feed of the script
      // went wrong.
      EXPECT_EQ(describe(*step), feed.step) << "feed " << at;
    }
  }
}

}  // namespace pass_steps
}  // namespace
}  // namespace vz::agents
