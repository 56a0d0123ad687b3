#pragma once

// Test harness: the host's server mode run in the test process on a
// manual clock, so that idle shutdown, checkpoints and the hook relay's
// time limits are driven by the test instead of waited for.

#include <cstddef>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "pty_host/daemon_harness.hpp"
#include "pty_host/server.hpp"

namespace vz::pty_host::testing {

class InProcessHost {
 public:
  // Threads of the host's blocking pool.
  static constexpr std::size_t kBlockingThreads = 4;

  explicit InProcessHost(HostConfig config = {}, bool without_hook_port = false) : data_(temp_.path() / "host") {
    config.data_dir = data_;
    std::promise<std::shared_ptr<Host>> serving;
    auto served = serving.get_future();
    thread_ =
        std::thread([this, config = std::move(config), serving = std::move(serving), without_hook_port]() mutable {
          outcome_ = run(std::move(config),
                         ServerEnvironment{runtime_, clock_,
                                           [&serving](const std::shared_ptr<Host>& host) { serving.set_value(host); },
                                           without_hook_port});
        });
    host_ = served.get();
    // From here on the idle watch and the checkpoint loop wait on the clock.
    eventually([&] { return clock_.pending_waits() >= 2; });
  }
  ~InProcessHost() {
    host_->request_shutdown();
    host_.reset();
    thread_.join();
  }

  Host& host() { return *host_; }
  core::ManualClock& clock() { return clock_; }
  const std::filesystem::path& data_dir() const { return data_; }
  const std::filesystem::path& root() const { return temp_.path(); }
  bool shutdown_requested() { return host_->shutdown_channel().get(); }

  // Moves the clock on in steps, letting the host's timed tasks run after
  // each step until they wait again.
  void advance(std::chrono::milliseconds by, std::chrono::milliseconds step = 1000ms) {
    for (auto done = 0ms; done < by; done += step) {
      const std::size_t waiting = clock_.pending_waits();
      clock_.advance(std::min(step, by - done));
      eventually([&] { return clock_.pending_waits() >= waiting || shutdown_requested(); }, 10s);
    }
  }

 private:
  TempDir temp_;
  std::filesystem::path data_;
  core::ManualClock clock_;
  core::Runtime runtime_{core::Runtime::Options{
      .worker_threads = 2, .blocking_threads = kBlockingThreads, .hand_over = core::WorkerHandOver::Keep}};
  std::shared_ptr<Host> host_;
  RunOutcome outcome_ = RunOutcome::Failed;
  std::thread thread_;
};

}  // namespace vz::pty_host::testing
