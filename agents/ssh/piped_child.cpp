#include "agents/ssh/piped_child.hpp"

#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/pty_host/process_tree.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace vz::agents {
namespace {

constexpr int kChildErrorDescriptor = 3;

struct PipedChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_directory;
  int stdout_write;
  int stderr_write;
  int error_pipe;
};

[[noreturn]] void report_child_error(int pipe, int error_number) {
  ssize_t ignored = ::write(pipe, &error_number, sizeof error_number);
  (void)ignored;
  ::_exit(127);
}

// Every descriptor the child moves sits above 0..3, so the moves below cannot
// clobber one another.
bool raise_above_standard(core::UniqueFd& fd) {
  if (fd.get() > kChildErrorDescriptor) return true;
  core::UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kChildErrorDescriptor + 1));
  if (!moved) return false;
  fd = std::move(moved);
  return true;
}

// In the forked child: async-signal-safe calls only.
[[noreturn]] void exec_piped_child(const PipedChildPlan& plan) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &default_action, nullptr);
  }
  if (::setsid() < 0) report_child_error(plan.error_pipe, errno);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) report_child_error(plan.error_pipe, errno);
  if (::dup2(null, 0) < 0 || ::dup2(plan.stdout_write, 1) < 0 || ::dup2(plan.stderr_write, 2) < 0) {
    report_child_error(plan.error_pipe, errno);
  }
  if (::dup2(plan.error_pipe, kChildErrorDescriptor) < 0) report_child_error(plan.error_pipe, errno);
  if (::fcntl(kChildErrorDescriptor, F_SETFD, FD_CLOEXEC) < 0) report_child_error(plan.error_pipe, errno);
  if (::syscall(SYS_close_range, kChildErrorDescriptor + 1, ~0U, 0) < 0) {
    for (int fd = kChildErrorDescriptor + 1; fd < 65'536; ++fd) ::close(fd);
  }
  if (::chdir(plan.working_directory) < 0) report_child_error(kChildErrorDescriptor, errno);
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  report_child_error(kChildErrorDescriptor, errno);
}

std::optional<int> read_start_error(int fd) {
  int error_number = 0;
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&error_number);
  while (got < sizeof error_number) {
    const ssize_t count = ::read(fd, bytes + got, sizeof error_number - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  if (got == 0) return std::nullopt;
  return got == sizeof error_number ? error_number : EIO;
}

std::optional<int> wait_on_pidfd(int pidfd) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) == 0) break;
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_code == CLD_EXITED) return info.si_status;
  return std::nullopt;
}

}  // namespace

std::expected<PipedChild, int> PipedChild::start(const PipedCommand& command) {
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

  int out_pipe[2];
  int err_pipe[2];
  int error_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) < 0) return std::unexpected(errno);
  core::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) < 0) return std::unexpected(errno);
  core::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::pipe2(error_pipe, O_CLOEXEC) < 0) return std::unexpected(errno);
  core::UniqueFd error_read(error_pipe[0]), error_write(error_pipe[1]);
  if (!raise_above_standard(out_write) || !raise_above_standard(err_write) || !raise_above_standard(error_write)) {
    return std::unexpected(errno);
  }

  const PipedChildPlan plan{.program = command.program.c_str(),
                            .argv = argv.data(),
                            .envp = envp.data(),
                            .working_directory = command.working_directory.c_str(),
                            .stdout_write = out_write.get(),
                            .stderr_write = err_write.get(),
                            .error_pipe = error_write.get()};
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::_Fork();
  if (pid == 0) exec_piped_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(fork_error);

  // Nothing else in this process waits for "any child", so the pid stays
  // ours until we reap it: opening the pidfd now cannot race a reuse.
  PipedChild child;
  child.pid_ = pid;
  child.pidfd_ = core::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  error_write.reset();
  out_write.reset();
  err_write.reset();
  if (auto start_error = read_start_error(error_read.get())) {
    child.reap();
    return std::unexpected(*start_error);
  }
  if (!child.pidfd_) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    child.reap();
    return std::unexpected(error);
  }
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  child.stdout_ = std::move(out_read);
  child.stderr_ = std::move(err_read);
  return child;
}

PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      reaped_(std::exchange(other.reaped_, true)),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

PipedChild::~PipedChild() {
  if (pid_ <= 0 || reaped_) return;
  // Whatever ssh started in its session goes with it.
  (void)pty::signal_owned_session(pid_, SIGKILL);
  reap();
}

std::optional<int> PipedChild::reap() {
  if (reaped_ || pid_ <= 0) return std::nullopt;
  reaped_ = true;
  if (pidfd_) return wait_on_pidfd(pidfd_.get());
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace vz::agents
