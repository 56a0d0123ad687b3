#include "libs/core/task_set.hpp"

#include <utility>

namespace vz::core {

TaskSet::TaskSet(boost::asio::any_io_executor executor, std::function<void(std::exception_ptr)> on_failure)
    : executor_(std::move(executor)), on_failure_(std::move(on_failure)) {}

TaskSet::~TaskSet() { cancel_all(); }

void TaskSet::start(boost::asio::awaitable<void> task, std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    std::erase_if(tasks_, [](const TaskHandle& handle) { return handle.finished(); });
  }
  // The task may start running on this thread before `start` returns (and
  // start tasks of its own): the lock is not held meanwhile.
  TaskHandle handle = spawn(executor_, std::move(task), SpawnOptions{.name = name, .on_failure = on_failure_});
  std::lock_guard lock(mutex_);
  if (stopped_) {
    handle.cancel();
    return;
  }
  tasks_.push_back(std::move(handle));
}

std::vector<TaskHandle> TaskSet::take() {
  std::vector<TaskHandle> tasks;
  std::lock_guard lock(mutex_);
  tasks.swap(tasks_);
  return tasks;
}

void TaskSet::cancel_all() {
  for (TaskHandle& task : take()) task.cancel();
}

boost::asio::awaitable<void> TaskSet::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  std::vector<TaskHandle> tasks = take();
  for (TaskHandle& task : tasks) task.cancel();
  for (TaskHandle& task : tasks) co_await task.join();
}

std::size_t TaskSet::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const TaskHandle& task : tasks_) count += task.finished() ? 0 : 1;
  return count;
}

}  // namespace vz::core
