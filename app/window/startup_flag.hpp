#pragma once

#include <atomic>
#include <memory>

// The start-up-failed flag: false at start, set once by the setup hook when
// the setup step fails, never reset. While it is set, second launches and
// reactivations leave the windows alone. Copies share one value; any thread.
namespace vz::app {

class StartupFailedFlag {
 public:
  StartupFailedFlag() : value_(std::make_shared<std::atomic<bool>>(false)) {}
  bool is_set() const { return value_->load(std::memory_order_acquire); }
  void set() { value_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> value_;
};

}  // namespace vz::app
