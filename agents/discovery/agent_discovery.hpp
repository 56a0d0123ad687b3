#pragma once

// Asking which agent programs are installed. Probing walks dozens of folders
// and may take seconds, so it never runs on the task runtime's workers, at
// most two probes run at once in the process, concurrent callers share one
// probe (a "flight"), and the last good report is kept for 30 seconds.
//
// `NativeAgentDiscovery` runs the probe on the blocking pool each time it is
// asked. `SharedAgentDiscovery` wraps another discovery (in the program a
// native one) and adds the single flight, the cache and the refresh. The
// application state builds one shared discovery and hands it to everything
// that needs agent programs, so a probe started by one caller serves all.
//
// Threads: every operation is a coroutine that may run on any executor of
// the runtime. A caller that stops waiting does not stop a flight: its
// result still reaches the cache and the other waiters. Destroying the
// shared discovery cancels the flights still running.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/discovery/agent_executable.hpp"
#include "domain/agent/agent_engine.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::agents {

class AgentDiscovery {
 public:
  virtual ~AgentDiscovery() = default;

  // A report of this machine now.
  virtual boost::asio::awaitable<ProbeOutcome> probe_native() = 0;
  // A report good enough to launch `engine`. By default probe_native().
  virtual boost::asio::awaitable<ProbeOutcome> probe_for_launch(domain::AgentEngine engine);
  // A report that may be up to 30 seconds old. By default probe_native().
  virtual boost::asio::awaitable<ProbeOutcome> probe_cached();
  // A report made after every earlier request. By default probe_native().
  virtual boost::asio::awaitable<ProbeOutcome> refresh_native();
};

// At most this many native probes at once, whatever asks.
class NativeProbeSlots;

// Runs the probe on the blocking pool, holding one of the process's two
// probe slots (waiting in arrival order for one). The slot goes back when
// the probe ends, also when the caller stopped waiting. Unavailable when the
// probe body failed.
class NativeAgentDiscovery final : public AgentDiscovery {
 public:
  using Probe = std::function<ProbeOutcome()>;
  // `probe` defaults to `probe_current_platform()` of this process.
  NativeAgentDiscovery(core::BlockingPool& pool, std::shared_ptr<NativeProbeSlots> slots, Probe probe = {});
  boost::asio::awaitable<ProbeOutcome> probe_native() override;

  static std::shared_ptr<NativeProbeSlots> make_slots(std::size_t permits = 2);

 private:
  core::BlockingPool& pool_;
  std::shared_ptr<NativeProbeSlots> slots_;
  Probe probe_;
};

struct SharedDiscoveryOptions {
  std::chrono::steady_clock::duration cache_lifetime = std::chrono::seconds(30);
  std::chrono::steady_clock::duration flight_timeout = std::chrono::seconds(5);
};

class SharedAgentDiscovery final : public AgentDiscovery {
 public:
  // `executor` runs the flights; `pool` the currency checks of cached
  // executables; `clock` times the cache and the flights.
  static std::shared_ptr<SharedAgentDiscovery> create(std::shared_ptr<AgentDiscovery> inner,
                                                      boost::asio::any_io_executor executor, core::BlockingPool& pool,
                                                      const core::Clock& clock, SharedDiscoveryOptions options = {});
  ~SharedAgentDiscovery() override;

  // Joins the running flight or starts one; never the cache.
  boost::asio::awaitable<ProbeOutcome> probe_native() override;
  // The cache when no flight runs, it is younger than 30 s, it has an
  // executable of `engine` and that executable is still current; otherwise
  // as probe_native() (an executable that is gone drops the cache first).
  boost::asio::awaitable<ProbeOutcome> probe_for_launch(domain::AgentEngine engine) override;
  // The cache when no flight runs and it is younger than 30 s; otherwise as
  // probe_native().
  boost::asio::awaitable<ProbeOutcome> probe_cached() override;
  // Starts a new generation and a refresh flight, or joins the refresh (or
  // the ordinary flight that already follows a superseded one) in flight.
  // Waiters of a superseded flight follow the refresh.
  boost::asio::awaitable<ProbeOutcome> refresh_native() override;

  struct Impl;

 private:
  explicit SharedAgentDiscovery(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vz::agents
