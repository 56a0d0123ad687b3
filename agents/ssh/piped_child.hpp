#pragma once

// A short-lived helper program (the ssh of a workspace probe) started
// through the child reaper with its standard input on /dev/null and its
// standard output and error on pipes, as the leader of a new session. It is
// not a terminal and not a provider process: the caller reads both pipes
// itself.
//
// The reaper waits for the child (on its pidfd) and records how it ended;
// this object only owns it. Dropping it, or `kill`, before that end sends
// SIGKILL to the child's whole session and leaves the reap to the reaper,
// so that a dropped probe leaves no ssh behind. Whatever the child left in
// its session after a normal exit is not signalled. Not shared between
// threads.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "libs/core/files/unique_fd.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::agents {

struct PipedCommand {
  std::string program;                 // passed to exec as given, and as argv[0]
  std::vector<std::string> arguments;  // after the program name
  std::string working_directory;
  std::vector<pty::EnvironmentEntry> environment;  // the whole environment
};

class PipedChild {
 public:
  // The started child, or the errno of the start (of the child's set-up or
  // its exec; ESHUTDOWN once the reaper has shut down).
  static std::expected<PipedChild, int> start(const pty::ReaperHandle& reaper, const PipedCommand& command);

  PipedChild(PipedChild&& other) noexcept = default;
  PipedChild& operator=(PipedChild&&) = delete;
  PipedChild(const PipedChild&) = delete;
  ~PipedChild();

  std::int32_t pid() const { return pid_; }
  // Non-blocking read ends; the caller may close them early.
  core::UniqueFd& standard_output() { return stdout_; }
  core::UniqueFd& standard_error() { return stderr_; }
  // Set by the reaper once it has reaped the child.
  const std::shared_ptr<pty::ProcessExitSignal>& exit() const { return exit_; }

  // SIGKILL to the child's session unless it has ended; the reaper reaps it.
  void kill();

 private:
  PipedChild() = default;
  std::int32_t pid_ = 0;
  std::shared_ptr<pty::StopState> stop_;
  std::shared_ptr<pty::ProcessExitSignal> exit_;
  core::UniqueFd stdout_;
  core::UniqueFd stderr_;
};

}  // namespace vz::agents
