// Workspace agent panes and the real terminal host: a host that refuses the
// start (it holds as many sessions as it may) leaves the pane to this
// process, a pane joined again while the host holds its agent keeps its
// hooks' continuity, and a plain pane whose host was killed shows its last
// screen and says it is a new shell. Stand-in agents on a PATH of the
// test's own, real pseudo-terminals, the real daemon.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "agents/hooks/terminal_notification_hooks.hpp"
#include "agents/runtime/agent_runtime_module.hpp"
#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "app/test_support/desktop_side.hpp"
#include "libs/core/log.hpp"
#include "libs/pty_host/history/history_writer.hpp"
#include "libs/pty_host/host_files.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "terminals/commands/terminal_host_module.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/terminal_host/host_router.hpp"

namespace vz::app::terminal_commands::testing {
namespace {

namespace fs = std::filesystem;
using vz::app::testing::DesktopSide;

// Says who it is and what it was given, then waits for a line.
constexpr std::string_view kArgumentsAgent =
    "printf 'agent:%s' \"$(basename \"$0\")\"\nprintf ' [%s]' \"$@\"\nprintf ' <end>\\n'\nread line\n";

// The tests share one temporary directory, which stands for the machine's disk: the desktop side
// can be closed and opened again on it within a test. The host is a process of its own, found
// through the record it leaves in its folder, so closing the desktop side is not relied on to end
// it. The setting to keep agents running is turned on in every run, so that pane starts go to the
// host first.
class AgentPaneInTheHost : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"home/project", "data", "shell", "bin"}) fs::create_directories(dir_ / name);
    fs::create_symlink(VZ_PTY_HOST_PROGRAM, dir_ / "bin" / "velmora-pty-host");
    ::setenv("SHELL", "/bin/sh", 1);
    programs_.emplace(dir_.path(), std::initializer_list<const char*>{"claude"}, std::string(kArgumentsAgent));
    open_side();
    // Canonical paths have their symbolic links resolved, so the home folder and the project
    // inside it share one prefix even where the temporary directory is itself reached through a
    // link.
    const fs::path home = fs::canonical(dir_ / "home");
    auto enrolled =
        pty::testing::block_on(side_->state.runtime().executor(),
                               persistence::add_workspace(side_->services->persistence, home / "project", home));
    ASSERT_TRUE(enrolled.has_value());
    workspace_ = enrolled->summary.id;
  }
  void TearDown() override {
    side_.reset();
    kill_host();
    programs_.reset();
  }

  // Called again after a reset, this opens a new run on the same directory, which finds what the
  // earlier run stored.
  void open_side() {
    side_.emplace(dir_.path());
    ASSERT_TRUE(
        side_->call("terminal_host_set_keep_agents_running", core::Json{{"schemaVersion", 1}, {"enabled", true}}));
  }
  // The canonical call throws if the folder is missing, so this works only after SetUp has made
  // "shell".
  fs::path host_folder() const { return fs::canonical(dir_ / "shell") / "pty-host"; }
  // SIGKILL cannot be caught, so the host gets no chance to save on its way out: only what it had
  // already written remains. Without a readable record nothing is killed, and the call does not
  // wait for the process to be gone.
  void kill_host() const {
    if (auto record = pty::HostInfo::read(pty::HostPaths(host_folder()).info()); record) ::kill(record->pid, SIGKILL);
  }

  // Each call makes a new id, so two calls give two different panes. A test that starts the same
  // pane twice has to keep the owner it got.
  domain::TerminalOwner pane_owner(domain::AgentEngine engine) const {
    return domain::TerminalOwner{domain::TerminalOwner::WorkspaceLaunch{workspace_, core::Uuid::v4(), engine}};
  }
  // Hands back the reply unchecked. Repeating the call with the same session and owner asks to
  // join the running terminal.
  shell::CommandReply start(core::Uuid session, const domain::TerminalOwner& owner) {
    return side_->call("start_terminal", core::Json{{"sessionId", session.to_string()},
                                                    {"owner", domain::to_json(owner)},
                                                    {"rows", 24},
                                                    {"columns", 80},
                                                    {"confirmedByBuilder", true}});
  }
  std::string read_until(core::Uuid session, const domain::TerminalOwner& owner, std::string_view needle) {
    return side_->read_until(session, owner,
                             [&](std::string_view text) { return text.find(needle) != std::string_view::npos; });
  }
  // The log lines written while `act` runs, at `filter` and above.
  static std::string logged_while(const std::function<void()>& act, core::LogFilter filter = core::LogFilter::Info) {
    // The filter and the sink belong to the whole process, so both are changed only around the
    // call.
    const core::LogFilter before = core::log_filter();
    core::set_log_filter(filter);
    std::string lines;
    // The sink writes to a local string by reference, so it has to be replaced before this
    // function returns.
    core::set_log_sink([&](std::string_view line) {
      lines += line;
      lines += '\n';
    });
    act();
    // Once the sink is put back no other thread writes to the lines.
    core::set_log_sink({});
    core::set_log_filter(before);
    return lines;
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return pty::testing::block_on(side_->state.runtime().executor(), std::move(operation));
  }

  // Declared first and so destroyed last: the members below use files inside it.
  vz::testing::TempDir dir_;
  std::optional<FakeAgentPrograms> programs_;
  std::optional<DesktopSide> side_;
  core::Uuid workspace_;
};

// Fills the host, then starts one pane more. The start has to succeed in this process, leave the
// host's sessions as they were, and give the agent hooks that post to this process.
TEST_F(AgentPaneInTheHost, AHostThatHoldsAllItMayLeavesTheAgentToThisProcess) {
  // Other sessions fill the host up to its limit of 64.
  std::shared_ptr<platform::PersistentTerminalBackend> host = side_->services->terminal_host->terminal_host_backend;
  const domain::TerminalOwner shell_owner{domain::TerminalOwner::Workspace{workspace_, {}}};
  // The handles are kept to the end of the test, so none is dropped while the host has to stay
  // full.
  std::vector<platform::PersistentSpawn> held;
  for (int i = 0; i < 64; ++i) {
    // The exec replaces the shell with a sleep of 600 seconds, so each session goes on running
    // well past the end of the test and keeps its place in the host.
    auto spawned = run(
        host->spawn_with_fallback(pty::CreateArgs{.session_id = core::Uuid::v4(),
                                                  .owner_tag = *terminals::host_owner_tag(shell_owner, std::nullopt),
                                                  .launch = pty::testing::shell_launch("exec sleep 600"),
                                                  .fallback = {},
                                                  .hook_secret = {}}));
    ASSERT_TRUE(spawned.has_value()) << i;
    held.push_back(std::move(*spawned));
  }

  const core::Uuid session = core::Uuid::v4();
  const domain::TerminalOwner owner = pane_owner(domain::AgentEngine::ClaudeCode);
  shell::CommandReply started;
  const std::string log = logged_while([&] { started = start(session, owner); });
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  // The builder sees an ordinary fresh start: the fallback shows in the log, not in the reply.
  EXPECT_EQ((*started)["restore"], (core::Json{{"kind", "startedFresh"}, {"reason", "noConversation"}}));
  auto terminal = side_->services->terminals->terminal_manager->admitted(session);
  ASSERT_NE(terminal, nullptr);
  EXPECT_FALSE(terminal->persistent) << "started in this process";
  EXPECT_NE(log.find("terminal_host.spawn_fell_back"), std::string::npos) << log;
  auto listed = run(host->list());
  ASSERT_TRUE(listed.has_value());
  // Still 64 and none with the new id: the refused start neither pushed out another session nor
  // left one of its own behind.
  EXPECT_EQ(listed->size(), 64u);
  for (const pty::SessionInfo& info : *listed) EXPECT_NE(info.session_id, session);

  // Its hooks were prepared again for this process's own listener, not the
  // host's relay.
  const std::string text = read_until(session, owner, "<end>");
  const std::smatch settings = [&] {
    std::smatch match;
    static const std::regex pattern(R"(\[--settings\] \[([^\]]+)\])");
    std::regex_search(text, match, pattern);
    return match;
  }();
  // Two entries are the whole match and its one group. A failed search leaves none, so this
  // catches a missing argument too.
  ASSERT_EQ(settings.size(), 2u) << text;
  std::ifstream file(settings[1].str());
  const std::string document((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::smatch port;
  ASSERT_TRUE(std::regex_search(document, port, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/)"))) << document;
  auto own = run(side_->services->agent_runtime->agent_hooks->listener_port());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(port[1].str(), std::to_string(*own));
  EXPECT_NE(std::optional<std::uint16_t>(static_cast<std::uint16_t>(std::stoi(port[1].str()))), run(host->hook_port()));
  EXPECT_TRUE(side_->services->agent_runtime->agent_hooks->is_registered(session));
}

// Starts one pane twice with the same session and owner. The second start has to join the host's
// terminal without rebuilding or upgrading the continuity that the first one set up.
TEST_F(AgentPaneInTheHost, JoiningAHostHeldAgentPaneKeepsItsHooksContinuity) {
  const core::Uuid session = core::Uuid::v4();
  const domain::TerminalOwner owner = pane_owner(domain::AgentEngine::ClaudeCode);
  ASSERT_TRUE(start(session, owner).has_value());
  auto terminal = side_->services->terminals->terminal_manager->admitted(session);
  // If the start had fallen back to this process, the join below would say nothing about a
  // terminal the host holds.
  ASSERT_TRUE(terminal && terminal->persistent) << "the host holds it";

  auto& hooks = *side_->services->agent_runtime->agent_hooks;
  EXPECT_TRUE(hooks.has_continuity(session)) << "the launch gave the pane its continuity context";
  shell::CommandReply joined;
  // The checks below expect certain lines to be absent, which proves little if the filter drops
  // them. Debug lets the quieter lines through as well.
  const std::string log = logged_while([&] { joined = start(session, owner); }, core::LogFilter::Debug);
  ASSERT_TRUE(joined.has_value()) << joined.error().dump();
  EXPECT_EQ((*joined)["attachedToExisting"], true);
  EXPECT_EQ(log.find("terminal.step_not_built"), std::string::npos) << log;
  EXPECT_EQ(log.find("terminal_host.continuity_upgraded"), std::string::npos) << "it had one already";
  EXPECT_TRUE(hooks.is_registered(session));
  EXPECT_TRUE(hooks.has_continuity(session));
}

// Runs a command in a host-held shell, waits for its screen to be saved, kills the host and starts
// the same pane in a new run.
TEST_F(AgentPaneInTheHost, APlainPaneWhoseHostWasKilledShowsItsLastScreenAsANewShell) {
  const core::Uuid session = core::Uuid::v4();
  const domain::TerminalOwner owner = pane_owner(domain::AgentEngine::Terminal);
  auto started = start(session, owner);
  ASSERT_TRUE(started.has_value()) << started.error().dump();
  // A first start has nothing to restore, so the member is absent. The start after the kill below
  // does carry it.
  EXPECT_FALSE(started->contains("restore"));
  auto terminal = side_->services->terminals->terminal_manager->admitted(session);
  ASSERT_TRUE(terminal && terminal->persistent) << "the host holds it";
  // The shell works out the sum, so the typed text on the screen reads "before-$((6*7))" and
  // "before-42" can come only from the command's output.
  ASSERT_TRUE(side_->call("write_terminal", core::Json{{"sessionId", session.to_string()},
                                                       {"owner", domain::to_json(owner)},
                                                       {"input", "echo before-$((6*7))\r"}}));
  ASSERT_NE(read_until(session, owner, "before-42").find("before-42"), std::string::npos);
  // The host saves a changed screen every 5 s.
  const fs::path checkpoint = pty::HostPaths(host_folder()).session(session) / pty::kCheckpointFileName;
  // 300 waits of 50 ms allow up to 15 s, three of the host's save intervals. Killing the host
  // before the file exists would leave no screen to show.
  for (int i = 0; i < 300 && !fs::exists(checkpoint); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(checkpoint));
  kill_host();

  // The next run of the desktop side starts the pane again. The terminal
  // this run admitted goes with it: its output feed runs on this run's loop
  // and clock, which a copy held past the run would outlive.
  terminal.reset();
  side_.reset();
  open_side();
  auto again = start(session, owner);
  ASSERT_TRUE(again.has_value()) << again.error().dump();
  // The killed host's terminal cannot be joined, so the same session id now stands for a new
  // shell.
  EXPECT_EQ((*again)["attachedToExisting"], false);
  EXPECT_EQ((*again)["restore"], (core::Json{{"kind", "newShell"}}));
  auto first = side_->call("read_terminal_output",
                           core::Json{{"sessionId", session.to_string()}, {"owner", domain::to_json(owner)}});
  ASSERT_TRUE(first.has_value()) << first.error().dump();
  // The old screen has to come with the very first read, marked as a replay, so there is no loop
  // here that waits for more output.
  EXPECT_EQ((*first)["replay"], true) << first->dump();
  const std::string shown = core::to_string(*core::base64_decode((*first)["bytesBase64"].get<std::string>()));
  EXPECT_NE(shown.find("before-42"), std::string::npos) << shown;
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
