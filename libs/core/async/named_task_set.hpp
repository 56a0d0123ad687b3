#pragma once

// The long-lived tasks of one owner that others may wait for by name: a
// feature's start-up and maintenance tasks. Each is started on the owner's
// executor and held until the set goes, which cancels whatever still runs
// (a task leaves at its next wait). A name holds one task: starting another
// under it cancels the first. Unlike `TaskSet`, an ended task stays until
// it is replaced or the set goes, so that it can still be joined; an owner
// starts a handful of these, not one per request. Any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/runtime.hpp"

namespace vz::core {

class NamedTaskSet {
 public:
  explicit NamedTaskSet(boost::asio::any_io_executor executor);
  NamedTaskSet(const NamedTaskSet&) = delete;
  NamedTaskSet& operator=(const NamedTaskSet&) = delete;
  ~NamedTaskSet();

  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Starts `task` as `name`, which also names it in the failure log; after
  // `stop` nothing starts. The task may start running on this thread
  // before `start` returns, and may start tasks of the set itself.
  void start(std::string_view name, boost::asio::awaitable<void> task);
  // Whether a task was started as `name` (it may have ended since).
  bool holds(std::string_view name) const;
  // Waits until the task started as `name` has ended, however it ended;
  // none when no task was started as `name`.
  boost::asio::awaitable<std::optional<TaskOutcome>> join(std::string name) const;
  // Cancels every task still running; later starts run.
  void cancel_all();
  // Cancels every task and waits until each has ended; starts are refused
  // from then on.
  boost::asio::awaitable<void> stop();

 private:
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  bool stopped_ = false;                                                   // guarded by mutex_
  std::map<std::string, std::shared_ptr<TaskHandle>, std::less<>> tasks_;  // guarded by mutex_
};

}  // namespace vz::core
