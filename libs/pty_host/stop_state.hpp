#pragma once

// The stop state of a native terminal session: one atomic byte shared by the
// session, its writer, its containment loop and its process-wait thread.

#include <atomic>
#include <cstdint>

namespace vz::pty {

enum class StopLevel : std::uint8_t {
  Running = 0,
  Stopping = 1,  // a graceful end was requested, or the process has exited
  Forced = 2,
};

// Any thread. Lock-free reads; the move to Stopping never weakens Forced.
class StopState {
 public:
  StopLevel load() const { return static_cast<StopLevel>(value_.load(std::memory_order_acquire)); }
  bool running() const { return load() == StopLevel::Running; }

  // Running -> Stopping; Stopping and Forced stay as they are.
  void request_stop() {
    std::uint8_t expected = 0;
    value_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  }
  void force() { value_.store(2, std::memory_order_release); }

 private:
  std::atomic<std::uint8_t> value_{0};
};

}  // namespace vz::pty
