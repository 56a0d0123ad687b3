#pragma once

// What the tests of the host supervisor and of the terminals it serves
// share: a private data folder, an io_context and a blocking pool, and
// supervisors of that folder made over a gate. When a test ends, every
// supervisor it made is shut down and let go, and a host it started is
// killed: no host outlives its test.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/pty_host/host_files.hpp"
#include "terminals/terminal_host/host_gate.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"
#include "terminals/terminal_host/router.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals::testing {

class HostSupervisorFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& supervisor : supervisors) supervisor->shutdown();
    supervisors.clear();
    if (auto record = pty::HostInfo::read(pty::HostPaths(data_dir()).info()); record && record->pid != ::getpid()) {
      ::kill(record->pid, SIGKILL);
    }
  }

  std::filesystem::path data_dir() const { return dir.path() / "pty-host"; }

  // A gate whose start-up finished with persistent terminals on or off.
  static std::shared_ptr<HostGate> started_gate(const core::Clock& clock, bool persistent) {
    auto gate = std::make_shared<HostGate>(clock);
    gate->complete_startup(persistent, std::nullopt);
    return gate;
  }

  // A supervisor of the data folder over `gate`, on `clock`.
  std::shared_ptr<HostSupervisor> make_supervisor(std::shared_ptr<HostGate> gate,
                                                  std::optional<std::filesystem::path> program,
                                                  const core::Clock& clock, SupervisorTimings timings) {
    auto supervisor = HostSupervisor::create(io.get_executor(), blocking, clock,
                                             SupervisorConfig{.data_dir = data_dir(),
                                                              .app_version = "1.2.3",
                                                              .host_program = std::move(program),
                                                              .gate = std::move(gate),
                                                              .router = Router::create(io.get_executor(), clock),
                                                              .reaper = reaper.handle(),
                                                              .timings = timings});
    supervisors.push_back(supervisor);
    return supervisor;
  }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io, std::move(operation));
  }

  vz::testing::TempDir dir;
  // Starts the hosts and waits for them, on the clock of the process.
  core::SystemClock reaper_clock;
  pty::ChildReaper reaper{reaper_clock};
  boost::asio::io_context io;
  core::BlockingPool blocking{2};
  std::vector<std::shared_ptr<HostSupervisor>> supervisors;
};

}  // namespace vz::terminals::testing
