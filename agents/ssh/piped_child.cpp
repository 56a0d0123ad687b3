#include "agents/ssh/piped_child.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "libs/process/process_exit_signal.hpp"

namespace vz::agents {

std::expected<PipedChild, int> PipedChild::start(const pty::ReaperHandle& reaper, const PipedCommand& command) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) < 0) return std::unexpected(errno);
  core::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) < 0) return std::unexpected(errno);
  core::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  core::UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return std::unexpected(errno);
  auto stop = pty::StopState::create();
  if (!stop) return std::unexpected(errno);

  auto started = reaper.start_piped_child(pty::PipedChildStart{
      .command = {.program = command.program,
                  .arguments = command.arguments,
                  .working_directory = command.working_directory,
                  .environment = command.environment},
      .stdio = {.input = null.get(), .output = out_write.get(), .error = err_write.get()},
      .stop = stop,
      .on_exit = pty::SessionSweep::Keep,
  });
  if (!started) return std::unexpected(started.error().number);

  PipedChild child;
  child.pid_ = started->pid;
  child.stop_ = std::move(stop);
  child.exit_ = std::move(started->exit);
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);
  child.stdout_ = std::move(out_read);
  child.stderr_ = std::move(err_read);
  return child;
}

PipedChild::~PipedChild() { kill(); }

void PipedChild::kill() {
  // Whatever ssh started in its session goes with it.
  if (stop_ && exit_ && !exit_->is_set()) stop_->force();
}

}  // namespace vz::agents
