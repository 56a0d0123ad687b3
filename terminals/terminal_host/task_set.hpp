#pragma once

// The background tasks of one service: each is started on the service's
// executor and owned here, so the owner can cancel whatever still runs.
// Finished tasks are forgotten when the next one starts. Any thread.

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/runtime.hpp"

namespace vz::terminals {

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Cancels every task still running (each leaves at its next wait).
  ~TaskSet() { cancel_all(); }

  const boost::asio::any_io_executor& executor() const { return executor_; }

  void start(boost::asio::awaitable<void> task, std::string_view name) {
    core::SpawnOptions options;
    options.name = name;
    auto handle = core::spawn(executor_, std::move(task), std::move(options));
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](const core::TaskHandle& t) { return t.finished(); });
    tasks_.push_back(std::move(handle));
  }

  void cancel_all() {
    std::vector<core::TaskHandle> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task.cancel();
  }

  std::size_t running() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& task : tasks_) count += task.finished() ? 0 : 1;
    return count;
  }

 private:
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::vector<core::TaskHandle> tasks_;
};

}  // namespace vz::terminals
