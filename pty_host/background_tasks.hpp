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

}  // namespace vz::pty_host
