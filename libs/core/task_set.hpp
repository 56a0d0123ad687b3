#pragma once

// The background tasks of one owner (a service, the terminal host's
// connections, requests, output pumps and hook calls): each is started on the
// owner's executor and held here, so the owner can cancel whatever still
// runs. Finished tasks are forgotten as new ones start. Any thread.

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/runtime.hpp"

namespace vz::core {

class TaskSet {
 public:
  // `on_failure` gets the exception of a task whose body throws; without it
  // the failure is logged (as `spawn` does).
  explicit TaskSet(boost::asio::any_io_executor executor, std::function<void(std::exception_ptr)> on_failure = {});
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Cancels every task still running (each leaves at its next wait).
  ~TaskSet();

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Starts `task`; after `stop` the task is not started.
  void start(boost::asio::awaitable<void> task, std::string_view name);
  // Cancels every task still running; tasks started later run.
  void cancel_all();
  // Cancels every task and waits until each has ended; starts are refused
  // from then on.
  boost::asio::awaitable<void> stop();
  std::size_t running() const;

 private:
  std::vector<TaskHandle> take();

  boost::asio::any_io_executor executor_;
  std::function<void(std::exception_ptr)> on_failure_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::vector<TaskHandle> tasks_;
};

}  // namespace vz::core
