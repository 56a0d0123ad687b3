#pragma once

// Threads of this process, for the tests that check that work runs on the
// threads it was given and starts none of its own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "libs/core/async/blocking_pool.hpp"

namespace vz::testing {

inline std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Runs `body` as a body of `pool` and answers the most threads the process
// had while it ran, the sampler's own thread left out. The body's thread
// counts as it starts and as it ends, so a sampler that a loaded machine
// never ran in between still leaves a count that holds the sampler.
inline std::size_t peak_threads_while(core::BlockingPool& pool, const std::function<void()>& body) {
  std::atomic<bool> running = true;
  std::atomic<std::size_t> peak = 0;
  const auto sample = [&peak] {
    const std::size_t now = thread_count();
    std::size_t seen = peak;
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  };
  std::thread sampler([&] {
    while (running) {
      sample();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::promise<void> done;
  boost::asio::post(pool.executor(), [&] {
    core::BlockingPool::Serving serving(pool);
    sample();
    body();
    sample();
    done.set_value();
  });
  done.get_future().wait();
  running = false;
  sampler.join();
  return peak - 1;
}

}  // namespace vz::testing
