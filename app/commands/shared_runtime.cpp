#include "app/commands/shared_runtime.hpp"

namespace vz::app::commands {

SharedRuntime::SharedRuntime(core::Runtime::Options options) : options_(options) {}

SharedRuntime::~SharedRuntime() { shutdown(); }

core::Runtime& SharedRuntime::get() {
  if (core::Runtime* started = started_.load(std::memory_order_acquire)) return *started;
  std::lock_guard lock(mutex_);
  if (!runtime_) {
    runtime_ = std::make_unique<core::Runtime>(options_);
    started_.store(runtime_.get(), std::memory_order_release);
  }
  return *runtime_;
}

void SharedRuntime::shutdown() {
  // The stopped loop itself stays until this object goes: services released
  // after the shutdown still cancel their tasks into it (a task handle posts
  // its cancellation to the task's strand), and nothing runs there again.
  std::lock_guard lock(mutex_);
  if (runtime_) runtime_->shutdown();
}

}  // namespace vz::app::commands
