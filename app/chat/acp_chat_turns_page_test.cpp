// Cursor, Grok and OpenCode chat turns end to end: a page in a real web view
// drives a general chat through the real bridge while the agent program is
// the protocol SDK's test agent (tests/acp_sdk/agent.mjs) behind wrappers
// named `cursor-agent`, `grok` and `opencode`, which the agent discovery
// finds on a temporary PATH. Each wrapper notes every start of its program.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/discovery/agent_discovery.hpp"
#include "agents/discovery/agent_probe.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/catalog_page.hpp"
#include "app/test_support/shell_harness.hpp"
#include "app/test_support/test_services.hpp"
#include "chat/commands/chat_module.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/runtime.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::chat_commands {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] ::testing::Environment* const kAcpPageHome =
    ::testing::AddGlobalTestEnvironment(new app::testing::WebViewHome);

// What the page runs for each engine: a turn that streams text and a tool
// call, one whose command waits for the user's approval, one that reads and
// writes files, one that is stopped, one whose agent exits, one more after
// it, and, with the thread made read only, the files turn again.
// "[turn:MODE]" in a prompt picks what the agent does.
constexpr std::string_view kAcpPageScript = R"JS(
  const shell = window.__VZ_SHELL__;
  const call = (name, request) => shell.invoke(name, { request }).then((ok) => ({ ok }), (error) => ({ error }));
  const v = 1;
  // Reads the run's updates until its "finished" event; `seen` is called
  // with each batch until it returns true once.
  const follow = async (threadId, runId, seen) => {
    let afterSequence = 0;
    let waiting = !!seen;
    for (let poll = 0; poll < 120; ++poll) {
      const read = await call("read_chat_turn_updates",
        { supportedSchemaVersion: v, threadId, runId, afterSequence, waitMs: 500 });
      if (!read.ok) return { read };
      afterSequence = read.ok.nextSequence;
      if (waiting && (await seen(read.ok))) waiting = false;
      const finished = read.ok.events.find((event) => event.kind === "finished");
      if (finished) return { finished };
    }
    return { timedOut: true };
  };
  const turn = async (threadId, prompt, seen) => {
    const loaded = await call("load_chat_thread", { supportedSchemaVersion: v, threadId });
    const started = await call("start_chat_turn", { supportedSchemaVersion: v, threadId,
      expectedRevision: loaded.ok.revision, prompt, confirmedByBuilder: true });
    if (!started.ok) return { started };
    const followed = await follow(threadId, started.ok.runId, seen && ((read) => seen(started.ok.runId, read)));
    const after = await call("load_chat_thread", { supportedSchemaVersion: v, threadId });
    const items = after.ok.items;
    return { ...followed, runId: started.ok.runId, last: items[items.length - 1],
             kinds: items.map((item) => item.kind), status: after.ok.status };
  };
  const engine = async (provider) => {
  const created = await call("create_general_chat", { supportedSchemaVersion: v, provider, fresh: true });
  if (!created.ok) return { created };
  const threadId = created.ok.id;
  const models = await call("list_chat_provider_models", { supportedSchemaVersion: v, provider });
  const hello = await turn(threadId, "Hello");
  let approval = null;
  const command = await turn(threadId, "[turn:command] Run the tests", async (runId) => {
    const live = await call("load_chat_thread", { supportedSchemaVersion: v, threadId });
    const pending = live.ok && live.ok.pendingApproval;
    if (!pending) return false;
    approval = await call("respond_chat_approval", { supportedSchemaVersion: v, threadId, runId,
      requestId: pending.id, decision: "allowOnce" });
    return true;
  });
  const files = await turn(threadId, "[turn:files] Tidy the notes");
  let stop = null;
  const stopped = await turn(threadId, "[turn:wait-cancel] Take your time", async (runId, read) => {
    if (read.events.length === 0) return false;
    stop = await call("cancel_chat_turn", { supportedSchemaVersion: v, threadId, runId });
    return true;
  });
  const exited = await turn(threadId, "[turn:exit:3] Crash");
  const again = await turn(threadId, "Hello again");
  // The thread made read only: a new program in its planning mode, whose
  // writes the session refuses while its reads go on.
  const current = await call("load_chat_thread", { supportedSchemaVersion: v, threadId });
  const readOnly = await call("update_chat_configuration", { supportedSchemaVersion: v, threadId,
    expectedRevision: current.ok.revision, provider, mode: "readOnly", plan: false,
    providerOptions: current.ok.providerOptions });
  const guarded = await turn(threadId, "[turn:files][content:changed] Tidy the notes again");
  return { models, hello, command, approval, files, stop, stopped, exited, again, readOnly, guarded };
  };
  return { cursor: await engine("cursor"), grok: await engine("grok"), opencode: await engine("opencode") };
)JS";

// A shell-quoted word.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The node program on this process's PATH.
fs::path node_program() {
  const char* path = std::getenv("PATH");
  std::stringstream entries(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string entry; std::getline(entries, entry, ':');) {
    if (!entry.empty() && fs::exists(fs::path(entry) / "node")) return fs::path(entry) / "node";
  }
  return "/usr/bin/node";
}

class AcpChatTurnsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = app::testing::catalog_page_shell(dispatcher_, loaded_);
    const fs::path bin = dir_.path() / "agent-bin";
    fs::create_directories(bin);
    const std::string agent = vz::testing::fixture_path("../acp_sdk/agent.mjs").string();
    for (const char* name : {"cursor-agent", "grok", "opencode"}) {
      // One line per start: each argument followed by a unit separator.
      const std::string script = "#!/bin/sh\n{ printf '%s\\037' \"$@\"; echo; } >> " +
                                 quoted((dir_.path() / (std::string(name) + ".starts")).string()) + "\nexec " +
                                 quoted(node_program().string()) + " " + quoted(agent) + " \"$@\"\n";
      const fs::path program = dir_.write("agent-bin/" + std::string(name), script);
      fs::permissions(program, fs::perms::owner_all);
    }
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ =
        app::testing::publish_test_services(state_, std::move(*database), dir_.path(), [&](AppModules& services) {
          vz::agents::AgentProbeEnvironment environment{.path = bin.string() + ":/usr/bin:/bin",
                                                        .home = (dir_.path() / "home").string(),
                                                        .mount_root = std::nullopt};
          services.agent_runtime->agent_discovery = vz::agents::SharedAgentDiscovery::create(
              std::make_shared<vz::agents::NativeAgentDiscovery>(
                  state_.blocking_pool(), vz::agents::NativeAgentDiscovery::make_slots(),
                  [environment] { return vz::agents::probe_current_platform(environment); }),
              state_.runtime().executor(), state_.blocking_pool(), state_.clock());
        });
    ASSERT_TRUE(services_);
    dir_.write("data/chat/notes.txt", "a\nb\nc\n");
  }
  void TearDown() override {
    shell_.reset();
    // As the program's quit does: the agent programs the chats kept between
    // turns end while the runtime that ends them still runs.
    if (services_) vz::testing::run_to_completion(services_->chat->chat->stop_tasks());
    state_.stop_runtime();
  }

  // The arguments of every start of the wrapper `name`, in order.
  std::vector<std::vector<std::string>> starts_of(const std::string& name) {
    std::ifstream in(dir_.path() / (name + ".starts"));
    std::vector<std::vector<std::string>> starts;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> arguments;
      std::stringstream fields(line);
      for (std::string argument; std::getline(fields, argument, '\037');) arguments.push_back(argument);
      starts.push_back(std::move(arguments));
    }
    return starts;
  }

  vz::testing::TempDir dir_;
  AppState state_;
  std::shared_ptr<commands::Dispatcher> dispatcher_ = std::make_shared<commands::Dispatcher>(state_);
  std::shared_ptr<std::set<std::string>> loaded_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<AppModules> services_;
};

TEST_F(AcpChatTurnsPage, ProtocolEnginesStreamAskReadWriteStopAndRestart) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  using Arguments = std::vector<std::string>;
  struct Engine {
    const char* provider;
    const char* program;
    const char* automatic;
    // Every start, in order: the thread's first program, the one after the
    // exit (both with the arguments of the thread's run mode, accept
    // edits), and the read-only one in the agent's planning mode. Cursor's
    // model list first starts a short-lived program, read only, to ask for
    // its models.
    std::vector<Arguments> starts;
  };
  const Arguments grok_edits = {"--permission-mode", "acceptEdits", "agent", "stdio"};
  const std::vector<Engine> engines = {
      {"cursor", "cursor-agent", "auto", {{"--mode", "plan", "acp"}, {"acp"}, {"acp"}, {"--mode", "plan", "acp"}}},
      {"grok", "grok", "grok-build", {grok_edits, grok_edits, {"--permission-mode", "plan", "agent", "stdio"}}},
      {"opencode", "opencode", "auto", {{"acp"}, {"acp"}, {"acp"}}},
  };
  const core::Json results = app::testing::run_in_main_window(*shell_, *loaded_, std::string(kAcpPageScript));
  ASSERT_TRUE(results.is_object()) << results.dump();
  for (const Engine& engine : engines) {
    SCOPED_TRACE(engine.provider);
    const core::Json& r = results[engine.provider];
    ASSERT_TRUE(r.is_object() && r.contains("again")) << r.dump();

    EXPECT_EQ(r["models"]["ok"]["models"][0]["id"], engine.automatic) << r["models"].dump();
    EXPECT_EQ(r["models"]["ok"]["models"][0]["name"], "Automatic");

    EXPECT_EQ(r["hello"]["finished"]["ok"], true) << r["hello"].dump();
    EXPECT_EQ(r["hello"]["last"]["text"], "Hello from the SDK agent.") << r["hello"].dump();
    const core::Json& kinds = r["hello"]["kinds"];
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "tool"), kinds.end()) << kinds.dump();

    EXPECT_EQ(r["approval"]["ok"]["pendingApproval"], nullptr) << r["approval"].dump();
    EXPECT_EQ(r["command"]["last"]["text"], "Hello from the SDK agent. Permission: selected.") << r["command"].dump();

    EXPECT_EQ(r["files"]["last"]["text"], "read: \"b\"; write: ok; outside: -32602 path is outside the workspace")
        << r["files"].dump();

    EXPECT_EQ(r["stop"]["ok"], nullptr) << r["stop"].dump();
    EXPECT_EQ(r["stopped"]["finished"]["stoppedByBuilder"], true) << r["stopped"].dump();

    EXPECT_EQ(r["exited"]["finished"]["ok"], false) << r["exited"].dump();
    EXPECT_EQ(r["again"]["finished"]["ok"], true) << r["again"].dump();
    EXPECT_EQ(r["again"]["last"]["text"], "Hello from the SDK agent.");

    EXPECT_EQ(r["readOnly"]["ok"]["mode"], "readOnly") << r["readOnly"].dump();
    EXPECT_EQ(r["guarded"]["finished"]["ok"], true) << r["guarded"].dump();
    EXPECT_EQ(r["guarded"]["last"]["text"],
              "read: \"b\"; write: -32602 the thread is read-only; writes are refused; "
              "outside: -32602 the thread is read-only; writes are refused")
        << r["guarded"].dump();
    // The agent that exited was replaced by a new program, and so was the
    // one the read-only thread could no longer use.
    EXPECT_EQ(starts_of(engine.program), engine.starts);
  }
  // Written by the accept-edits turns only.
  EXPECT_EQ(vz::testing::read_file(dir_.path() / "data" / "chat" / "out" / "new.txt"), "hello");
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "outside.txt"));
}

// The user denies a command and stops the turn from the approval card: the
// agent hears the refusal, its turn is cancelled and ends stopped by the
// builder; an answer to an approval that is not the pending one, and one
// after the end, change nothing.
TEST_F(AcpChatTurnsPage, DenyingAndStoppingEndsTheTurn) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  const core::Json r = app::testing::run_in_main_window(*shell_, *loaded_, R"JS(
    const shell = window.__VZ_SHELL__;
    const call = (name, request) => shell.invoke(name, { request }).then((ok) => ({ ok }), (error) => ({ error }));
    const v = 1;
    const created = await call("create_general_chat", { supportedSchemaVersion: v, provider: "opencode", fresh: true });
    if (!created.ok) return { created };
    const threadId = created.ok.id;
    const started = await call("start_chat_turn", { supportedSchemaVersion: v, threadId,
      expectedRevision: created.ok.revision, prompt: "[turn:command-wait] Run the tests", confirmedByBuilder: true });
    if (!started.ok) return { started };
    const runId = started.ok.runId;
    const answer = (requestId, decision) =>
      call("respond_chat_approval", { supportedSchemaVersion: v, threadId, runId, requestId, decision });
    let afterSequence = 0;
    let pending = null;
    let stale = null;
    let stopped = null;
    let finished = null;
    for (let poll = 0; poll < 120 && !finished; ++poll) {
      const read = await call("read_chat_turn_updates",
        { supportedSchemaVersion: v, threadId, runId, afterSequence, waitMs: 500 });
      if (!read.ok) return { read };
      afterSequence = read.ok.nextSequence;
      const opened = read.ok.events.find((event) => event.kind === "approvalOpened");
      if (opened && !stopped) {
        pending = opened.approval;
        stale = await answer(pending.id + "9", "deny");
        stopped = await answer(pending.id, "denyAndStop");
      }
      finished = read.ok.events.find((event) => event.kind === "finished");
    }
    const late = pending && (await answer(pending.id, "allowOnce"));
    const after = await call("load_chat_thread", { supportedSchemaVersion: v, threadId });
    return { pending, stale, stopped, finished, late, items: after.ok && after.ok.items, status: after.ok && after.ok.status };
  )JS");
  ASSERT_TRUE(r.is_object()) << r.dump();
  ASSERT_TRUE(r["pending"].is_object()) << r.dump();
  EXPECT_EQ(r["stale"]["error"]["code"], "invalid_request") << r["stale"].dump();
  EXPECT_EQ(r["stale"]["error"]["message"], "That approval is no longer pending.");
  EXPECT_EQ(r["stopped"]["ok"]["pendingApproval"], nullptr) << r["stopped"].dump();
  EXPECT_EQ(r["finished"]["stoppedByBuilder"], true) << r.dump();
  EXPECT_EQ(r["late"]["error"]["code"], "chat_run_not_found") << r["late"].dump();
  EXPECT_EQ(r["status"], "idle") << r.dump();
  // The agent was told no before its turn was cancelled.
  EXPECT_NE(r["items"].dump().find("Answer: reject."), std::string::npos) << r["items"].dump();
}

// Each way of letting a command run or not, answered from the approval card
// through the real bridge: the agent hears the option the decision prefers
// among those it offered (allow once, always allow, reject), the reply is
// the thread without the approval, and the turn ends as usual. "Allow for
// the session" comes last, so no earlier turn runs under its grant.
TEST_F(AcpChatTurnsPage, EveryDecisionIsAnsweredWithTheOptionItPrefers) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  const core::Json r = app::testing::run_in_main_window(*shell_, *loaded_, R"JS(
    const shell = window.__VZ_SHELL__;
    const call = (name, request) => shell.invoke(name, { request }).then((ok) => ({ ok }), (error) => ({ error }));
    const v = 1;
    const created = await call("create_general_chat", { supportedSchemaVersion: v, provider: "opencode", fresh: true });
    if (!created.ok) return { created };
    const threadId = created.ok.id;
    const answered = {};
    for (const decision of ["allowOnce", "deny", "allowForSession"]) {
      const loaded = await call("load_chat_thread", { supportedSchemaVersion: v, threadId });
      const started = await call("start_chat_turn", { supportedSchemaVersion: v, threadId,
        expectedRevision: loaded.ok.revision, prompt: "[turn:command-choice] Run the tests", confirmedByBuilder: true });
      if (!started.ok) return { decision, started };
      const runId = started.ok.runId;
      let afterSequence = 0;
      let reply = null;
      let finished = null;
      for (let poll = 0; poll < 120 && !finished; ++poll) {
        const read = await call("read_chat_turn_updates",
          { supportedSchemaVersion: v, threadId, runId, afterSequence, waitMs: 500 });
        if (!read.ok) return { decision, read };
        afterSequence = read.ok.nextSequence;
        const opened = read.ok.events.find((event) => event.kind === "approvalOpened");
        if (opened && !reply) {
          reply = await call("respond_chat_approval",
            { supportedSchemaVersion: v, threadId, runId, requestId: opened.approval.id, decision });
        }
        finished = read.ok.events.find((event) => event.kind === "finished");
      }
      const after = await call("load_chat_thread", { supportedSchemaVersion: v, threadId });
      const items = after.ok.items;
      answered[decision] = { reply, finished, last: items[items.length - 1].text };
    }
    return answered;
  )JS");
  ASSERT_TRUE(r.is_object()) << r.dump();
  const std::pair<const char*, const char*> rows[] = {
      {"allowOnce", "allow"}, {"deny", "reject"}, {"allowForSession", "always"}};
  for (const auto& [decision, option] : rows) {
    SCOPED_TRACE(decision);
    const core::Json& answer = r[decision];
    ASSERT_TRUE(answer.is_object()) << r.dump();
    ASSERT_TRUE(answer["reply"].contains("ok")) << answer["reply"].dump();
    EXPECT_EQ(answer["reply"]["ok"]["pendingApproval"], nullptr) << answer["reply"].dump();
    EXPECT_EQ(answer["finished"]["ok"], true) << answer.dump();
    EXPECT_EQ(answer["finished"]["stoppedByBuilder"], false) << answer.dump();
    EXPECT_EQ(answer["last"], std::string("Hello from the SDK agent. Permission: ") + option + ".") << answer.dump();
  }
}

}  // namespace
}  // namespace vz::app::chat_commands
