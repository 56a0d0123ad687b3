#include "pty_host/task_set.hpp"

namespace vz::pty_host {

void TaskSet::spawn(boost::asio::awaitable<void> task, std::string_view name) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    std::erase_if(tasks_, [](const core::TaskHandle& handle) { return handle.finished(); });
  }
  // The task may start running on this thread before spawn returns (and
  // spawn tasks of its own): the lock is not held meanwhile. The host prints
  // and logs nothing, so a task that throws just ends.
  core::TaskHandle handle = core::spawn(executor_, std::move(task),
                                        core::SpawnOptions{.name = name, .on_failure = [](std::exception_ptr) {}});
  std::lock_guard lock(mutex_);
  if (stopped_) {
    handle.cancel();
    return;
  }
  tasks_.push_back(std::move(handle));
}

void TaskSet::cancel_all() {
  std::vector<core::TaskHandle> tasks;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  for (core::TaskHandle& task : tasks) task.cancel();
}

boost::asio::awaitable<void> TaskSet::stop() {
  std::vector<core::TaskHandle> tasks;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  for (core::TaskHandle& task : tasks) task.cancel();
  for (core::TaskHandle& task : tasks) co_await task.join();
}

std::size_t TaskSet::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const core::TaskHandle& task : tasks_) count += task.finished() ? 0 : 1;
  return count;
}

}  // namespace vz::pty_host
