#pragma once

// The desktop program's shared task runtime: the io_context on worker
// threads and the blocking pool that command bodies and background tasks
// run on. Start-up owns it for the life of the process and lends it to the
// command dispatcher and the application state; it starts on first use, so
// that a program that never runs a command starts no thread for it.

#include <atomic>
#include <memory>
#include <mutex>

#include "libs/core/async/runtime.hpp"

namespace vz::app::commands {

class SharedRuntime {
 public:
  explicit SharedRuntime(core::Runtime::Options options = {});
  SharedRuntime(const SharedRuntime&) = delete;
  SharedRuntime& operator=(const SharedRuntime&) = delete;
  // Stops the loop and joins every thread (see shutdown), then releases it.
  ~SharedRuntime();

  // The runtime, started on the first call. Any thread.
  core::Runtime& get();
  // Stops the loop and joins its threads; pending tasks never resume and
  // their calls are answered by the shell's dropped-reply failure. The
  // stopped loop stays until destruction, so that task handles released
  // later still find it. Call once the event loop has ended; get() then
  // answers the stopped runtime.
  void shutdown();

 private:
  core::Runtime::Options options_;
  std::atomic<core::Runtime*> started_{nullptr};  // runtime_, once started
  std::mutex mutex_;
  std::unique_ptr<core::Runtime> runtime_;
};

}  // namespace vz::app::commands
