#pragma once

// A short-lived helper program (the ssh of a workspace probe) started with
// its standard input on /dev/null and its standard output and error on
// pipes, as the leader of a new session, with a pidfd to wait on. It is not
// a terminal and not a provider process: the caller reads both pipes itself.
//
// The argument and environment arrays are built before the fork; between
// fork and exec the child makes only async-signal-safe calls; a failed exec
// comes back through a close-on-exec pipe.
//
// Only this object waits for its child (on the pidfd), never "any child".
// The destructor, when the child was not reaped yet, kills its whole session
// and reaps it, so that a dropped probe leaves no ssh behind. Not shared
// between threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "libs/core/unique_fd.hpp"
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
  // its exec).
  static std::expected<PipedChild, int> start(const PipedCommand& command);

  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&&) = delete;
  PipedChild(const PipedChild&) = delete;
  ~PipedChild();

  std::int32_t pid() const { return pid_; }
  // Non-blocking read ends; the caller may close them early.
  core::UniqueFd& standard_output() { return stdout_; }
  core::UniqueFd& standard_error() { return stderr_; }
  // Readable once the child has exited.
  core::UniqueFd& exit_descriptor() { return pidfd_; }

  // Reaps the child once it has exited (blocks otherwise): its exit code,
  // or none when a signal ended it or its end cannot be learned.
  std::optional<int> reap();

 private:
  PipedChild() = default;
  std::int32_t pid_ = 0;
  bool reaped_ = false;
  core::UniqueFd pidfd_;
  core::UniqueFd stdout_;
  core::UniqueFd stderr_;
};

}  // namespace vz::agents
