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
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <sstream>

#include "agents/hooks/terminal_notification_hooks.hpp"
#include "app/terminals/terminal_commands_test_fixture.hpp"
#include "app/test_support/desktop_side.hpp"
#include "libs/pty_host/host_files.hpp"
#include "persistence/workspace_enrolment.hpp"

extern char** environ;

namespace vz::app::terminal_commands::testing {
namespace {

namespace fs = std::filesystem;
using vz::app::testing::DesktopSide;

constexpr const char* kChildFolderVariable = "VZ_AGENT_RESTART_FOLDER";
constexpr int kReportDescriptor = 3;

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
  for (std::string_view engine : {"claude-code", "gemini"}) {
    const core::Uuid session = core::Uuid::v4();
    const core::Uuid pane = core::Uuid::v4();
    const core::Json owner = restart_pane_owner(workspace, pane, engine);
    auto started = side.call("start_terminal", core::Json{{"sessionId", session.to_string()},
                                                          {"owner", owner},
                                                          {"rows", 24},
                                                          {"columns", 80},
                                                          {"confirmedByBuilder", true}});
    ASSERT_TRUE(started.has_value()) << started.error().dump();
    auto terminal = side.services->terminal_manager->admitted(session);
    ASSERT_TRUE(terminal && terminal->persistent) << engine << " runs in the terminal host";
    ASSERT_NE(read_output_until(side, session, owner, "agent-up").find("agent-up"), std::string::npos);
    report << ' ' << session.to_string() << ' ' << pane.to_string();
    if (!claude) claude = session;
  }
  ASSERT_TRUE(side.services->agent_hooks->is_registered(*claude)) << "its hooks were prepared at the start";
  report << '\n';
  const std::string line = report.str();
  ASSERT_EQ(::write(kReportDescriptor, line.data(), line.size()), static_cast<ssize_t>(line.size()));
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
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    const fs::path host_folder = fs::canonical(dir_ / "shell") / "pty-host";
    if (auto record = pty::HostInfo::read(pty::HostPaths(host_folder).info()); record) ::kill(record->pid, SIGKILL);
    programs_.reset();
  }

  // Starts the first desktop side; answers its report line.
  std::string run_first_side() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Above the descriptor the child gets, both closed on exec.
    const int read_end = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
    const int write_end = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
    ::close(ends[0]);
    ::close(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end, kReportDescriptor);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=AgentHostRestartChild.*";
    std::vector<char*> argv{program.data(), filter.data(), nullptr};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(kChildFolderVariable) + "=" + dir_.path().string());
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&child_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(write_end);
    std::string line;
    char byte = 0;
    pollfd waiting{.fd = read_end, .events = POLLIN, .revents = 0};
    while (line.find('\n') == std::string::npos && ::poll(&waiting, 1, 120'000) == 1 &&
           ::read(read_end, &byte, 1) == 1) {
      line += byte;
    }
    ::close(read_end);
    return line;
  }

  vz::testing::TempDir dir_;
  std::optional<FakeAgentPrograms> programs_;
  pid_t child_ = -1;
};

TEST_F(AgentHostRestart, HooksComeBackOnceAfterAKilledDesktopSideAndRetireAtTheHandBack) {
  std::istringstream report(run_first_side());
  std::string workspace_text, claude_text, claude_pane_text, gemini_text, gemini_pane_text;
  report >> workspace_text >> claude_text >> claude_pane_text >> gemini_text >> gemini_pane_text;
  ASSERT_FALSE(gemini_pane_text.empty()) << "the first desktop side did not report its panes";
  ASSERT_EQ(::kill(child_, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child_, &status, 0), child_);
  child_ = -1;
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const core::Uuid workspace = *core::Uuid::parse(workspace_text);
  const core::Uuid claude = *core::Uuid::parse(claude_text);
  const core::Uuid gemini = *core::Uuid::parse(gemini_text);

  DesktopSide second(dir_.path());
  // Start-up has connected to the host and started the re-adoption.
  (void)pty::testing::block_on(second.state.runtime().executor(), second.services->terminal_host_startup.join());
  terminals::TerminalManager manager = *second.services->terminal_manager;
  // Whichever pass ran first, the Claude Code pane is tracked once and the
  // Gemini pane never; a pass after that finds nothing to do.
  (void)pty::testing::block_on(second.state.runtime().executor(), manager.readopt_live_host_sessions());
  EXPECT_TRUE(second.services->agent_hooks->is_registered(claude));
  EXPECT_FALSE(second.services->agent_hooks->is_registered(gemini));
  EXPECT_EQ(pty::testing::block_on(second.state.runtime().executor(), manager.readopt_live_host_sessions()), 0u);

  // The pane joins its agent, which is still running in the host.
  const core::Json owner = restart_pane_owner(workspace, *core::Uuid::parse(claude_pane_text), "claude-code");
  auto joined = second.call("attach_terminal", core::Json{{"sessionId", claude_text}, {"owner", owner}});
  ASSERT_TRUE(joined.has_value()) << joined.error().dump();
  ASSERT_FALSE(joined->is_null());
  EXPECT_EQ((*joined)["attachedToExisting"], true);
  EXPECT_TRUE(second.services->agent_hooks->is_registered(claude)) << "the join keeps the re-adopted tracking";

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
  EXPECT_TRUE(pty::testing::eventually([&] { return !second.services->agent_hooks->is_registered(claude); }))
      << "interrupted, then forgotten";
}

}  // namespace
}  // namespace vz::app::terminal_commands::testing
