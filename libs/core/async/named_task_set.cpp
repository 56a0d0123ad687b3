/*
 * Maps each name to a shared task handle under one mutex. `join`, `cancel_all` and `stop` copy
 * handles out under the lock and use them after releasing it, so the mutex is not held across a
 * wait. An ended task's entry stays, as nothing here erases from the map.
 */
#include "libs/core/async/named_task_set.hpp"

#include <utility>
#include <vector>

namespace vz::core {

NamedTaskSet::NamedTaskSet(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

NamedTaskSet::~NamedTaskSet() { cancel_all(); }

void NamedTaskSet::start(std::string_view name, boost::asio::awaitable<void> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
  }
  // Started without the lock: the task may run at once and start another.
  auto handle = std::make_shared<TaskHandle>(spawn(executor_, std::move(task), {.name = name, .on_failure = {}}));
  std::shared_ptr<TaskHandle> replaced;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      // `stop` came meanwhile and could not cancel a task it did not hold.
      handle->cancel();
      return;
    }
    auto [it, inserted] = tasks_.try_emplace(std::string(name), handle);
    // The map holds the new handle before the old task is told to stop, so a `join` by this name
    // from here on waits for the new one.
    if (!inserted) replaced = std::exchange(it->second, std::move(handle));
  }
  if (replaced) replaced->cancel();
}

bool NamedTaskSet::holds(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return tasks_.find(name) != tasks_.end();
}

boost::asio::awaitable<std::optional<TaskOutcome>> NamedTaskSet::join(std::string name) const {
  std::shared_ptr<TaskHandle> handle;
  {
    std::lock_guard lock(mutex_);
    if (auto it = tasks_.find(name); it != tasks_.end()) handle = it->second;
  }
  if (!handle) co_return std::nullopt;
  // The local reference keeps the handle alive through the wait even when `start` replaces the
  // map's entry meanwhile.
  co_return co_await handle->join();
}

void NamedTaskSet::cancel_all() {
  std::vector<std::shared_ptr<TaskHandle>> running;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, handle] : tasks_) running.push_back(handle);
  }
  for (const auto& handle : running) handle->cancel();
}

boost::asio::awaitable<void> NamedTaskSet::stop() {
  std::vector<std::shared_ptr<TaskHandle>> running;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const auto& [name, handle] : tasks_) running.push_back(handle);
  }
  // All are cancelled before the first is awaited, so they wind down together instead of one after
  // another.
  for (const auto& handle : running) handle->cancel();
  for (const auto& handle : running) co_await handle->join();
}

}  // namespace vz::core
