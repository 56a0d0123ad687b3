/*
 * Turns a signal number into text, and lets one thread publish an exit status to blocked threads
 * and suspended coroutines alike. The status changes once, under the wait queue's mutex, and is
 * read under that same lock. `set` then wakes both kinds of waiter.
 */
#include "libs/process/process_exit_signal.hpp"

#include <csignal>
#include <cstring>
#include <mutex>

#include "libs/core/async/deadline.hpp"

namespace vz::pty {

std::string describe_exit_signal(int signal_number) {
  if (const char* description = ::sigdescr_np(signal_number)) return description;
  if (signal_number == SIGRTMIN) return "SIGRTMIN";
  if (signal_number > SIGRTMIN && signal_number <= SIGRTMAX)
    return "SIGRTMIN+" + std::to_string(signal_number - SIGRTMIN);
  return "Signal " + std::to_string(signal_number);
}

bool ProcessExitSignal::set(TerminalExitStatus status) {
  std::vector<core::detail::WaitQueue::Waiter> waiting;
  {
    std::lock_guard lock(queue_->mutex());
    if (status_) return false;
    status_ = std::move(status);
    // The waiters are collected under the lock but woken after its release, so a woken one can
    // take the mutex in `get` at once.
    waiting = queue_->take();
  }
  blocked_.notify_all();
  core::detail::WaitQueue::wake(std::move(waiting));
  return true;
}

std::optional<TerminalExitStatus> ProcessExitSignal::get() const {
  std::lock_guard lock(queue_->mutex());
  return status_;
}

TerminalExitStatus ProcessExitSignal::wait_blocking() const {
  std::unique_lock lock(queue_->mutex());
  blocked_.wait(lock, [this] { return status_.has_value(); });
  return *status_;
}

boost::asio::awaitable<void> ProcessExitSignal::wait_set() const {
  // The coroutine keeps its own reference to the queue while suspended. The condition still reads
  // `status_` through `this`, so the signal itself must be alive whenever the condition runs.
  auto queue = queue_;
  // The check runs under the queue's mutex, so a `set` between the look and
  // the registration cannot be missed.
  co_await queue->wait([this] { return status_.has_value(); });
}

boost::asio::awaitable<TerminalExitStatus> ProcessExitSignal::wait() const {
  auto waiting = wait_set();
  co_await std::move(waiting);
  co_return *get();
}

boost::asio::awaitable<bool> ProcessExitSignal::wait_timeout(const core::Clock& clock,
                                                             std::chrono::steady_clock::duration timeout) {
  if (is_set()) co_return true;
  auto wait = wait_set();
  co_return co_await core::with_timeout(clock, timeout, std::move(wait));
}

}  // namespace vz::pty
