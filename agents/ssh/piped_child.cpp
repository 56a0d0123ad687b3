#include "agents/ssh/piped_child.hpp"

#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/pty_host/process_tree.hpp"
#include "libs/pty_host/pty_process.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace vz::agents {
namespace {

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
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) < 0) return std::unexpected(errno);
  core::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) < 0) return std::unexpected(errno);
  core::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  core::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return std::unexpected(errno);

  auto started = pty::start_with_pipes(
      pty::ProcessCommand{.program = command.program,
                          .arguments = command.arguments,
                          .working_directory = command.working_directory,
                          .environment = command.environment},
      pty::PipedStdio{.input = null.get(), .output = out_write.get(), .error = err_write.get()});
  if (!started) return std::unexpected(started.error().number);

  // Nothing else in this process waits for "any child", so the pid stays
  // ours until we reap it: opening the pidfd now cannot race a reuse.
  PipedChild child;
  child.pid_ = *started;
  child.pidfd_ = core::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, *started, 0)));
  if (!child.pidfd_) {
    const int error = errno;
    ::kill(*started, SIGKILL);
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
