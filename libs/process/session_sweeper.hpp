#pragma once

// Ends the sessions of a program's children when the program ends without
// ending them itself: a crash, SIGKILL, the OOM killer.
//
// Each child the reaper kills at its shutdown asks the kernel to kill it
// when the program dies, but that reaches the child alone. An agent program
// starts tools in its session (a shell, a build, a test run), and those
// would go on working in the worktree of a run that the next start marks
// interrupted. The sweeper is a small process of its own, forked from the
// program before it starts any thread, that keeps the list of those
// sessions. It learns of each one from the reaper over a socket, and when
// the socket closes (the program has gone, in whatever way), it sends
// SIGKILL to every process group of every session still listed, a few
// times a short pause apart (so that what a dying job forks is caught too),
// and exits.
//
// The sweeper leads a session of its own, so a signal to the program's
// process group leaves it to do its work. It never outlives the program by
// more than its sweeps. A session's number is only signalled while it is
// still the one the reaper listed: the sweeper keeps the start time of its
// leader and leaves alone a session whose leader's number now names a
// younger process.
//
// Threads: `watch` and `forget` may be called from any thread; a call after
// the sweeper is gone does nothing.

#include <cstdint>
#include <memory>

#include "libs/core/files/unique_fd.hpp"
#include "libs/process/pty_io.hpp"

namespace vz::pty {

class SessionSweeper {
 public:
  // Forks the sweeper. Call while the program runs a single thread (before
  // any library starts one): the sweeper runs on in the forked copy.
  static IoResult<std::shared_ptr<SessionSweeper>> start();

  // The session led by `leader` (alive, not yet reaped) is to end with the
  // program.
  void watch(std::int32_t leader) const;
  // The reaper has ended that session itself.
  void forget(std::int32_t leader) const;

  // The process id of the sweeper.
  std::int32_t pid() const { return pid_; }

  SessionSweeper(core::UniqueFd socket, std::int32_t pid) : socket_(std::move(socket)), pid_(pid) {}

 private:
  void send(std::int32_t kind, std::int32_t leader) const;

  core::UniqueFd socket_;
  std::int32_t pid_;
};

}  // namespace vz::pty
