// The terminal commands end to end: a page in a real web view starts a
// shell in a workspace through the real bridge and the program's
// dispatcher, types into it, resizes it, reads it and ends it, and launches
// a workspace's panes at once.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "agents/mind/agent_mind.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "app/test_support/catalog_page.hpp"
#include "app/test_support/shell_harness.hpp"
#include "app/test_support/test_services.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::terminal_commands {
namespace {

// Runs the terminal commands from JavaScript in a web view and checks the results in C++. Each
// test gives a script to run_page, which puts the shared helpers and the workspace id in front of
// it, runs it in the main window and hands back one JSON object. The helpers turn a refused
// command into an { error } value, so a refusal reaches the checks as data instead of ending the
// script. What the page can't see, such as the sessions still held, is read from the terminal
// manager in the same process.
[[maybe_unused]] ::testing::Environment* const kHome =
    ::testing::AddGlobalTestEnvironment(new app::testing::WebViewHome);

// Helpers the page's scripts share: `call` settles a command, `readUntil`
// polls a terminal's output until it holds a text.
constexpr std::string_view kPageHelpers = R"JS(
  const shell = window.__VZ_SHELL__;
  const call = (name, request) => shell.invoke(name, { request }).then((ok) => ({ ok }), (error) => ({ error }));
  const readUntil = async (sessionId, owner, needle) => {
    let text = "";
    for (let i = 0; i < 40 && !text.includes(needle); ++i) {
      const reply = await call("read_terminal_output", { sessionId, owner });
      if (!reply.ok || reply.ok.kind === "exited") break;
      if (reply.ok.kind === "output") text += atob(reply.ok.bytesBase64);
    }
    return text.includes(needle);
  };
)JS";

// The members' order carries meaning: the dispatcher is built from the state, so the state must be
// declared above it, and the reverse order of destruction keeps both the state and the folder with
// the database file until the users of them are gone.
class TerminalCommandsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The result isn't checked here: each test does that itself, after its display check.
    shell_ = app::testing::catalog_page_shell(dispatcher_, loaded_);
    // A shell that reads no start-up files of this machine's account.
    ::setenv("SHELL", "/bin/sh", 1);
    // An ASSERT that fails in SetUp makes GoogleTest skip the test's body but still run TearDown,
    // so TearDown must cope with a half-built fixture.
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
    // The home folder is known only once the services exist, so the project folder and its
    // enrolment have to follow them.
    std::filesystem::create_directories(services_->folders.home / "project");
    auto enrolled = vz::testing::run_to_completion(persistence::add_workspace(
        services_->persistence, services_->folders.home / "project", services_->folders.home));
    ASSERT_TRUE(enrolled.has_value());
    workspace_ = enrolled->summary.id;
  }
  // The page goes first, so that no web view is left to send commands while the runtime stops.
  void TearDown() override {
    shell_.reset();
    state_.stop_runtime();
  }

  // The script shares one scope with the helpers, so it must not declare `shell`, `call`,
  // `readUntil` or `workspaceId` again: a second `const` of the same name is a syntax error and
  // nothing would run. The id is pasted into a quoted literal unescaped, which holds because a
  // UUID's text has no quotes or backslashes.
  core::Json run_page(const std::string& script) {
    std::string whole =
        std::string(kPageHelpers) + "const workspaceId = \"" + workspace_.to_string() + "\";\n" + script;
    return app::testing::run_in_main_window(*shell_, *loaded_, whole);
  }

  vz::testing::TempDir dir_;
  AppState state_;
  std::shared_ptr<commands::Dispatcher> dispatcher_ = std::make_shared<commands::Dispatcher>(state_);
  // The same set goes to the page shell in SetUp and to run_in_main_window in run_page, so both
  // must be given this pointer and not a copy of the set.
  std::shared_ptr<std::set<std::string>> loaded_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<AppModules> services_;
  core::Uuid workspace_;
};

TEST_F(TerminalCommandsPage, ThePageRunsAShellInAWorkspace) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // The needles are chosen so that the terminal's echo of the typed text can't match them. The
  // typed line holds "page-$((20+1))", and only a shell that evaluates it prints "page-21". `stty
  // size` prints rows before columns, so the resize to 90 columns and 31 rows must read back as
  // "31 90".
  const core::Json results = run_page(R"JS(
    const sessionId = crypto.randomUUID();
    const owner = { kind: "workspace", workspaceId, profile: { kind: "default" } };
    const started = await call("start_terminal", { sessionId, owner, rows: 24, columns: 80, confirmedByBuilder: true });
    const written = await call("write_terminal", { sessionId, owner, input: "echo page-$((20+1))\n" });
    const echoed = await readUntil(sessionId, owner, "page-21");
    const resized = await call("resize_terminal", { sessionId, owner, columns: 90, rows: 31 });
    await call("write_terminal", { sessionId, owner, input: "stty size\n" });
    const sized = await readUntil(sessionId, owner, "31 90");
    const ended = await call("terminate_terminal", { sessionId, owner });
    const after = await call("write_terminal", { sessionId, owner, input: "x" });
    return { started, written, echoed, resized, sized, ended, after, sessionId };
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  EXPECT_EQ(results["started"]["ok"]["sessionId"], results["sessionId"]) << results.dump();
  EXPECT_EQ(results["started"]["ok"]["attachedToExisting"], false);
  // A command with nothing to report answers null, so a null `ok` is success; a refusal would have
  // filled `error` instead.
  EXPECT_TRUE(results["written"]["ok"].is_null());
  EXPECT_EQ(results["echoed"], true);
  EXPECT_TRUE(results["resized"]["ok"].is_null());
  EXPECT_EQ(results["sized"], true);
  EXPECT_EQ(results["ended"]["ok"]["terminated"], true);
  EXPECT_EQ(results["after"]["error"]["message"], "The terminal request is invalid.");
  // Ending a terminal must also remove it from the manager, not just stop its shell.
  EXPECT_TRUE(services_->terminals->terminal_manager->session_ids().empty());
}

TEST_F(TerminalCommandsPage, ThePageLaunchesSeatsAndAFailedSeatLeavesNothing) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // In the template string `${n}` is filled in by JavaScript, while `$((` is left for the shell:
  // seat 2 starts with "echo seat2-$((2*11))" and prints "seat2-22". Slot indexes count from 0, so
  // the slot with index 1 is the one searched for "seat2-22". The repeated launch uses the same
  // request id, the failing one a new id. If the first launch is refused, the loop runs over an
  // empty list and the script still returns.
  const core::Json results = run_page(R"JS(
    const launch = (requestId, seats) =>
      call("launch_workspace_terminals", { workspaceId, requestId, seats, task: "", columns: 80, rows: 24, confirmedByBuilder: true });
    const requestId = crypto.randomUUID();
    const seats = [1, 2, 3].map((n) => ({ engine: "terminal", startup: `echo seat${n}-$((${n}*11))`, label: `Seat ${n}` }));
    const launched = await launch(requestId, seats);
    const echoed = [];
    for (const slot of launched.ok ? launched.ok.slots : []) {
      const owner = { kind: "workspaceLaunch", workspaceId, paneId: slot.paneId, engine: slot.engine };
      echoed.push(await readUntil(slot.sessionId, owner, `seat${slot.index + 1}-${(slot.index + 1) * 11}`));
    }
    const repeated = await launch(requestId, seats);
    const failed = await launch(crypto.randomUUID(), [{ engine: "terminal" }, { engine: "codex" }]);
    return { launched, echoed, repeated, failed };
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  // This must be fatal, since the next check indexes the third slot.
  ASSERT_EQ(results["launched"]["ok"]["slots"].size(), 3u) << results.dump();
  EXPECT_EQ(results["launched"]["ok"]["slots"][2]["roleLabel"], "Seat 3");
  EXPECT_EQ(results["echoed"], core::Json::array({true, true, true}));
  EXPECT_EQ(results["repeated"]["ok"]["attachedToExisting"], true);
  // The page's objects keep no member order.
  EXPECT_EQ(nlohmann::json::parse(results["repeated"]["ok"]["slots"].dump()),
            nlohmann::json::parse(results["launched"]["ok"]["slots"].dump()));
  EXPECT_EQ(results["failed"]["error"]["code"], "terminal_unavailable");
  // The first launch gives three sessions, the repeat joins them and adds none, and the refused
  // launch must add none either, although its first seat is a plain terminal like those that
  // started.
  EXPECT_EQ(services_->terminals->terminal_manager->session_ids().size(), 3u) << "only the first launch's panes run";
}

TEST_F(TerminalCommandsPage, ThePageStartsAnAgentPane) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // A stand-in Claude Code on a PATH of this test's own.
  const std::filesystem::path bin = dir_ / "agents-bin";
  std::filesystem::create_directories(bin);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  // That has to happen before the program is started, because Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(bin / "claude") << "#!/bin/sh\necho agent-up\nread line\necho \"agent-read:$line\"\n";
  ::chmod((bin / "claude").c_str(), 0755);
  const char* path = std::getenv("PATH");
  // The value is copied because a later setenv may invalidate the pointer that getenv gave. An
  // unset PATH is saved as an empty string and is put back as empty, not as unset.
  const std::string saved = path ? path : "";
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  // PATH must stay changed until the script is done, as the agent is started from within it, and
  // it is put back before the first ASSERT, which could leave the test early. The input ends in
  // "\r", as the Enter key sends it; the terminal turns that into the newline that `read` waits
  // for.
  const core::Json results = run_page(R"JS(
    const sessionId = crypto.randomUUID();
    const owner = { kind: "workspaceLaunch", workspaceId, paneId: crypto.randomUUID(), engine: "claude-code" };
    const started = await call("start_terminal", { sessionId, owner, rows: 24, columns: 80, confirmedByBuilder: true });
    const up = await readUntil(sessionId, owner, "agent-up");
    await call("write_terminal", { sessionId, owner, input: "hello\r" });
    const read = await readUntil(sessionId, owner, "agent-read:hello");
    return { started, up, read, sessionId };
  )JS");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(results.is_object()) << results.dump();
  EXPECT_EQ(results["started"]["ok"]["sessionId"], results["sessionId"]) << results.dump();
  // Parsing both sides into nlohmann::json, which sorts members by key, makes the comparison
  // independent of member order.
  EXPECT_EQ(nlohmann::json::parse(results["started"]["ok"]["restore"].dump()),
            nlohmann::json::parse(R"({"kind":"startedFresh","reason":"noConversation"})"));
  EXPECT_EQ(results["up"], true);
  EXPECT_EQ(results["read"], true);
}

TEST_F(TerminalCommandsPage, ThePageOpensAStandingAgentsTerminal) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // A stand-in Gemini that echoes what it reads, and a Gemini Agent with
  // its home.
  testing::FakeAgentPrograms programs(dir_.path(), {"gemini"},
                                      "echo agent-up\nwhile IFS= read -r line; do echo \"agent-read:[$line]\"; done\n");
  const core::Uuid agent = core::Uuid::v4();
  auto profile = domain::AgentProfile::create(agent, "Scout", domain::AgentEngine::Gemini, "Page brief", 1);
  ASSERT_TRUE(profile.has_value());
  ASSERT_TRUE(persistence::create_agent_profile(services_->persistence.database(), *profile).has_value());
  // The agent's home is resolved ahead of the page's start, and the coroutine is run to its end on
  // the state's own runtime.
  ASSERT_TRUE(pty::testing::block_on(state_.runtime().executor(),
                                     services_->agent_runtime->agent_minds->resolve_home_for_process(agent))
                  .has_value());
  const core::Json results = run_page(R"JS(
    const sessionId = crypto.randomUUID();
    const owner = { kind: "agent", agentId: ")JS" +
                                      agent.to_string() + R"JS(", paneId: crypto.randomUUID() };
    const started = await call("start_terminal", { sessionId, owner, rows: 24, columns: 80, confirmedByBuilder: true });
    const briefed = await readUntil(sessionId, owner, "agent-read:[Page brief]");
    const again = await call("start_terminal", { sessionId, owner, rows: 24, columns: 80, confirmedByBuilder: true });
    return { started, briefed, again, sessionId };
  )JS");
  ASSERT_TRUE(results.is_object()) << results.dump();
  EXPECT_EQ(results["started"]["ok"]["sessionId"], results["sessionId"]) << results.dump();
  EXPECT_EQ(nlohmann::json::parse(results["started"]["ok"]["restore"].dump()),
            nlohmann::json::parse(R"({"kind":"startedFresh","reason":"namedAgent"})"));
  EXPECT_EQ(results["briefed"], true);
  EXPECT_EQ(results["again"]["ok"]["attachedToExisting"], true);
}

}  // namespace
}  // namespace vz::app::terminal_commands
