/*
 * Tests the workspace probe at three levels: reading collected answer lines, collecting standard
 * error within limits, and whole probes that run an ssh program as a child. The child tests drive
 * a coroutine on an io_context while a reaper watches the process. Those that depend on exact
 * timing use a manual clock and pump the loop until a wait is pending before they move time. The
 * server fixture starts an sshd, and its helpers build workspaces and options that point at it, so
 * start() has to run before the helpers.
 */
#include "agents/ssh/ssh_probe.hpp"

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>

#include "libs/core/async/runtime.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/process/child_reaper.hpp"

#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/ssh_test_server.hpp"

namespace vz::agents {
namespace {

using vz::testing::SshServerOptions;
using vz::testing::SshTestServer;

// The description that answers are merged into: a good answer overwrites the folder and the
// agents, while the host survives.
SshWorkspace base() { return SshWorkspace{"build.example", "ann", "~/app", 22, std::nullopt, {"codex"}}; }

// Exit status 0 is the default; std::nullopt stands for a child without an exit status.
std::expected<SshWorkspace, SshFailure> answer(std::vector<std::string> lines, std::optional<int> exit = 0) {
  return read_probe_answer(base(), exit, lines);
}

TEST(SshProbeAnswer, TheMarkerSystemFolderAndAgentsAreRead) {
  // Text before the marker is skipped. The two lines after it are the system and the resolved
  // folder, and the rest are agent names, of which "git" is dropped as unknown.
  const auto found = answer({"Welcome to build!", "VZEN_SSH_V1", "Darwin", "/Users/ann/app", "codex", "git", "claude"});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->folder, "/Users/ann/app");
  EXPECT_EQ(found->agents, (std::vector<std::string>{"codex", "claude"}));
  EXPECT_EQ(found->host, "build.example");
  // The base workspace already lists "codex", so an empty result shows that the list is replaced
  // and not extended.
  EXPECT_EQ(answer({"VZEN_SSH_V1", "Linux", "/srv/app"})->agents, std::vector<std::string>{});

  struct Case {
    std::vector<std::string> lines;
    std::optional<int> exit;
    SshFailure failure;
  };
  // With exit 0 the lines decide: no marker or no folder line is ShellOutput, a system other than
  // exactly "Linux" or "Darwin" is HostUnsupported, and a folder that is relative or too long
  // (here a slash plus 4096 letters, 4097 bytes) is ConnectionFailed. The last three rows have no
  // lines either, yet do not give ShellOutput, so the exit status is judged first.
  const std::vector<Case> cases = {
      {{}, 0, SshFailure::ShellOutput},
      {{"Linux", "/srv/app"}, 0, SshFailure::ShellOutput},
      {{"VZEN_SSH_V1", "FreeBSD", "/srv/app"}, 0, SshFailure::HostUnsupported},
      {{"VZEN_SSH_V1", "linux", "/srv/app"}, 0, SshFailure::HostUnsupported},
      {{"VZEN_SSH_V1"}, 0, SshFailure::HostUnsupported},
      {{"VZEN_SSH_V1", "Linux"}, 0, SshFailure::ShellOutput},
      {{"VZEN_SSH_V1", "Linux", "relative/folder"}, 0, SshFailure::ConnectionFailed},
      {{"VZEN_SSH_V1", "Linux", "/" + std::string(4096, 'a')}, 0, SshFailure::ConnectionFailed},
      {{}, 72, SshFailure::FolderUnavailable},
      {{}, 73, SshFailure::FolderDisallowed},
      {{}, std::nullopt, SshFailure::ConnectionFailed},
  };
  for (const Case& c : cases) {
    const auto result = answer(c.lines, c.exit);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.failure);
  }
}

TEST(SshProbeAnswer, StandardErrorIsBoundedTo32LinesAnd16384Bytes) {
  SshProbeOutput lines;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(lines.add("line\n"), std::nullopt);
  EXPECT_EQ(lines.add("line 33\n"), SshFailure::ShellOutput);

  SshProbeOutput bytes;
  // Exactly 16384 bytes fit even without a newline, and finish() accepts the unterminated line.
  // One byte more already fails in add().
  EXPECT_EQ(bytes.add(std::string(16'384, 'a')), std::nullopt);
  EXPECT_EQ(bytes.finish(), std::nullopt);
  SshProbeOutput over;
  EXPECT_EQ(over.add(std::string(16'385, 'a')), SshFailure::ShellOutput);

  // Chunks may be cut anywhere, as a pipe delivers them. The marker is joined from the first two
  // and "Linux" from the last two; "/srv" has no newline, so lines() is read only after finish()
  // has closed it.
  SshProbeOutput split;
  EXPECT_EQ(split.add("VZEN_SS"), std::nullopt);
  EXPECT_EQ(split.add("H_V1\nLin"), std::nullopt);
  EXPECT_EQ(split.add("ux\n/srv"), std::nullopt);
  EXPECT_EQ(split.finish(), std::nullopt);
  EXPECT_EQ(split.lines(), (std::vector<std::string>{"VZEN_SSH_V1", "Linux", "/srv"}));
  // The byte 0xff never occurs in valid UTF-8, and such a line counts as unexpected shell output.
  SshProbeOutput broken;
  EXPECT_EQ(broken.add("bad \xff\n"), SshFailure::ShellOutput);
}

// Cancelling the probe's task while ssh runs kills ssh, and the reaper
// reaps it: nothing is left, not even a zombie.
TEST(SshProbeChild, ACancelledProbeLeavesNoSshBehind) {
  vz::testing::TempDir dir;
  const auto fifo = dir / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The script reports its process id and then execs sleep, which keeps that id. The number read
  // from the FIFO is therefore the child that the reaper watches.
  const auto ssh = dir.write("ssh", "#!/bin/sh\necho $$ > '" + fifo.string() + "'\nexec /bin/sleep 600\n");
  std::filesystem::permissions(ssh, std::filesystem::perms::owner_all);
  // Opened before the script runs and without blocking: a blocking open would wait here for a
  // writer that does not exist yet, and the script's own open for writing waits until a reader is
  // there.
  core::UniqueFd started(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(started);

  core::ManualClock manual;
  pty::ChildReaper reaper(manual);
  boost::asio::io_context io;
  SshProbeOptions options;
  options.reaper = reaper.handle();
  options.ssh_program = ssh.string();
  // Becomes true only if the coroutine resumes normally after the await, which cancellation must
  // prevent.
  bool answered = false;
  // Named: the task outlives this statement, and its captures must too.
  auto probe = [&]() -> boost::asio::awaitable<void> {
    auto probing = probe_ssh_workspace(manual, base(), options);
    co_await std::move(probing);
    answered = true;
  };
  core::TaskHandle task = core::spawn(io.get_executor(), probe());
  while (manual.pending_waits() == 0) io.run_one();
  // A pending wait on the manual clock shows that the probe has reached its timers; the child must
  // be running and registered by then.
  ASSERT_EQ(reaper.watched_children(), 1u);
  // The child lives in real time, so this wait does too, for at most 10 seconds.
  pollfd ready{started.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
  // Zeroed, and read with one byte held back, so that atoi() finds a terminator.
  char text[32] = {};
  ASSERT_GT(::read(started.get(), text, sizeof text - 1), 0);
  const int pid = std::atoi(text);
  ASSERT_GT(pid, 0);

  // The cancellation takes effect while the loop runs; io.run() returns once the coroutine has
  // unwound and no work is left.
  task.cancel();
  io.run();
  EXPECT_FALSE(answered);
  EXPECT_EQ(task.outcome(), core::TaskOutcome::Cancelled);
  // The reaper's own thread reaps it; yield to it. The bound only keeps a
  // broken reaper from hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (reaper.watched_children() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(reaper.watched_children(), 0u);
  // Signal 0 only asks whether the process exists. A zombie would still be found, so ESRCH proves
  // that the child was reaped and not merely killed.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// Probes against a real sshd on loopback.
class SshProbeServer : public ::testing::Test {
 protected:
  void start(SshServerOptions options = {}) {
    server_.emplace(std::move(options));
    if (std::string why = server_->start(); !why.empty()) GTEST_SKIP() << why;
    // The project lies beside the server's home and not in it, so a "~/" path reaches it only
    // through a link.
    project_ = server_->dir().path() / "project";
    std::filesystem::create_directories(project_);
  }

  // Port and key are read from the running server. The agent list starts empty, so agents in a
  // result were found by the probe.
  SshWorkspace workspace(std::string folder) const {
    return SshWorkspace{"127.0.0.1",     vz::testing::current_user(), std::move(folder),
                        server_->port(), server_->user_key(),         {}};
  }

  // The askpass path travels as own_executable, which ssh_environment() turns into SSH_ASKPASS.
  // PATH is the one inherited variable, so the key agent and home of whoever runs the tests do not
  // reach ssh.
  SshProbeOptions options(std::string askpass = "/bin/false") const {
    SshEnvironmentSources sources;
    sources.own_executable = std::move(askpass);
    sources.inherited = {{"PATH", "/usr/bin:/bin"}};
    SshProbeOptions options;
    options.reaper = reaper_.handle();
    options.ssh_program = server_->client().string();
    options.environment = ssh_environment(sources).value();
    return options;
  }

  // Uses the system clock, so waits take real time; the deadline and abandonment tests start the
  // coroutine on a ManualClock instead.
  std::expected<SshWorkspace, SshProbeStop> probe(SshWorkspace workspace, SshProbeOptions options) {
    return vz::testing::run_to_completion(probe_ssh_workspace(clock_, std::move(workspace), std::move(options)));
  }

  // A success or an abandoned probe has no SshFailure to return. ConnectionFailed is then only a
  // filler: ADD_FAILURE has already failed the test, even where the caller expects that very
  // value.
  static SshFailure failure_of(const std::expected<SshWorkspace, SshProbeStop>& result) {
    if (result) {
      ADD_FAILURE() << "the probe succeeded with " << result->folder;
      return SshFailure::ConnectionFailed;
    }
    if (!std::holds_alternative<SshFailure>(result.error())) {
      ADD_FAILURE() << "the probe was abandoned";
      return SshFailure::ConnectionFailed;
    }
    return std::get<SshFailure>(result.error());
  }

  // Must stay ahead of reaper_, which is built from it; members are constructed in this order and
  // destroyed in reverse.
  core::SystemClock clock_;
  pty::ChildReaper reaper_{clock_};
  // Holds scripts that must exist before start(), when there is no server directory yet.
  vz::testing::TempDir extra_;
  std::optional<SshTestServer> server_;
  std::filesystem::path project_;
};

TEST_F(SshProbeServer, ARealLoginResolvesTheFolderAndFindsTheAgents) {
  start();
  // One of the folders that agent_path_command() appends to PATH. The search uses `command -v`, so
  // codex needs to be executable but is not run.
  std::filesystem::create_directories(server_->home() / ".local/bin");
  server_->dir().write("home/.local/bin/codex", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(server_->home() / ".local/bin/codex", std::filesystem::perms::owner_all);
  // The link name holds a space, so it also tests the quoting after "~/". The result must be the
  // link's target, as `pwd -P` prints it.
  std::filesystem::create_directory_symlink(project_, server_->home() / "linked app");

  const auto found = probe(workspace("~/linked app"), options());
  ASSERT_TRUE(found.has_value()) << code(failure_of(found));
  EXPECT_EQ(found->folder, project_.string());
  EXPECT_EQ(found->agents, std::vector<std::string>{"codex"});
}

TEST_F(SshProbeServer, FoldersThatCannotBeWorkspacesAreRefusedRemotely) {
  start();
  std::filesystem::create_directories(server_->home() / ".ssh/keys");
  struct Case {
    std::string folder;
    SshFailure failure;
  };
  // The refusals come from the exit status of directory_command(): 72 when cd fails, 73 when the
  // resolved folder is the root, the home ("~/") or a protected folder. The last row holds a quote
  // and a command substitution; correctly quoted, it is just a name that does not exist.
  const std::vector<Case> cases = {
      {(server_->dir().path() / "missing").string(), SshFailure::FolderUnavailable},
      {"~/", SshFailure::FolderDisallowed},
      {"~/.ssh/keys", SshFailure::FolderDisallowed},
      {"/", SshFailure::FolderDisallowed},
      {project_.string() + "/it's $(touch pwned)", SshFailure::FolderUnavailable},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(probe(workspace(c.folder), options())), c.failure) << c.folder;
  // A substitution run by the remote shell would leave the file in the login's home, one run
  // locally in the current directory.
  EXPECT_FALSE(std::filesystem::exists(server_->home() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(SshProbeServer, SshsOwnFailuresBecomeTheirErrors) {
  start();
  SshWorkspace stranger = workspace(project_.string());
  stranger.identity_file = server_->dir().write("stranger_key", "");
  // ssh-keygen asks before it overwrites a file, so the empty one that supplied the path is
  // removed first.
  ASSERT_TRUE(vz::testing::run_quietly("rm -f " + stranger.identity_file->string() +
                                       " && ssh-keygen -q -t ed25519 -N '' -f " + stranger.identity_file->string()));
  SshWorkspace closed = workspace(project_.string());
  closed.port = vz::testing::free_loopback_port();
  // The .invalid top-level domain is reserved and never resolves.
  SshWorkspace nowhere = workspace(project_.string());
  nowhere.host = "nowhere.invalid";
  // KeyUnusable phrases are tried before those of AuthDenied, so a complaint about the key wins
  // over a denial printed with it.
  SshWorkspace public_key = workspace(project_.string());
  public_key.identity_file = server_->user_key().string() + ".pub";

  EXPECT_EQ(failure_of(probe(stranger, options())), SshFailure::AuthDenied);
  EXPECT_EQ(failure_of(probe(closed, options())), SshFailure::ConnectionRefused);
  EXPECT_EQ(failure_of(probe(nowhere, options())), SshFailure::HostNotFound);
  EXPECT_EQ(failure_of(probe(public_key, options())), SshFailure::KeyUnusable);

  SshProbeOptions no_client = options();
  no_client.ssh_program = (server_->dir().path() / "no-ssh").string();
  EXPECT_EQ(failure_of(probe(workspace(project_.string()), no_client)), SshFailure::ClientUnavailable);
}

TEST_F(SshProbeServer, AnUnknownMachineThatTheUserDoesNotTrustIsRejected) {
  // With no known_hosts entry, StrictHostKeyChecking=ask makes ssh put the question to the askpass
  // helper.
  start(SshServerOptions{.known_host = false});
  // The askpass helper answers "no" (it exits 1): ssh refuses the host key.
  EXPECT_EQ(failure_of(probe(workspace(project_.string()), options("/bin/false"))), SshFailure::HostKeyRejected);
}

// The remote login shell is replaced through the session's SHELL, which the
// remote command runs as `exec "$SHELL" -lc <script>`.
std::filesystem::path stand_in_shell(const vz::testing::TempDir& dir, std::string_view before) {
  // The arguments are `-lc` and the script, so "$2" is the script. It runs in the environment that
  // `before` has left.
  auto shell = dir.write("shell", "#!/bin/sh\n" + std::string(before) + "\nexec /bin/sh -c \"$2\"\n");
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
  return shell;
}

TEST_F(SshProbeServer, ALoginShellThatPrintsOnStandardOutputIsReported) {
  // The probe script sends its whole answer to standard error, so text on standard output comes
  // from the login shell.
  const auto shell = stand_in_shell(extra_, "echo 'Welcome aboard'");
  start(SshServerOptions{.session_environment = {"SHELL=" + shell.string()}});
  EXPECT_EQ(failure_of(probe(workspace(project_.string()), options())), SshFailure::ShellOutput);
}

TEST_F(SshProbeServer, AMachineThatIsNeitherLinuxNorMacIsRefused) {
  // The probe calls uname by name, so a folder placed first in PATH supplies this one.
  extra_.write("bin/uname", "#!/bin/sh\necho FreeBSD\n");
  std::filesystem::permissions(extra_ / "bin/uname", std::filesystem::perms::all);
  const auto shell = stand_in_shell(extra_, "PATH=" + (extra_ / "bin").string() + ":$PATH; export PATH");
  start(SshServerOptions{.session_environment = {"SHELL=" + shell.string()}});
  EXPECT_EQ(failure_of(probe(workspace(project_.string()), options())), SshFailure::HostUnsupported);
}

TEST_F(SshProbeServer, AProbeStillRunningAtItsDeadlineTimesOutAndEndsSsh) {
  start();
  // A server that accepts the connection and never says a word.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind() picks a free one, and getsockname() reads it back for the
  // workspace.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing calls accept(): the kernel completes the handshake from the backlog, and ssh then
  // waits for a greeting.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  SshWorkspace silent = workspace(project_.string());
  silent.port = ntohs(address.sin_port);

  core::ManualClock manual;
  boost::asio::io_context io;
  std::optional<std::expected<SshWorkspace, SshProbeStop>> result;
  boost::asio::co_spawn(
      io, probe_ssh_workspace(manual, silent, options()),
      [&](std::exception_ptr, std::expected<SshWorkspace, SshProbeStop> r) { result = std::move(r); });
  while (manual.pending_waits() == 0) io.run_one();
  // The limit is 120 seconds: after 119 the probe must still be running, and one more second ends
  // it. ssh's own ConnectTimeout counts real time, which hardly passes here.
  manual.advance(std::chrono::seconds(119));
  // Runs the handlers that are ready without blocking, so a result that came too early would show
  // up.
  io.poll();
  EXPECT_FALSE(result.has_value());
  manual.advance(std::chrono::seconds(1));
  while (!result) io.run_one();
  EXPECT_EQ(failure_of(*result), SshFailure::ConnectionTimeout);
  ::close(listener);
}

TEST_F(SshProbeServer, AProbeIsAbandonedWhenTheCheckSaysNo) {
  start(SshServerOptions{.known_host = false});
  core::ManualClock manual;
  boost::asio::io_context io;
  int checks = 0;
  // ssh waits on a machine confirmation that nobody answers.
  const auto askpass = extra_.write("askpass", "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
  SshProbeOptions opts = options(askpass.string());
  // Yields true, true, false: the counter becomes 1, 2 and 3, and 3 < 3 fails.
  opts.still_allowed = [&]() -> boost::asio::awaitable<bool> { co_return ++checks < 3; };
  std::optional<std::expected<SshWorkspace, SshProbeStop>> result;
  boost::asio::co_spawn(
      io, probe_ssh_workspace(manual, workspace(project_.string()), opts),
      [&](std::exception_ptr, std::expected<SshWorkspace, SshProbeStop> r) { result = std::move(r); });
  while (manual.pending_waits() == 0) io.run_one();
  // After each step the inner loop runs until the probe waits on the clock again or ends. Moving
  // time sooner would pass before the next wait is registered.
  for (int i = 0; i < 3 && !result; ++i) {
    manual.advance(std::chrono::milliseconds(500));
    while (!result && manual.pending_waits() == 0) io.run_one();
  }
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // Being abandoned is its own alternative beside SshFailure, not one of the failures.
  EXPECT_TRUE(std::holds_alternative<SshProbeAbandoned>(result->error()));
  EXPECT_EQ(checks, 3);
}

}  // namespace
}  // namespace vz::agents
