/*
 * Runs coroutines as owned tasks on an `io_context` served by worker threads. `spawn` gives a task
 * its own strand and a shared `TaskState`: the handle sends cancellation through it, and the
 * completion handler writes the outcome there, which `join` waits for. `Runtime` ties the context,
 * its workers and the blocking pool into one lifetime that ends in `shutdown`.
 */
#include "libs/core/async/runtime.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "libs/core/async/block_on.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/watch.hpp"
#include "libs/core/log.hpp"

namespace vz::core {

namespace asio = boost::asio;

// Shared by the handle, the completion handler, posted cancellations and waiting joins, so it
// lasts as long as the last of them.
struct TaskState {
  explicit TaskState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched only on the strand
  Watch<TaskOutcome> outcome{TaskOutcome::Running};
};

namespace {

// `error` must not be null, since rethrowing a null pointer is undefined; `spawn` checks that
// first. Nested races are unwrapped by recursion.
bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& e) {
    // A race of waits (with_deadline) that was cancelled as a whole reports
    // its branches' cancellation this way.
    return is_cancellation(e.first_exception());
  } catch (...) {
    return false;
  }
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    // The task held so far loses its owner here, so it is cancelled as in the destructor.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

TaskHandle::~TaskHandle() { cancel(); }

void TaskHandle::cancel() {
  if (!state_) return;
  // The signal and the task's waits live on the task's strand.
  asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

// The completion handler has its own reference to the state, so the task runs on. This handle then
// answers `Completed`, whatever the task does.
void TaskHandle::detach() { state_.reset(); }

TaskOutcome TaskHandle::outcome() const { return state_ ? state_->outcome.get() : TaskOutcome::Completed; }

asio::awaitable<TaskOutcome> TaskHandle::join() const {
  if (!state_) co_return TaskOutcome::Completed;
  // Kept in the coroutine's frame, since the handle may be moved from or destroyed during the
  // wait.
  auto state = state_;
  auto snapshot = state->outcome.snapshot();
  while (snapshot.value == TaskOutcome::Running) {
    snapshot = co_await state->outcome.changed(snapshot.version);
  }
  co_return snapshot.value;
}

TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, SpawnOptions options) {
  auto state = std::make_shared<TaskState>(asio::make_strand(executor));
  // The name is copied because `options.name` is only a view, whose text may be gone when the task
  // ends.
  auto on_done = [state, name = std::string(options.name),
                  on_failure = std::move(options.on_failure)](std::exception_ptr error) {
    if (!error) {
      state->outcome.set(TaskOutcome::Completed);
    } else if (is_cancellation(error)) {
      state->outcome.set(TaskOutcome::Cancelled);
    } else {
      if (on_failure) {
        on_failure(error);
      } else {
        log_error("task.failed", {{"task", name}, {"error", describe(error)}});
      }
      // Set after the failure was reported, so whoever sees `Failed` knows that the callback or
      // the log call has returned.
      state->outcome.set(TaskOutcome::Failed);
    }
  };
  // Coroutines started by `co_spawn` heed only terminal cancellation by default, which is the type
  // `cancel` emits.
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), std::move(on_done)));
  return TaskHandle(state);
}

// Blocks the calling thread and rethrows what the task threw. Another thread has to run
// `executor`, or the wait does not end.
void block_on(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(executor), std::move(task), asio::use_future).get();
}

namespace {

// An io_context told it is run by one thread keeps the work its handlers
// make on the thread that made it (Asio's own optimisation for one thread);
// it stays fully thread-safe when more threads run it.
int concurrency_hint(WorkerHandOver hand_over) {
  return hand_over == WorkerHandOver::Keep ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT;
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(Options options) : io(concurrency_hint(options.hand_over)), blocking(options.blocking_threads) {
    const std::size_t workers = options.worker_threads == 0 ? 1 : options.worker_threads;
    for (std::size_t i = 0; i < workers; ++i) {
      threads.emplace_back([this] {
        // A worker serves its runtime's pool: pieces of its work borrow it.
        BlockingPool::Serving serving(blocking);
        io.run();
      });
    }
  }

  void shutdown() {
    // A second call, such as the destructor's after an explicit shutdown, finds the flag set and
    // returns.
    if (stopped.exchange(true)) return;
    work.reset();
    // `stop` makes `run` return even with work queued. The workers are joined before the pool
    // stops, because each holds a `Serving` on it; a worker must not call this, as it would join
    // itself.
    io.stop();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    blocking.stop();
    blocking.join();
  }

  asio::io_context io;
  // Without this guard `run` would return at once on an idle context and the workers would end.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  BlockingPool blocking;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};
};

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() { impl_->shutdown(); }

asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }

BlockingPool& Runtime::blocking() { return impl_->blocking; }

TaskHandle Runtime::spawn(asio::awaitable<void> task, SpawnOptions options) {
  // Qualified because the member's own name hides the free function.
  return core::spawn(executor(), std::move(task), std::move(options));
}

void Runtime::shutdown() { impl_->shutdown(); }

}  // namespace vz::core
