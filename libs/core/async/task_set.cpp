#include "libs/core/async/task_set.hpp"

#include <optional>
#include <utility>

namespace vz::core {

TaskSet::TaskSet(boost::asio::any_io_executor executor, std::function<void(std::exception_ptr)> on_failure)
    : executor_(std::move(executor)), on_failure_(std::move(on_failure)), held_(std::make_shared<Held>()) {}

TaskSet::~TaskSet() { cancel_all(); }

boost::asio::awaitable<void> TaskSet::forget_when_done(boost::asio::awaitable<void> task, std::weak_ptr<Held> held,
                                                       std::uint64_t id) {
  // However the task ends (done, thrown, cancelled), its entry goes.
  struct Forget {
    std::weak_ptr<Held> held;
    std::uint64_t id;
    ~Forget() {
      auto alive = held.lock();
      if (!alive) return;
      TaskHandle handle;
      {
        std::lock_guard lock(alive->mutex);
        auto it = alive->tasks.find(id);
        if (it == alive->tasks.end()) return;
        handle = std::move(it->second);
        alive->tasks.erase(it);
      }
      // The task is ending: cancelling it would only post a signal nobody
      // waits for.
      handle.detach();
    }
  } forget{std::move(held), id};
  co_await std::move(task);
}

bool TaskSet::start(boost::asio::awaitable<void> task, std::string_view name) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(held_->mutex);
    if (held_->stopped) return false;
    id = held_->next_id++;
    held_->tasks.emplace(id, TaskHandle());
  }
  // The task may start running on this thread before `start` returns (and
  // start tasks of its own, or even end): the lock is not held meanwhile.
  TaskHandle handle = spawn(executor_, forget_when_done(std::move(task), held_, id),
                            SpawnOptions{.name = name, .on_failure = on_failure_});
  std::lock_guard lock(held_->mutex);
  auto it = held_->tasks.find(id);
  if (held_->stopped) {
    // `stop` came meanwhile and could not cancel a task it had no handle of.
    handle.cancel();
    if (it != held_->tasks.end()) held_->tasks.erase(it);
    return false;
  }
  if (it == held_->tasks.end()) {
    handle.detach();  // it has ended already
    return true;
  }
  it->second = std::move(handle);
  return true;
}

std::vector<TaskHandle> TaskSet::take() {
  std::vector<TaskHandle> tasks;
  std::lock_guard lock(held_->mutex);
  tasks.reserve(held_->tasks.size());
  // Entries still being started stay for `start` to fill in.
  for (auto it = held_->tasks.begin(); it != held_->tasks.end();) {
    if (!it->second.valid()) {
      ++it;
      continue;
    }
    tasks.push_back(std::move(it->second));
    it = held_->tasks.erase(it);
  }
  return tasks;
}

void TaskSet::cancel_all() {
  for (TaskHandle& task : take()) task.cancel();
}

boost::asio::awaitable<void> TaskSet::stop() {
  {
    std::lock_guard lock(held_->mutex);
    held_->stopped = true;
  }
  std::vector<TaskHandle> tasks = take();
  for (TaskHandle& task : tasks) task.cancel();
  for (TaskHandle& task : tasks) co_await task.join();
}

std::size_t TaskSet::running() const {
  std::lock_guard lock(held_->mutex);
  return held_->tasks.size();
}

}  // namespace vz::core
