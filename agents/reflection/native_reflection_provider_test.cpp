/*
 * Checks the reflection provider in two steps: first the two pure functions that read an answer
 * and build an engine's arguments, then whole passes through `run`. The pass tests share a fixture
 * in which `answer` sets what the fake engine does, `run` or `start` spawns the pass on `io_`, and
 * `pump_until` drives it until a condition holds. Nothing progresses between pumps, so a test sets
 * its answer and tool failure before pumping. Afterwards it compares the outcome with the
 * exchanges counted, the tool requests recorded and the folders left behind.
 */
#include "agents/reflection/native_reflection_provider.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "agents/reflection/reflection_test_support.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using domain::AgentEngine;
using Outcome = ReflectionRunOutcome;

// Pins how much leeway an answer gets. The phrase may differ in case, have spaces around it and
// end in dots, but not in an exclamation mark. A fence may be bare or say json in either case. The
// JSON itself is strict: an extra member, a repeated `done`, a `done` that is not a boolean or
// text after the closing brace rejects the whole answer.
TEST(ReflectionResponse, DecodesOnlyTheAgreedForms) {
  struct Case {
    const char* text;
    bool valid;
    std::size_t calls;
    bool done;
  };
  const Case cases[] = {
      {"nothing to save", true, 0, true},
      {"  Nothing To Save...\n", true, 0, true},
      {"nothing to save!", false, 0, false},
      {R"({"calls":[],"done":true})", true, 0, true},
      {R"([[],false])", true, 0, false},
      {"```json\n{\"calls\":[],\"done\":true}\n```", true, 0, true},
      {"```JSON \n{\"calls\":[],\"done\":true}\n```", true, 0, true},
      {"```\n{\"calls\":[],\"done\":true}\n```", true, 0, true},
      {"```text\n{\"calls\":[],\"done\":true}\n```", false, 0, false},
      {R"({"calls":[{"name":"memory_add","arguments":{"text":"x"}},["memory_search",{"query":"y"}]],"done":true})",
       true, 2, true},
      {R"({"calls":[{"name":"memory_add","arguments":{}},{"name":"memory_add","arguments":{}},)"
       R"({"name":"memory_add","arguments":{}}],"done":true})",
       false, 0, false},
      {R"({"calls":[{"name":"schedule","arguments":{}}],"done":true})", false, 0, false},
      {R"({"calls":[{"name":"session_search","arguments":{}}],"done":true})", false, 0, false},
      {R"({"calls":[{"name":"memory_add"}],"done":true})", false, 0, false},
      {R"({"calls":[{"name":"memory_add","arguments":{},"why":1}],"done":true})", false, 0, false},
      {R"({"calls":[],"done":true,"extra":1})", false, 0, false},
      {R"({"calls":[],"done":true,"done":true})", false, 0, false},
      {R"({"calls":[],"done":"yes"})", false, 0, false},
      {R"({"calls":[],"done":true} and more)", false, 0, false},
  };
  for (const Case& c : cases) {
    auto decoded = decode_reflection_response(c.text);
    // A wrong verdict ends the test here, because the lines below read `decoded`. For a rejected
    // text the `calls` and `done` of its row are not compared.
    ASSERT_EQ(decoded.has_value(), c.valid) << c.text;
    if (!decoded) continue;
    EXPECT_EQ(decoded->calls.size(), c.calls) << c.text;
    EXPECT_EQ(decoded->done, c.done) << c.text;
  }
  // Trimmed, this text would be the accepted phrase. It is 24,001 spaces plus 15 characters, so
  // its rejection shows that the limit of 24,000 bytes counts the text before trimming.
  EXPECT_FALSE(decode_reflection_response(std::string(24'001, ' ') + "nothing to save"));
}

TEST(ReflectionLaunch, ArgumentsPerEngine) {
  // Pins the length of the prompt, so an edit that changes its size must change this number too.
  EXPECT_EQ(kReflectionSystemPrompt.size(), 716u);
  const std::vector<std::string> claude = {"-p",
                                           "--output-format",
                                           "stream-json",
                                           "--verbose",
                                           "--include-partial-messages",
                                           "--tools",
                                           "",
                                           "--no-session-persistence",
                                           "--setting-sources",
                                           "user",
                                           "--disable-slash-commands",
                                           "--no-chrome",
                                           "--settings",
                                           R"({"disableAllHooks":true,"autoMemoryEnabled":false})",
                                           "--strict-mcp-config",
                                           "--mcp-config",
                                           R"({"mcpServers":{}})",
                                           "--permission-mode",
                                           "plan",
                                           "--system-prompt",
                                           std::string(kReflectionSystemPrompt),
                                           "--model",
                                           "haiku"};
  // The whole list is compared, order included. The folder passed in appears nowhere in it, unlike
  // for Codex below.
  EXPECT_EQ(reflection_arguments(AgentEngine::ClaudeCode, "haiku", "/tmp/x"), claude);

  auto codex = reflection_arguments(AgentEngine::Codex, "gpt-5.6-luna", "/tmp/vzen-reflection-abc");
  ASSERT_TRUE(codex);
  // Codex is checked by position: 67 holds the instructions and 68 to 71 the last four arguments,
  // which makes 72. Adding one more "--disable" pair would move everything after it by two, and
  // the numbers here with it.
  ASSERT_EQ(codex->size(), 72u);
  EXPECT_EQ((*codex)[0], "exec");
  EXPECT_EQ((*codex)[11], R"(approval_policy="never")");
  EXPECT_EQ((*codex)[20], "--cd");
  EXPECT_EQ((*codex)[21], "/tmp/vzen-reflection-abc");
  EXPECT_EQ((*codex)[22], "--disable");
  EXPECT_EQ((*codex)[23], "shell_tool");
  EXPECT_EQ((*codex)[65], "tool_suggest");
  EXPECT_EQ((*codex)[66], "-c");
  // The prompt travels inside a quoted value, so its quotes must arrive escaped. This loop escapes
  // only quotes; a prompt with other characters that need escaping would need more here.
  std::string escaped;
  for (char c : kReflectionSystemPrompt) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  EXPECT_EQ((*codex)[67], "developer_instructions=\"" + escaped + "\"");
  EXPECT_TRUE((*codex)[67].starts_with("developer_instructions=\"You are an isolated memory reflection worker."));
  EXPECT_NE((*codex)[67].find(R"({\"calls\":[],\"done\":true})"), std::string::npos);
  EXPECT_EQ(std::vector<std::string>(codex->end() - 4, codex->end()),
            (std::vector<std::string>{"--model", "gpt-5.6-luna", "--", "-"}));
  EXPECT_FALSE(reflection_arguments(AgentEngine::Cursor, "m", "/tmp"));
}

// Records the tool requests it gets and answers with canned results.
class RecordingTools final : public ReflectionToolTransport {
 public:
  // The request is stored before the failure is looked at, so refused calls count in `requests` as
  // well. `n` is the count so far: the first call gets 1, the second 2, and it carries on across
  // passes that share this object.
  boost::asio::awaitable<std::expected<std::string, ReflectionToolFailure>> call_json(std::string request) override {
    requests.push_back(request);
    if (failure) co_return std::unexpected(*failure);
    co_return R"({"ok":true,"n":)" + std::to_string(requests.size()) + "}";
  }
  std::vector<std::string> requests;
  std::optional<ReflectionToolFailure> failure;
};

// The base class is built before the members, so `backend_` and `clock_` exist by the time
// `provider_` is made from them. One provider serves all passes of a test, which means a permit
// that was not given back would show up in later passes.
class NativeProvider : public ::testing::Test, protected reflection_testing::FakeEngines {
 protected:
  ReflectionRequest request(AgentEngine engine = AgentEngine::Codex) {
    return {"Builder: remember tabs",
            {AgentToolName::MemoryAdd, AgentToolName::MemoryUpdate, AgentToolName::MemoryForget,
             AgentToolName::MemorySearch, AgentToolName::SkillUsed},
            engine == AgentEngine::Codex ? "gpt-5.6-luna" : "haiku",
            core::Uuid::v4(),
            engine};
  }
  // Reads `admission_` at the moment of the call. A test that replaces the admission changes later
  // passes only; a pass already started keeps the token it was given.
  ReflectionAdmissionToken token() { return {admission_, admission_->generation()}; }

  // Starts a run; its outcome lands in `outcome_`.
  void start(ReflectionRequest r) {
    // Without the reset, a second run would see the outcome of the first and stop pumping at once.
    outcome_.reset();
    boost::asio::co_spawn(io_, provider_->run(std::move(r), tools_, token()),
                          [this](std::exception_ptr error, Outcome outcome) {
                            // A pass that throws leaves `outcome_` empty, so the wait in `run`
                            // fails instead of reading a default outcome.
                            if (!error) outcome_ = outcome;
                          });
  }
  Outcome run(ReflectionRequest r) {
    start(std::move(r));
    // An ASSERT cannot be used in a function that returns a value. When the wait fails, the caller
    // gets `Unavailable`, which no test here expects, so its own comparison fails too.
    EXPECT_TRUE(pump_until([&] { return outcome_.has_value(); }));
    return outcome_.value_or(Outcome::Unavailable);
  }

  std::shared_ptr<ReflectionAdmission> admission_ = std::make_shared<ReflectionAdmission>();
  std::shared_ptr<RecordingTools> tools_ = std::make_shared<RecordingTools>();
  std::shared_ptr<NativeReflectionProvider> provider_ = std::make_shared<NativeReflectionProvider>(backend_, clock_);
  std::optional<Outcome> outcome_;
};

TEST_F(NativeProvider, NothingToSaveEndsAfterOneExchange) {
  for (AgentEngine engine : {AgentEngine::ClaudeCode, AgentEngine::Codex}) {
    answer("say", "Nothing to save.");
    EXPECT_EQ(run(request(engine)), Outcome::Succeeded) << agent_engine_id(engine);
  }
  // One exchange for each engine, counted across both runs.
  EXPECT_EQ(exchanges(), 2);
  EXPECT_TRUE(tools_->requests.empty());
  EXPECT_EQ(input(1), *core::parse_json(R"({"conversation":"Builder: remember tabs","tool_results":[]})"));
  // Claude Code gets no working folder argument; Codex gets its private one.
  EXPECT_EQ(arguments(1).size(), 23u);
  EXPECT_TRUE(arguments(2)[21].get<std::string>().find("vzen-reflection-") != std::string::npos);
  EXPECT_TRUE(folders_gone());
}

// The last argument of `answer` picks the exchange it is for. The first answer mixes both ways of
// writing a call, an object and a [name, arguments] pair, and both must lead to the same kind of
// request.
TEST_F(NativeProvider, CallsRunBetweenExchangesAndTheirResultsAccumulate) {
  answer("say",
         R"({"calls":[{"name":"memory_search","arguments":{"query":"tabs","target":"user"}},)"
         R"(["memory_add",{"text":"Prefers tabs","target":"user"}]],"done":false})",
         1);
  answer("say", "```json\n{\"calls\":[{\"name\":\"skill_used\",\"arguments\":{\"name\":\"x\"}}],\"done\":true}\n```", 2);
  EXPECT_EQ(run(request(AgentEngine::ClaudeCode)), Outcome::Succeeded);
  ASSERT_EQ(exchanges(), 2);
  // Two calls from the first answer and one from the second. The second says it is done, yet its
  // call still runs; `done` only prevents a third exchange.
  ASSERT_EQ(tools_->requests.size(), 3u);
  auto first = *core::parse_json(tools_->requests[0]);
  EXPECT_EQ(first["schema_version"], 1);
  EXPECT_EQ(first["jsonrpc"], "2.0");
  EXPECT_EQ(first["method"], "tools/call");
  EXPECT_EQ(first["params"]["name"], "memory_search");
  EXPECT_EQ(first["params"]["idempotency_key"], first["id"]);
  // Looks at the raw text, since comparing parsed JSON would not show the order of the members:
  // `id` comes first, and `arguments` before `idempotency_key`.
  EXPECT_TRUE(tools_->requests[0].starts_with(R"({"id":")"));
  EXPECT_NE(tools_->requests[0].find(R"("params":{"arguments":{"query":"tabs","target":"user"},"idempotency_key":)"),
            std::string::npos);
  // Results keep the order of the calls, and each reply is embedded as JSON, not as a quoted
  // string.
  EXPECT_EQ(input(2)["tool_results"], *core::parse_json(R"([{"name":"memory_search","result":{"n":1,"ok":true}},)"
                                                        R"({"name":"memory_add","result":{"n":2,"ok":true}}])"));
  // The conversation is sent again, because each exchange is a new program that remembers nothing
  // of the last.
  EXPECT_EQ(input(2)["conversation"], "Builder: remember tabs");
}

TEST_F(NativeProvider, EveryWayAnExchangeGoesWrongFailsThePass) {
  struct Case {
    const char* name;
    std::string directive;
    std::string text;
    int exchanges;
  };
  const Case cases[] = {
      {"never done", "say", R"({"calls":[],"done":false})", 3},
      {"exit code 1", "fail", "nothing to save", 1},
      {"a tool item", "tool", "nothing to save", 1},
      {"three calls", "say",
       R"({"calls":[["memory_search",{}],["memory_search",{}],["memory_search",{}]],"done":true})", 1},
      {"a call to schedule", "say", R"({"calls":[["schedule",{}]],"done":true})", 1},
      {"a text fence", "say", "```text\nnothing\n```", 1},
  };
  for (AgentEngine engine : {AgentEngine::ClaudeCode, AgentEngine::Codex}) {
    for (const Case& c : cases) {
      // Exchanges are compared per case, so what the previous case left behind is cleared first.
      fs::remove_all(dir_ / "state");
      fs::create_directories(dir_ / "state");
      answer(c.directive, c.text);
      // Twelve passes run one after another on a provider with two permits. If a failed pass kept
      // its permit, the third would wait until the pump gave up.
      EXPECT_EQ(run(request(engine)), Outcome::Failed) << c.name;
      EXPECT_EQ(exchanges(), c.exchanges) << c.name;
      // An answer with three calls is refused as a whole; its first two calls are not run either.
      EXPECT_TRUE(tools_->requests.empty()) << c.name;
      EXPECT_TRUE(folders_gone()) << c.name;
    }
  }
  auto oversized = request();
  oversized.prompt.assign(192'001, 'x');
  EXPECT_EQ(run(oversized), Outcome::Failed);
  auto wider = request();
  wider.catalog.push_back(AgentToolName::Schedule);
  EXPECT_EQ(run(wider), Outcome::Failed);
}

// The reasoning text is itself a valid answer with one call, so taking it for the answer would
// leave a request in `tools_`.
TEST_F(NativeProvider, ReasoningIsNotTheAnswer) {
  answer("reasoning", R"({"calls":[["memory_add",{"text":"x"}]],"done":true})");
  EXPECT_EQ(run(request(AgentEngine::Codex)), Outcome::Succeeded);
  EXPECT_TRUE(tools_->requests.empty());
}

TEST_F(NativeProvider, ARefusedToolCallEndsThePassWithItsOutcome) {
  answer("say", R"({"calls":[["memory_add",{"text":"x"}],["memory_add",{"text":"y"}]],"done":true})");
  tools_->failure = ReflectionToolFailure::Cancelled;
  EXPECT_EQ(run(request()), Outcome::Cancelled);
  tools_->failure = ReflectionToolFailure::Failed;
  EXPECT_EQ(run(request()), Outcome::Failed);
  // Each pass asked for two calls and stopped at the first refusal, so two passes make two
  // requests, not four.
  EXPECT_EQ(tools_->requests.size(), 2u);
}

TEST_F(NativeProvider, AHangEndsAtTheRunLimitOnTheClock) {
  answer("hang");
  start(request());
  // The program holds its input once the permit is held and the limit set.
  ASSERT_TRUE(pump_until([&] { return exchanges() == 1 && clock_->pending_waits() >= 1; }));
  clock_->advance(std::chrono::seconds(59));
  // An io_context that has stopped runs nothing until it is restarted. `poll` then runs what is
  // ready without waiting, which gives the pass its chance to end too early at 59 seconds.
  io_.restart();
  io_.poll();
  EXPECT_FALSE(outcome_.has_value());
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(pump_until([&] { return outcome_.has_value() && folders_gone(); }));
  // Running out of time counts as `Failed`; `Cancelled` is for a closed admission or `cancel_all`.
  EXPECT_EQ(*outcome_, Outcome::Failed);
}

TEST_F(NativeProvider, ClosingTheAdmissionOrCancelAllEndsARunningProgram) {
  answer("hang");
  start(request());
  ASSERT_TRUE(pump_until([&] { return exchanges() == 1; }));
  admission_->close();
  ASSERT_TRUE(pump_until([&] { return outcome_.has_value() && folders_gone(); }));
  EXPECT_EQ(*outcome_, Outcome::Cancelled);
  EXPECT_EQ(provider_->running(), 0u);

  // A pass that starts closed never runs its program.
  EXPECT_EQ(run(request()), Outcome::Cancelled);
  EXPECT_EQ(exchanges(), 1);

  // The closed state belongs to the admission, not the provider, so the same provider runs again
  // once the token comes from a new one.
  admission_ = std::make_shared<ReflectionAdmission>();
  start(request());
  ASSERT_TRUE(pump_until([&] { return exchanges() == 2; }));
  bool cancelled = false;
  boost::asio::co_spawn(io_, provider_->cancel_all(), [&](std::exception_ptr) { cancelled = true; });
  ASSERT_TRUE(pump_until([&] { return cancelled; }));
  // cancel_all returns once the pass has ended.
  EXPECT_EQ(outcome_, Outcome::Cancelled);
  EXPECT_EQ(provider_->running(), 0u);
  // The folder is waited for separately, as it may still be there when `cancel_all` returns.
  ASSERT_TRUE(pump_until([&] { return folders_gone(); }));
}

TEST_F(NativeProvider, AtMostTwoPassesRunTheirProgramsAtOnce) {
  answer("hang");
  // `start` keeps a single outcome, so these passes are spawned by hand, each writing to its own
  // slot. The vector has its full size from the start because the handlers refer to it by index.
  std::vector<std::optional<Outcome>> outcomes(3);
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(io_, provider_->run(request(), tools_, token()),
                          [&outcomes, i](std::exception_ptr, Outcome outcome) { outcomes[i] = outcome; });
  }
  ASSERT_TRUE(pump_until([&] { return exchanges() == 2; }));
  // The third pass counts as running although it only waits for a permit.
  EXPECT_EQ(provider_->running(), 3u);
  // Still two after the others had every chance to start.
  for (int i = 0; i < 20; ++i) io_.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(exchanges(), 2);
  admission_->close();
  ASSERT_TRUE(pump_until([&] { return outcomes[0] && outcomes[1] && outcomes[2] && folders_gone(); }));
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, Outcome::Cancelled);
  // Closing frees two permits, but the waiting pass ends as `Cancelled` without starting a
  // program.
  EXPECT_EQ(exchanges(), 2);
}

}  // namespace
}  // namespace vz::agents
