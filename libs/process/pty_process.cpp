#include "libs/process/pty_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "libs/core/try.hpp"
#include "libs/process/process_exit_signal.hpp"

namespace vz::pty {
namespace {

constexpr int kErrorDescriptor = 3;  // the exec-error pipe, in the child
constexpr int kFallbackMaxDescriptor = 65'536;

IoError last_pty_error() { return IoError{errno, {}}; }

// Moves a descriptor above 0..3, so that the child's dup2 calls onto the
// standard descriptors and onto kErrorDescriptor cannot clobber it early.
IoResult<void> raise_above_stdio(core::UniqueFd& fd) {
  if (fd.get() > kErrorDescriptor) return {};
  core::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kErrorDescriptor + 1));
  if (!moved) return std::unexpected(last_pty_error());
  fd = std::move(moved);
  return {};
}

// Everything the child needs, prepared before fork.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_directory;
  int stdio[3];               // become descriptors 0, 1 and 2
  bool controlling_terminal;  // stdio[0] is a terminal slave to take as such
  int error_pipe;
  int max_descriptor;  // for closing descriptors when close_range is missing
  pid_t parent = 0;    // set when the child is to die with its parent
};

// Writes the child's errno into the exec-error pipe, wherever the pipe sits
// at that point of the set-up, and ends the child. Only async-signal-safe
// calls from here on.
[[noreturn]] void report_and_exit(int pipe, int error_number) {
  ssize_t ignored = ::write(pipe, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only. Every failure
// reports through the error pipe, so the parent never takes a child that
// died in its set-up for a started process. Until the pipe has been moved
// onto kErrorDescriptor it is reached under its own number: descriptor 3 is
// then still whatever the parent had there (a database, a socket).
[[noreturn]] void exec_child(const ChildPlan& plan) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &default_action, nullptr);
  }
  if (plan.parent != 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) report_and_exit(plan.error_pipe, errno);
    // The parent may have died before the request took effect.
    if (::getppid() != plan.parent) report_and_exit(plan.error_pipe, ESRCH);
  }
  if (::setsid() < 0) report_and_exit(plan.error_pipe, errno);
  if (plan.controlling_terminal && ::ioctl(plan.stdio[0], TIOCSCTTY, 0) < 0) report_and_exit(plan.error_pipe, errno);
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(plan.stdio[target], target) < 0) report_and_exit(plan.error_pipe, errno);
  }
  // The pipe and the standard descriptors' sources all sit above
  // kErrorDescriptor (raise_above_stdio), so this move clobbers none of them.
  if (::dup2(plan.error_pipe, kErrorDescriptor) < 0) report_and_exit(plan.error_pipe, errno);
  if (::fcntl(kErrorDescriptor, F_SETFD, FD_CLOEXEC) < 0) report_and_exit(plan.error_pipe, errno);
  if (::syscall(SYS_close_range, kErrorDescriptor + 1, ~0U, 0) < 0) {
    for (int fd = kErrorDescriptor + 1; fd < plan.max_descriptor; ++fd) ::close(fd);
  }
  if (::chdir(plan.working_directory) < 0) report_and_exit(kErrorDescriptor, errno);
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(kErrorDescriptor, errno);
}

int max_descriptor() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, kFallbackMaxDescriptor));
  }
  return kFallbackMaxDescriptor;
}

// Reads the child's errno from the pipe: nullopt when exec succeeded (the
// pipe closed empty).
std::optional<int> read_child_error(int fd) {
  int error_number = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&error_number);
  while (got < sizeof error_number) {
    ssize_t count = ::read(fd, bytes + got, sizeof error_number - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  if (got == 0) return std::nullopt;
  return got == sizeof error_number ? error_number : EIO;
}

}  // namespace

IoResult<PtyPair> open_pty(std::uint16_t columns, std::uint16_t rows) {
  PtyPair pair;
  pair.master = core::UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.master) return std::unexpected(last_pty_error());
  if (::grantpt(pair.master.get()) < 0 || ::unlockpt(pair.master.get()) < 0) return std::unexpected(last_pty_error());
  // TIOCGPTPEER opens the very slave of this master, with no path look-up
  // that another process could race.
  pair.slave = core::UniqueFd(::ioctl(pair.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.slave) {
    char name[128];
    if (::ptsname_r(pair.master.get(), name, sizeof name) != 0) return std::unexpected(last_pty_error());
    pair.slave = core::UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pair.slave) return std::unexpected(last_pty_error());
  }
  winsize size{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
  if (::ioctl(pair.master.get(), TIOCSWINSZ, &size) < 0) return std::unexpected(last_pty_error());
  VZ_TRY(raise_above_stdio(pair.master));
  VZ_TRY(raise_above_stdio(pair.slave));
  return pair;
}

namespace {

IoResult<ForkedChild> start_with_stdio(const ProcessCommand& command, const int (&stdio)[3],
                                       bool controlling_terminal) {
  std::vector<std::string> environment_text;
  environment_text.reserve(command.environment.size());
  for (const auto& [name, value] : command.environment) environment_text.push_back(name + "=" + value);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) < 0) return std::unexpected(last_pty_error());
  core::UniqueFd error_read(pipe_ends[0]);
  core::UniqueFd error_write(pipe_ends[1]);
  VZ_TRY(raise_above_stdio(error_write));

  const ChildPlan plan{.program = command.program.c_str(),
                       .argv = argv.data(),
                       .envp = envp.data(),
                       .working_directory = command.working_directory.c_str(),
                       .stdio = {stdio[0], stdio[1], stdio[2]},
                       .controlling_terminal = controlling_terminal,
                       .error_pipe = error_write.get(),
                       .max_descriptor = max_descriptor(),
                       .parent = command.dies_with_parent ? ::getpid() : 0};

  // With every signal blocked, no handler of ours can run in the child
  // before it has reset the dispositions.
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // _Fork runs no fork handlers: the child does nothing that needs them.
  const pid_t pid = ::_Fork();
  if (pid == 0) exec_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(IoError{fork_error, {}});

  error_write.reset();
  ForkedChild child{.pid = static_cast<std::int32_t>(pid), .failed = std::nullopt};
  if (auto child_error = read_child_error(error_read.get())) child.failed = IoError{*child_error, {}};
  return child;
}

}  // namespace

IoResult<ForkedChild> start_on_slave(const ProcessCommand& command, int slave) {
  const int stdio[3] = {slave, slave, slave};
  return start_with_stdio(command, stdio, true);
}

IoResult<ForkedChild> start_with_pipes(const ProcessCommand& command, const PipedStdio& pipes) {
  // Sources at or below descriptor 3 would be clobbered by the child's own
  // moves; lift them first (the copies close when this call returns).
  core::UniqueFd lifted[3];
  int stdio[3] = {pipes.input, pipes.output, pipes.error};
  for (int i = 0; i < 3; ++i) {
    if (stdio[i] > kErrorDescriptor) continue;
    lifted[i] = core::UniqueFd(::fcntl(stdio[i], F_DUPFD_CLOEXEC, kErrorDescriptor + 1));
    if (!lifted[i]) return std::unexpected(last_pty_error());
    stdio[i] = lifted[i].get();
  }
  return start_with_stdio(command, stdio, false);
}

namespace {

// Code 1, and the signal named as `describe_exit_signal` names it.
TerminalExitStatus ended_by_signal(int signal_number) {
  return TerminalExitStatus{.code = 1, .signal = describe_exit_signal(signal_number)};
}

}  // namespace

TerminalExitStatus exit_status_from_siginfo(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return TerminalExitStatus{.code = info.si_status, .signal = std::nullopt};
    case CLD_KILLED:
    case CLD_DUMPED:
      return ended_by_signal(info.si_status);
    default:
      return {};
  }
}

}  // namespace vz::pty
