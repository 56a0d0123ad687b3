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
  std::unique_ptr<core::Runtime> runtime;
  {
    std::lock_guard lock(mutex_);
    started_.store(nullptr, std::memory_order_release);
    runtime = std::move(runtime_);
  }
  if (runtime) runtime->shutdown();
}

}  // namespace vz::app::commands
