#pragma once

// The single-use record of how a session's process ended. The reaper sets it
// once, when it reaps the process; the output forwarder waits for it, the
// session's write and termination wait for it with a time limit, and anyone
// may look whether it is set. Thread-safe; shared by handle.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "libs/core/clock.hpp"
#include "libs/core/wait_queue.hpp"
#include "libs/process/exit_status.hpp"

namespace vz::pty {

// The text that names the signal that ended a process: the C library's
// description ("Killed", "Segmentation fault"), "SIGRTMIN" or "SIGRTMIN+<n>"
// for a real-time signal, which the library does not describe, and
// "Signal <number>" for anything else.
std::string describe_exit_signal(int signal_number);

class ProcessExitSignal {
 public:
  ProcessExitSignal() : queue_(core::detail::WaitQueue::create()) {}
  ProcessExitSignal(const ProcessExitSignal&) = delete;
  ProcessExitSignal& operator=(const ProcessExitSignal&) = delete;

  // The first status wins; a later one is discarded and the answer is false.
  bool set(TerminalExitStatus status);
  std::optional<TerminalExitStatus> get() const;
  bool is_set() const { return get().has_value(); }

  // Blocks the calling thread until a status is recorded.
  TerminalExitStatus wait_blocking() const;

  // Waits (from a coroutine on any executor) until a status is recorded.
  boost::asio::awaitable<TerminalExitStatus> wait() const;

  // True when a status is recorded within `timeout` on `clock` (at once
  // when one already is).
  boost::asio::awaitable<bool> wait_timeout(const core::Clock& clock, std::chrono::steady_clock::duration timeout);

 private:
  boost::asio::awaitable<void> wait_set() const;

  std::shared_ptr<core::detail::WaitQueue> queue_;  // its mutex guards status_
  mutable std::condition_variable blocked_;
  std::optional<TerminalExitStatus> status_;
};

}  // namespace vz::pty
