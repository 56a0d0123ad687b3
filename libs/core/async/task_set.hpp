#pragma once

// The background tasks of one owner (a service, the terminal host's
// connections, requests, output pumps and hook calls): each is started on the
// owner's executor and held here, so the owner can cancel whatever still
// runs. A task is forgotten as it ends, so starting one costs the same
// however many others run. Any thread.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/runtime.hpp"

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

  // Starts `task` and returns true. Once `stop` has begun, the task is not
  // started (it is destroyed unrun) or is cancelled at once: false.
  bool start(boost::asio::awaitable<void> task, std::string_view name);
  // Cancels every task still running; tasks started later run.
  void cancel_all();
  // Cancels every task and waits until each has ended; starts are refused
  // from then on.
  boost::asio::awaitable<void> stop();
  std::size_t running() const;

 private:
  // Shared with the running tasks, which may outlive the set.
  struct Held {
    std::mutex mutex;
    bool stopped = false;
    std::uint64_t next_id = 0;
    // An entry is made before its task starts and removed as it ends; its
    // handle is filled in once `spawn` returns.
    std::unordered_map<std::uint64_t, TaskHandle> tasks;
  };

  static boost::asio::awaitable<void> forget_when_done(boost::asio::awaitable<void> task, std::weak_ptr<Held> held,
                                                       std::uint64_t id);
  std::vector<TaskHandle> take();

  boost::asio::any_io_executor executor_;
  std::function<void(std::exception_ptr)> on_failure_;
  std::shared_ptr<Held> held_;
};

}  // namespace vz::core
