#pragma once

#include <atomic>

// The quit confirmation state: set while a confirmation is being handled,
// so that at most one confirmation dialog is open at a time. Clear at start.
// Any thread.
namespace vz::app {

class QuitGuard {
 public:
  // Sets the flag when it is clear (true); false when a confirmation is
  // already being handled.
  bool try_begin() {
    bool expected = false;
    return busy_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
  void end() { busy_.store(false, std::memory_order_release); }
  bool busy() const { return busy_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> busy_{false};
};

}  // namespace vz::app
