#pragma once

// The task runtime: one io_context run by worker threads, the blocking pool,
// and owned tasks. Every long-lived coroutine is started with `spawn`, runs
// on its own strand and is owned by the `TaskHandle` that `spawn` returns,
// through which it is cancelled (at its next wait) or awaited.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vz::core {

class BlockingPool;  // libs/core/async/blocking_pool.hpp
struct TaskState;

// How a task ended.
enum class TaskOutcome { Running, Completed, Cancelled, Failed };

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  // Cancels the task unless it was detached; does not wait for it.
  ~TaskHandle();

  // Asks the task to stop; it leaves at its next wait. Any thread.
  void cancel();
  // Lets the task run on without an owner (it still stops with the runtime).
  void detach();
  TaskOutcome outcome() const;
  bool finished() const { return outcome() != TaskOutcome::Running; }
  // Waits until the task has ended, however it ended.
  boost::asio::awaitable<TaskOutcome> join() const;
  bool valid() const { return state_ != nullptr; }

 private:
  std::shared_ptr<TaskState> state_;
};

struct SpawnOptions {
  std::string_view name = "task";  // for the failure log record
  // Called with the exception when the task's body throws ("panics"); by
  // default the failure is logged as `task.failed`.
  std::function<void(std::exception_ptr)> on_failure;
};

// Starts `task` on a new strand of `executor`.
TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                 SpawnOptions options = {});

// What a worker does with the work its own handlers make (what they post,
// what its wait for I/O finds).
enum class WorkerHandOver : std::uint8_t {
  // Another idle worker is woken to share it: the most parallel, for a
  // runtime of many independent tasks. Each piece of work can cost a
  // wake-up of another thread.
  Share,
  // The worker keeps it and runs it next, so a connection's small requests
  // stay on the thread that read them; the other workers take what other
  // threads hand in (a blocking pool's results, say). For a runtime whose
  // handlers are all short: long work belongs on the blocking pool.
  Keep,
};

class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 2;
    std::size_t blocking_threads = 4;
    WorkerHandOver hand_over = WorkerHandOver::Share;
  };

  explicit Runtime(Options options);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the loop and joins the workers and the blocking pool.
  ~Runtime();

  boost::asio::any_io_executor executor();
  BlockingPool& blocking();
  TaskHandle spawn(boost::asio::awaitable<void> task, SpawnOptions options = {});
  // Stops the loop and joins every thread; pending tasks never resume.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::core
