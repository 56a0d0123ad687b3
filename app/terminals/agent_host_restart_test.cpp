// Agent panes that the real terminal host holds across a real restart of
// the desktop side. A child process of this test runs the first desktop
// side: it starts a Claude Code pane and a Gemini pane (stand-ins on a PATH
// of the test's own) in the host, reports them and is killed with SIGKILL.
// The second desktop side then gives the Claude Code pane its hook tracking
// back (once), joins it, and retires the hooks when the host hands the pane
// back from the agent to the shell.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <tuple>

#include "agents/hooks/terminal_notification_hooks.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "app/test_support/desktop_side.hpp"
#include "domain/shell/pane_layout.hpp"
#include "domain/shell/workspace_pane_state.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/pty_host/host_files.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "persistence/workspaces/workspace_layout_store.hpp"
#include "terminals/commands/terminal_host_module.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"
#include "terminals/terminal_host/host_router.hpp"

extern char** environ;

namespace vz::app::terminal_commands::testing {
namespace {

namespace fs = std::filesystem;
using vz::app::testing::DesktopSide;

constexpr const char* kChildFolderVariable = "VZ_AGENT_RESTART_FOLDER";
// The first side reports on its standard error, on a line of its own that
// starts with this.
constexpr std::string_view kReportMark = "first-side-report ";

// Names the engines of the panes the first side starts, one after the
// other, when present in the folder.
constexpr std::string_view kEnginesFile = "first-side-engines";
// When present, the first side reports only once its panes' conversations
// are confirmed in their continuity records.
constexpr std::string_view kAwaitConversationsFile = "first-side-awaits-conversations";

// Says it is up, reads one line and ends (the host then hands the pane to
// its shell).
constexpr std::string_view kAgentScript = "echo agent-up\nread line\necho \"agent-read:$line\"\n";

core::Json restart_pane_owner(core::Uuid workspace, core::Uuid pane, std::string_view engine) {
  return core::Json{{"kind", "workspaceLaunch"},
                    {"workspaceId", workspace.to_string()},
                    {"paneId", pane.to_string()},
                    {"engine", engine}};
}

// Reads answers (each waits at most a second for output) until the output
// holds `needle`, the terminal exits or `reads` answers came.
std::string read_output_until(DesktopSide& side, core::Uuid session, const core::Json& owner, std::string_view needle,
                              int reads = 60) {
  std::string text;
  for (int i = 0; i < reads && text.find(needle) == std::string::npos; ++i) {
    auto reply = side.call("read_terminal_output", core::Json{{"sessionId", session.to_string()}, {"owner", owner}});
    if (!reply || (*reply)["kind"] == "exited") break;
    if ((*reply)["kind"] == "output") {
      text += core::to_string(*core::base64_decode((*reply)["bytesBase64"].get<std::string>()));
    }
  }
  return text;
}

// The first desktop side, in a process of its own: run only by the test
// below, which kills it.
TEST(AgentHostRestartChild, StartsAgentPanesInTheHostAndWaitsToBeKilled) {
  const char* folder = std::getenv(kChildFolderVariable);
  if (folder == nullptr) GTEST_SKIP() << "the first desktop side of AgentHostRestart";
  // Never outlives the test that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  DesktopSide side{fs::path(folder)};
  ASSERT_TRUE(side.call("terminal_host_set_keep_agents_running", core::Json{{"schemaVersion", 1}, {"enabled", true}}));
  const fs::path home = fs::canonical(fs::path(folder) / "home");
  auto enrolled = pty::testing::block_on(
      side.state.runtime().executor(), persistence::add_workspace(side.services->persistence, home / "project", home));
  ASSERT_TRUE(enrolled.has_value());
  const core::Uuid workspace = enrolled->summary.id;
  std::ostringstream report;
  report << workspace.to_string();
  std::optional<core::Uuid> claude;
  std::vector<core::Uuid> panes;
  // The engines of the panes to start, when the test names them.
  std::vector<std::string> engines = {"claude-code", "gemini"};
  if (std::ifstream named(fs::path(folder) / kEnginesFile); named) {
    engines.clear();
    for (std::string engine; named >> engine;) engines.push_back(engine);
  }
  for (const std::string& engine : engines) {
    const core::Uuid session = core::Uuid::v4();
    const core::Uuid pane = core::Uuid::v4();
    const core::Json owner = restart_pane_owner(workspace, pane, engine);
    auto started = side.call("start_terminal", core::Json{{"sessionId", session.to_string()},
                                                          {"owner", owner},
                                                          {"rows", 24},
                                                          {"columns", 80},
                                                          {"confirmedByBuilder", true}});
    ASSERT_TRUE(started.has_value()) << started.error().dump();
    auto terminal = side.services->terminals->terminal_manager->admitted(session);
    ASSERT_TRUE(terminal && terminal->persistent) << engine << " runs in the terminal host";
    ASSERT_NE(read_output_until(side, session, owner, "agent-up").find("agent-up"), std::string::npos);
    report << ' ' << session.to_string() << ' ' << pane.to_string();
    panes.push_back(pane);
    if (!claude) claude = session;
  }
  ASSERT_TRUE(side.services->agent_runtime->agent_hooks->is_registered(*claude))
      << "its hooks were prepared at the start";
  // When the test asks, the panes' conversations are on record first.
  if (fs::exists(fs::path(folder) / kAwaitConversationsFile)) {
    for (const core::Uuid pane : panes) {
      ASSERT_TRUE(pty::testing::eventually(
          [&] {
            auto stored = persistence::load_agent_pane_continuity(side.services->persistence.database(), pane);
            return stored && *stored && (*stored)->conversation &&
                   (*stored)->conversation->state == persistence::AgentConversationState::Confirmed;
          },
          std::chrono::seconds(20)))
          << "the pane's hook confirmed its conversation";
    }
  }
  report << '\n';
  const std::string line = std::string(kReportMark) + report.str();
  ASSERT_EQ(::write(STDERR_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  for (;;) ::pause();
}

class AgentHostRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"home/project", "data", "shell", "bin"}) fs::create_directories(dir_ / name);
    fs::create_symlink(VZ_PTY_HOST_PROGRAM, dir_ / "bin" / "velmora-pty-host");
    ::setenv("SHELL", "/bin/sh", 1);
    programs_.emplace(dir_.path(), std::initializer_list<const char*>{"claude", "gemini"}, std::string(kAgentScript));
  }
  void TearDown() override {
    reaper_.reset();  // kills and reaps a first side that still runs
    kill_host();
    programs_.reset();
  }
  // Ends the terminal host, and with it every session it holds.
  void kill_host() {
    const fs::path host_folder = fs::canonical(dir_ / "shell") / "pty-host";
    if (auto record = pty::HostInfo::read(pty::HostPaths(host_folder).info()); record) ::kill(record->pid, SIGKILL);
  }

  // Starts the first desktop side (this test program, running only the
  // child test) through the reaper; answers its report line.
  std::string run_first_side() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    core::UniqueFd read_end(ends[0]), write_end(ends[1]);
    core::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    std::vector<pty::EnvironmentEntry> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      const std::size_t equals = text.find('=');
      if (equals != std::string_view::npos) environment.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    environment.emplace_back(std::string(kChildFolderVariable), dir_.path().string());
    auto started = reaper_->handle().start_piped_child(
        pty::PipedChildStart{.command = {.program = fs::read_symlink("/proc/self/exe").string(),
                                         .arguments = {"--gtest_filter=AgentHostRestartChild.*"},
                                         .working_directory = fs::current_path().string(),
                                         .environment = std::move(environment)},
                             .stdio = {.input = null.get(), .output = write_end.get(), .error = write_end.get()},
                             .stop = pty::StopState::create()});
    EXPECT_TRUE(started.has_value());
    if (!started) return {};
    child_ = *started;
    write_end.reset();
    std::string text;
    char byte = 0;
    pollfd waiting{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    for (;;) {
      const std::size_t mark = text.find(kReportMark);
      if (mark != std::string::npos && text.find('\n', mark) != std::string::npos) {
        return text.substr(mark + kReportMark.size(), text.find('\n', mark) - mark - kReportMark.size() + 1);
      }
      if (::poll(&waiting, 1, 120'000) != 1 || ::read(read_end.get(), &byte, 1) != 1) {
        ADD_FAILURE() << "the first desktop side ended without its report; it wrote:\n" << text;
        return {};
      }
      text += byte;
    }
  }

  // Runs the first side, then kills it once it reported: its report's ids
  // (the workspace, then the session and pane of each pane in order), none
  // when it reported nothing.
  // The ids the first desktop side reports: its workspace, then each of its
  // two agent sessions with its pane.
  struct FirstSide {
    std::string workspace, first, first_pane, second, second_pane;
  };

  // Runs the first desktop side and kills it once it reported; nothing when
  // it reported too few ids.
  std::optional<FirstSide> run_and_kill_first_side() {
    std::istringstream report(run_first_side());
    FirstSide side;
    report >> side.workspace >> side.first >> side.first_pane >> side.second >> side.second_pane;
    if (side.second_pane.empty()) return std::nullopt;
    EXPECT_EQ(::kill(child_.pid, SIGKILL), 0);
    EXPECT_TRUE(child_.exit->wait_blocking().signal.has_value());
    return side;
  }

  vz::testing::TempDir dir_;
  std::optional<FakeAgentPrograms> programs_;
  core::SystemClock clock_;
  std::unique_ptr<pty::ChildReaper> reaper_ = std::make_unique<pty::ChildReaper>(clock_);
  pty::WatchedChild child_;
};

TEST_F(AgentHostRestart, HooksComeBackOnceAfterAKilledDesktopSideAndRetireAtTheHandBack) {
  std::istringstream report(run_first_side());
  std::string workspace_text, claude_text, claude_pane_text, gemini_text, gemini_pane_text;
  report >> workspace_text >> claude_text >> claude_pane_text >> gemini_text >> gemini_pane_text;
  ASSERT_FALSE(gemini_pane_text.empty()) << "the first desktop side did not report its panes";
  ASSERT_EQ(::kill(child_.pid, SIGKILL), 0);
  const pty::TerminalExitStatus ended = child_.exit->wait_blocking();
  ASSERT_TRUE(ended.signal.has_value()) << "the first side ended before it was killed";
  const core::Uuid workspace = *core::Uuid::parse(workspace_text);
  const core::Uuid claude = *core::Uuid::parse(claude_text);
  const core::Uuid gemini = *core::Uuid::parse(gemini_text);

  DesktopSide second(dir_.path());
  // Start-up has connected to the host and started the re-adoption.
  (void)pty::testing::block_on(second.state.runtime().executor(),
                               second.services->terminal_host->tasks.join("terminal_host.startup"));
  terminals::TerminalManager manager = *second.services->terminals->terminal_manager;
  // Whichever pass ran first, the Claude Code pane is tracked once and the
  // Gemini pane never; a pass after that finds nothing to do.
  (void)pty::testing::block_on(second.state.runtime().executor(), manager.readopt_live_host_sessions());
  EXPECT_TRUE(second.services->agent_runtime->agent_hooks->is_registered(claude));
  EXPECT_TRUE(second.services->agent_runtime->agent_hooks->has_continuity(claude))
      << "its hook calls feed the pane's continuity again";
  EXPECT_FALSE(second.services->agent_runtime->agent_hooks->is_registered(gemini));
  EXPECT_EQ(pty::testing::block_on(second.state.runtime().executor(), manager.readopt_live_host_sessions()), 0u);

  // The pane joins its agent, which is still running in the host.
  const core::Json owner = restart_pane_owner(workspace, *core::Uuid::parse(claude_pane_text), "claude-code");
  auto joined = second.call("attach_terminal", core::Json{{"sessionId", claude_text}, {"owner", owner}});
  ASSERT_TRUE(joined.has_value()) << joined.error().dump();
  ASSERT_FALSE(joined->is_null());
  EXPECT_EQ((*joined)["attachedToExisting"], true);
  EXPECT_TRUE(second.services->agent_runtime->agent_hooks->is_registered(claude))
      << "the join keeps the re-adopted tracking";

  // The agent ends; the host hands the pane to its shell, and the hooks go.
  auto write = [&](std::string input) {
    return second.call("write_terminal",
                       core::Json{{"sessionId", claude_text}, {"owner", owner}, {"input", std::move(input)}});
  };
  ASSERT_TRUE(write("bye\r").has_value());
  ASSERT_NE(read_output_until(second, claude, owner, "agent-read:bye").find("agent-read:bye"), std::string::npos);
  std::string text;
  for (int attempt = 0; attempt < 20 && text.find("handed-2") == std::string::npos; ++attempt) {
    ASSERT_TRUE(write("echo handed-$((1+1))\r").has_value());
    text += read_output_until(second, claude, owner, "handed-2", 3);
  }
  ASSERT_NE(text.find("handed-2"), std::string::npos) << text;
  EXPECT_TRUE(pty::testing::eventually([&] {
    return !second.services->agent_runtime->agent_hooks->is_registered(claude);
  })) << "interrupted, then forgotten";
}

// A stand-in Claude Code that, once the test lets it (a file "go" in the
// test's folder), runs the hook commands of its settings file as Claude
// Code does: a question for the user and the end of a turn, one after the
// other. The first of the two panes asks first and then ends its turn; the
// second ends its turn and then asks. Each notes its session in a file
// named after its order, and says when both calls went out.
std::string retained_hooks_agent(const fs::path& folder) {
  const std::string dir = folder.string();
  return R"script(settings=
while [ $# -gt 0 ]; do
  if [ "$1" = --settings ]; then settings=$2; shift; fi
  shift
done
hook() {
  command=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["hooks"][sys.argv[2]][0]["hooks"][0]["command"])' "$settings" "$1")
  printf '%s' "$2" | /bin/sh -c "$command"
}
ask='{"hook_event_name":"Notification","notification_type":"elicitation_dialog","message":"Which one?"}'
stop='{"hook_event_name":"Stop"}'
echo agent-up
while [ ! -e ')script" +
         dir + R"script(/go' ]; do sleep 0.05; done
if mkdir ')script" +
         dir + R"script(/first' 2>/dev/null; then
  hook Notification "$ask"; hook Stop "$stop"; order=asked-first
else
  hook Stop "$stop"; hook Notification "$ask"; order=asked-last
fi
basename "$settings" .json > ')script" +
         dir + R"script(/'$order.tmp
mv ')script" +
         dir + R"script(/'$order.tmp ')script" + dir + R"script(/'$order
read line
)script";
}

class RetainedHooksAfterARestart : public AgentHostRestart {
 protected:
  void SetUp() override {
    AgentHostRestart::SetUp();
    programs_.reset();
    programs_.emplace(dir_.path(), std::initializer_list<const char*>{"claude"}, retained_hooks_agent(dir_.path()));
    std::ofstream(dir_ / kEnginesFile) << "claude-code claude-code\n";
  }

  // The session id a finished agent noted in `name`.
  std::optional<core::Uuid> noted(std::string_view name) const {
    std::ifstream file(dir_ / std::string(name));
    std::string text;
    if (!(file >> text)) return std::nullopt;
    return core::Uuid::parse(text);
  }
};

TEST_F(RetainedHooksAfterARestart, CallsTheHostKeptWhileNobodyListenedAreReplayedInOrder) {
  const std::optional<FirstSide> side = run_and_kill_first_side();
  ASSERT_TRUE(side) << "the first desktop side did not report its panes";
  const auto& [workspace_text, first_text, first_pane_text, second_text, second_pane_text] = *side;

  // With no desktop side listening the agents post their hooks; the host
  // answers them itself and keeps them.
  std::ofstream(dir_ / "go") << "";
  ASSERT_TRUE(
      pty::testing::eventually([&] { return noted("asked-first") && noted("asked-last"); }, std::chrono::seconds(30)));
  const core::Uuid asked_first = *noted("asked-first");
  const core::Uuid asked_last = *noted("asked-last");
  const core::Uuid workspace = *core::Uuid::parse(workspace_text);
  std::map<core::Uuid, core::Uuid> panes = {{*core::Uuid::parse(first_text), *core::Uuid::parse(first_pane_text)},
                                            {*core::Uuid::parse(second_text), *core::Uuid::parse(second_pane_text)}};
  ASSERT_TRUE(panes.contains(asked_first) && panes.contains(asked_last) && asked_first != asked_last);

  DesktopSide second(dir_.path());
  (void)pty::testing::block_on(second.state.runtime().executor(),
                               second.services->terminal_host->tasks.join("terminal_host.startup"));
  terminals::TerminalManager manager = *second.services->terminals->terminal_manager;
  // After this pass, whichever pass re-adopted the panes has replayed them.
  (void)pty::testing::block_on(second.state.runtime().executor(), manager.readopt_live_host_sessions());

  // The panes join their agents: a question that came after the turn's end
  // still waits for the user; one answered by the turn's end does not.
  for (const auto& [session, waiting] : {std::pair{asked_first, false}, std::pair{asked_last, true}}) {
    const core::Json owner = restart_pane_owner(workspace, panes[session], "claude-code");
    auto joined = second.call("attach_terminal", core::Json{{"sessionId", session.to_string()}, {"owner", owner}});
    ASSERT_TRUE(joined.has_value()) << joined.error().dump();
    ASSERT_FALSE(joined->is_null());
    auto read = second.call("read_terminal_output", core::Json{{"sessionId", session.to_string()}, {"owner", owner}});
    ASSERT_TRUE(read.has_value()) << read.error().dump();
    EXPECT_EQ((*read)["waitingForInput"], waiting) << (waiting ? "asked last: " : "asked first: ") << read->dump();
    EXPECT_FALSE(read->contains("turnStartedAtUnixMs")) << read->dump();
  }
  // Taken once: the host keeps nothing more for them.
  for (const core::Uuid session : {asked_first, asked_last}) {
    auto kept =
        pty::testing::block_on(second.state.runtime().executor(),
                               second.services->terminal_host->terminal_host_backend->take_retained_hooks(session));
    EXPECT_TRUE(kept.empty());
  }
}

// Stand-in Claude Code and Codex programs that start conversations with
// transcripts in the homes of the test, confirm them through their hooks,
// and say which conversation they were asked to reopen.
class ConversationsAfterARestart : public AgentHostRestart {
 protected:
  void SetUp() override {
    AgentHostRestart::SetUp();
    programs_.reset();
    const std::string home = fs::canonical(dir_ / "home").string();
    programs_.emplace(dir_.path(), std::initializer_list<const char*>{"claude", "codex"},
                      "exec /usr/bin/python3 '" + vz::testing::fixture_path("fake_engines/resume_agent.py").string() +
                          "' '" + home + "' \"$0\" \"$@\"\n");
    std::ofstream(dir_ / kEnginesFile) << "claude-code codex\n";
    std::ofstream(dir_ / kAwaitConversationsFile) << "";
  }
};

TEST_F(ConversationsAfterARestart, AKilledDesktopReopensEachPanesConversation) {
  const std::optional<FirstSide> side = run_and_kill_first_side();
  ASSERT_TRUE(side) << "the first desktop side did not report its panes";
  const auto& [workspace_text, claude_text, claude_pane_text, codex_text, codex_pane_text] = *side;
  // The machine restarts, as it were: no terminal holds the agents anymore.
  kill_host();

  DesktopSide second(dir_.path());
  const core::Uuid workspace = *core::Uuid::parse(workspace_text);
  for (const auto& [pane_text, engine] :
       {std::pair{claude_pane_text, "claude-code"}, std::pair{codex_pane_text, "codex"}}) {
    const core::Uuid pane = *core::Uuid::parse(pane_text);
    auto stored = persistence::load_agent_pane_continuity(second.services->persistence.database(), pane);
    ASSERT_TRUE(stored && *stored && (*stored)->conversation) << engine;
    const std::string conversation = (*stored)->conversation->id;
    const core::Uuid session = core::Uuid::v4();
    const core::Json owner = restart_pane_owner(workspace, pane, engine);
    auto started = second.call("start_terminal", core::Json{{"sessionId", session.to_string()},
                                                            {"owner", owner},
                                                            {"rows", 24},
                                                            {"columns", 80},
                                                            {"confirmedByBuilder", true}});
    ASSERT_TRUE(started.has_value()) << engine << ": " << started.error().dump();
    EXPECT_EQ((*started)["restore"], (core::Json{{"kind", "resumed"}})) << engine;
    const std::string text = read_output_until(second, session, owner, "agent-resumed:");
    EXPECT_NE(text.find("agent-resumed:" + conversation), std::string::npos) << engine << ": " << text;
  }
}

// The panes of the first side, shown in the workspace's saved layout: one
// tab with each agent pane in a leaf of its own, labelled with its engine.
domain::WorkspacePaneState restart_layout(
    core::Uuid workspace, const std::vector<std::tuple<core::Uuid, core::Uuid, domain::AgentEngine>>& panes) {
  std::vector<domain::PaneNode> leaves;
  for (const auto& [session, pane, engine] : panes) {
    const std::string name(domain::agent_engine_id(engine));
    leaves.push_back(domain::PaneNode::leaf(
        core::Uuid::v4(), domain::TerminalPane{.session_id = session,
                                               .runtime = domain::WorkspaceTerminalRuntime{.pane_id = pane,
                                                                                           .engine = engine,
                                                                                           .display_name = name,
                                                                                           .role_label = std::nullopt,
                                                                                           .work_title = std::nullopt,
                                                                                           .agent_name = std::nullopt},
                                               .label = name}));
  }
  const core::Uuid focused = leaves.front().id();
  std::vector<double> ratios(leaves.size(), 1.0 / static_cast<double>(leaves.size()));
  const core::Uuid tab = core::Uuid::v4();
  domain::WorkspacePaneState layout{
      .workspace_id = workspace, .tabs = {}, .active_tab_id = tab, .fullscreen_leaf_id = std::nullopt};
  layout.tabs.push_back({.id = tab,
                         .title = "Agents",
                         .root = domain::PaneNode::split(core::Uuid::v4(), domain::PaneAxis::Vertical,
                                                         std::move(leaves), std::move(ratios)),
                         .focused_leaf_id = focused});
  return layout;
}

// After a restart the user is asked once about the panes whose terminals
// are gone; a resumed program that gives up at once is marked on its pane.
TEST_F(ConversationsAfterARestart, TheStartUpPromptAsksAboutGonePanesAndMarksAResumeThatFailsAtOnce) {
  const std::optional<FirstSide> side = run_and_kill_first_side();
  ASSERT_TRUE(side) << "the first desktop side did not report its panes";
  const auto& [workspace_text, claude_text, claude_pane_text, codex_text, codex_pane_text] = *side;
  const core::Uuid workspace = *core::Uuid::parse(workspace_text);
  const core::Uuid claude_pane = *core::Uuid::parse(claude_pane_text);
  const core::Uuid codex_pane = *core::Uuid::parse(codex_pane_text);
  const domain::WorkspacePaneState layout =
      restart_layout(workspace, {{*core::Uuid::parse(claude_text), claude_pane, domain::AgentEngine::ClaudeCode},
                                 {*core::Uuid::parse(codex_text), codex_pane, domain::AgentEngine::Codex}});
  {
    // The terminal host still holds both agents: nothing to ask.
    DesktopSide second(dir_.path());
    ASSERT_TRUE(persistence::save_workspace_layout(second.services->persistence.database(), layout).has_value());
    auto asked = second.call("resume_prompt_get", core::Json{{"schemaVersion", 1}});
    ASSERT_TRUE(asked.has_value()) << asked.error().dump();
    EXPECT_EQ((*asked)["status"], "quiet") << asked->dump();
  }
  // The machine restarts, as it were; the programs now give up at once.
  kill_host();
  programs_.reset();
  programs_.emplace(dir_.path(), std::initializer_list<const char*>{"claude", "codex"},
                    std::string("echo agent-gives-up\nexit 1\n"));

  DesktopSide third(dir_.path());
  std::mutex marked_mutex;
  std::vector<core::Uuid> marked;  // guarded by marked_mutex
  third.services->terminals->continuity_sink->set_attention_listener([&](const core::Uuid& pane) {
    std::lock_guard lock(marked_mutex);
    marked.push_back(pane);
  });
  auto asked = third.call("resume_prompt_get", core::Json{{"schemaVersion", 1}});
  ASSERT_TRUE(asked.has_value()) << asked.error().dump();
  EXPECT_EQ(
      *asked,
      (core::Json{
          {"schemaVersion", 1},
          {"status", "pending"},
          {"reason", "restart"},
          {"agents",
           {{{"paneId", claude_pane_text},
             {"engine", "claude-code"},
             {"title", "claude-code"},
             {"workspaceName", "project"}},
            {{"paneId", codex_pane_text}, {"engine", "codex"}, {"title", "codex"}, {"workspaceName", "project"}}}},
          {"total", 2}}));
  const core::Uuid session = core::Uuid::v4();
  const core::Json start{{"sessionId", session.to_string()},
                         {"owner", restart_pane_owner(workspace, claude_pane, "claude-code")},
                         {"rows", 24},
                         {"columns", 80},
                         {"confirmedByBuilder", true}};
  auto held = third.call("start_terminal", start);
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error()["code"], "terminal_resume_awaiting_choice");

  auto answered = third.call("resume_prompt_answer",
                             core::Json{{"schemaVersion", 1}, {"choice", "resumeAll"}, {"alwaysResume", false}});
  ASSERT_TRUE(answered.has_value()) << answered.error().dump();
  EXPECT_EQ((*answered)["status"], "quiet");
  auto started = third.call("start_terminal", start);
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  EXPECT_EQ((*started)["restore"], (core::Json{{"kind", "resumed"}}));
  auto terminal = third.services->terminals->terminal_manager->admitted(session);
  ASSERT_TRUE(terminal && terminal->persistent) << "the terminal host runs the resumed program";
  EXPECT_TRUE(pty::testing::eventually(
      [&] {
        std::lock_guard lock(marked_mutex);
        return marked == std::vector<core::Uuid>{claude_pane};
      },
      std::chrono::seconds(10)))
      << "the pane asks for attention once";
  auto stored = persistence::load_agent_pane_continuity(third.services->persistence.database(), claude_pane);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->attention.has_value()) << "its record says the resume failed";
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
