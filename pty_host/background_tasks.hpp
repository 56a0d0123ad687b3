#pragma once

// The host's tasks that act without a request: the signal handler (SIGTERM
// and SIGINT end every session, keeping their saved histories, then stop
// the host), the idle watch (a host with no live session and no client for
// long enough, and old enough, stops itself; on its ticks it also gives the
// memory of ended sessions back to the system) and the checkpoint loop (every
// 5 seconds, while persistence is on, each session whose screen changed
// hands a checkpoint to its history writer). All timing goes through the
// host's clock. Each body runs as a task of the host's task set.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "pty_host/host.hpp"

namespace vz::pty_host {

inline constexpr std::chrono::seconds kCheckpointPeriod{5};
inline constexpr std::chrono::milliseconds kMinIdlePeriod{20};
inline constexpr std::chrono::milliseconds kMaxIdlePeriod{1000};

boost::asio::awaitable<void> signal_handler(std::shared_ptr<Host> host);
boost::asio::awaitable<void> idle_watch(std::shared_ptr<Host> host);
boost::asio::awaitable<void> checkpoint_loop(std::shared_ptr<Host> host);

// A quarter of the idle timeout, within 20 ms and 1 s.
std::chrono::milliseconds idle_watch_period(std::chrono::milliseconds idle_timeout);

// Ticks of the idle watch that sessions may keep ending before the memory
// of those already ended is given back all the same.
inline constexpr int kMaxMemoryTrimDelayTicks = 10;

// When the idle watch gives freed memory back (malloc_trim): once sessions
// have ended and their count then stood still for a whole tick (by then
// their last references are gone), after kMaxMemoryTrimDelayTicks ticks of
// steady churn, and when the host becomes idle. Never more than once a tick.
class MemoryTrimSchedule {
 public:
  // One tick: the count of sessions ended so far, and whether the host has
  // just become idle. True when memory is to be given back now.
  bool tick(std::uint64_t sessions_ended, bool became_idle);

 private:
  std::uint64_t trimmed_ = 0;  // the count at the last trim after ended sessions
  std::uint64_t seen_ = 0;     // the count at the previous tick
  int waited_ = 0;             // ticks with ended sessions not yet trimmed
};

}  // namespace vz::pty_host
