#pragma once

// The tasks a host starts that outlive the call that started them (one per
// connection, per request, per session's output pump, per hook call). The
// set owns them: `cancel_all` (and the destructor) cancels every task still
// running at its next wait. Finished tasks are forgotten as new ones start.
// Thread-safe.

#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/runtime.hpp"

namespace vz::pty_host {

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { cancel_all(); }

  void spawn(boost::asio::awaitable<void> task, std::string_view name);
  void cancel_all();
  // Cancels every task and waits until each has ended; spawns are refused
  // from then on.
  boost::asio::awaitable<void> stop();
  std::size_t running() const;

 private:
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<core::TaskHandle> tasks_;
};

}  // namespace vz::pty_host
