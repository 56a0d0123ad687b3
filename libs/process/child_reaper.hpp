#pragma once

// The one reaper of the processes that native terminals start, and the event
// loop that serves those terminals. Its owner (the desktop program's
// application state, the terminal host daemon) builds one and hands it to
// `NativePtyContext`; nothing else in the process reaps these children, and
// the reaper reaps nothing else: it only ever waits on the pidfds of
// children that it started itself, never on "any child".
//
// Two loops, each with threads of its own: every terminal is served by
// them, so a terminal costs no thread of its own. On the reaping loop, one
// thread named "terminal-process-wait", the reaper waits for every child on
// its pidfd and on its session's stop state (no timer runs while a session
// merely runs, so quiet terminals cost no wake-ups); it turns stop requests
// into the containment schedule's signal sweeps; once the leader has
// exited it kills what is left of its session, reaps the leader and records
// its exit status, exactly once. Its waits rely on its single thread. The
// output loop ("terminal-output", two threads unless the options say
// otherwise, each running its own share of the forwarders) carries the
// output forwarders of the native sessions.
//
// Every timer of the containment (the sweeps 100 ms apart, the 750 ms
// grace, the pauses between the final sweeps) runs on the clock: with a
// manual clock, an exited child is reaped only once the clock has passed
// the final sweeps' three 10 ms pauses.
//
// Threads: `start_child`, `spawn` and `watched_children` may be called from
// any thread (`start_child` blocks for the fork and exec only: call it on a
// blocking pool). The destructor must not run on either loop. Copies of
// `handle()` may outlive the reaper; calls through them are then refused.
//
// Destructor: stops taking children and tasks, cancels every task on both
// loops (output channels end early, without `Exited`) and every task it
// owns on other executors (`spawn_on`; those it does not wait for), joins
// the threads, then kills every child that is still running (SIGKILL to its
// whole session), reaps it and records its status, so that nothing outlives
// the reaper unreaped; a child started to be released (`AtShutdown::Release`)
// is reaped only when it has already exited, and otherwise left running.
// Build it after the task runtime whose tasks read terminal output and
// destroy it before that runtime.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/clock.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/process/process_exit_signal.hpp"
#include "libs/process/pty_io.hpp"
#include "libs/process/pty_process.hpp"
#include "libs/process/stop_state.hpp"

namespace vz::pty {

class SessionSweeper;

namespace detail {
struct ReaperState;
struct Child;
}  // namespace detail

// A child that the reaper started and watches.
struct WatchedChild {
  std::int32_t pid = 0;
  // Set once, when the reaper has reaped the child (with neither code nor
  // signal when its end could not be learned).
  std::shared_ptr<ProcessExitSignal> exit;
};

// What a child's start needs: the command, the slave end (the reaper keeps
// it open until the child is reaped, so that the terminal's output ends only
// once no process holds the slave any more) and the session's stop state.
struct ChildStart {
  ProcessCommand command;
  core::UniqueFd slave;
  std::shared_ptr<StopState> stop;
};

// What to do with the rest of a child's session once the child has exited.
enum class SessionSweep : std::uint8_t {
  Kill,  // the final SIGKILL sweeps: nothing of the session outlives it
  Keep,  // leave it: a helper command's leftovers are not ours to end
};

// What the reaper's shutdown does with a child that still runs.
enum class AtShutdown : std::uint8_t {
  Kill,     // SIGKILL to its whole session, then reap it
  Release,  // leave it running (a daemon meant to outlive this program):
            // only its pidfd closes, and its end is recorded as unknown
};

// A child whose standard streams are pipes (or sockets, or /dev/null): a
// provider process, a helper command, a detached daemon. The caller keeps
// the other ends.
struct PipedChildStart {
  ProcessCommand command;
  PipedStdio stdio;
  std::shared_ptr<StopState> stop;
  SessionSweep on_exit = SessionSweep::Kill;
  AtShutdown at_shutdown = AtShutdown::Kill;
};

// Calls into a reaper that stays valid after the reaper is gone: each call
// is then refused. Copy freely; any thread.
class ReaperHandle {
 public:
  ReaperHandle() = default;
  explicit ReaperHandle(std::shared_ptr<detail::ReaperState> state) : state_(std::move(state)) {}

  // Starts the child on its slave as the leader of a new session and
  // watches it from then on. The start's own failures come back as they
  // are (a child that failed its set-up or exec is reaped before this
  // returns); ESHUTDOWN once the reaper has shut down.
  IoResult<WatchedChild> start_child(ChildStart start) const;
  // The same for a child on pipes; its stop state drives the containment
  // as for a terminal's child.
  IoResult<WatchedChild> start_piped_child(PipedChildStart start) const;

  // Runs `task` on the output loop, owned by the reaper: it is cancelled
  // (at its next wait) when the reaper shuts down. False, with the task
  // never run, once the reaper has shut down.
  bool spawn(boost::asio::awaitable<void> task, std::string_view name) const;
  // Runs `task` on a new strand of `executor` instead (a reader whose
  // consumer runs there, spared a hand-over between threads), owned by the
  // reaper all the same: the shutdown cancels it at its next wait, but does
  // not wait for it, since its executor's threads are not the reaper's.
  // False, with the task never run, once the reaper has shut down.
  bool spawn_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                std::string_view name) const;

  // The clock of the containment schedule; it outlives the reaper.
  const core::Clock& clock() const;

  // Children started and not yet reaped.
  std::size_t watched_children() const;

 private:
  IoResult<WatchedChild> start_watched(std::shared_ptr<detail::Child> child,
                                       const std::function<IoResult<ForkedChild>()>& fork_child) const;

  std::shared_ptr<detail::ReaperState> state_;
};

struct ReaperOptions {
  // Threads of the output loop. 64 terminals printing at full speed at once
  // move about twice as much output through two threads as through one (on
  // an 8-core machine; see bench/pty_sessions_bench.cpp); quiet terminals
  // cost no thread anything.
  std::size_t output_threads = 2;
  // Told of every child whose session the shutdown would end, so that the
  // session ends with the program even when the program dies first (the
  // desktop program's; none in tests and the terminal host).
  std::shared_ptr<const SessionSweeper> sweeper;
};

class ChildReaper {
 public:
  // Starts the loops' threads. `clock` must outlive the reaper and every
  // handle of it.
  explicit ChildReaper(const core::Clock& clock, ReaperOptions options = {});
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;
  ~ChildReaper();

  ReaperHandle handle() const { return ReaperHandle(state_); }
  std::size_t watched_children() const { return handle().watched_children(); }

 private:
  std::shared_ptr<detail::ReaperState> state_;
};

}  // namespace vz::pty
