/*
 * Waits on the machine's time through Asio timers, and on hand-driven time through a queue of
 * waiters. The manual clock keeps its wall and monotonic times under the queue's mutex: a wait
 * enters the queue with its deadline as key, `advance` moves both times and takes the due waiters
 * out, and they are woken once the lock is released. `wait_until` reports a cancellation as a
 * value, where `sleep_until` lets it out as an exception.
 */
#include "libs/core/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "libs/core/wait_queue.hpp"

namespace vz::core {

namespace asio = boost::asio;

namespace {

// The side of a race whose other side finished first may be cancelled
// before it even starts waiting; awaiting anything would then throw.
asio::awaitable<bool> cancelled_already() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> Clock::sleep_for(std::chrono::steady_clock::duration duration) const {
  co_await sleep_until(now_monotonic() + duration);
}

asio::awaitable<WaitEnd> Clock::wait_until(SteadyTime deadline) const {
  if (co_await cancelled_already()) co_return WaitEnd::Cancelled;
  bool cancelled = false;
  try {
    co_await sleep_until(deadline);
  } catch (const boost::system::system_error& error) {
    // Only the abort code stands for a cancellation; other errors go on to the caller as
    // exceptions.
    if (error.code() != asio::error::operation_aborted) throw;
    cancelled = true;
  }
  co_return cancelled ? WaitEnd::Cancelled : WaitEnd::Reached;
}

std::int64_t SystemClock::now_unix_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

SteadyTime SystemClock::now_monotonic() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> SystemClock::sleep_until(SteadyTime deadline) const {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<WaitEnd> SystemClock::wait_until(SteadyTime deadline) const {
  if (co_await cancelled_already()) co_return WaitEnd::Cancelled;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // `as_tuple` hands the timer's error back as a value, so a cancelled wait does not throw here.
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return error ? WaitEnd::Cancelled : WaitEnd::Reached;
}

// Monotonic time starts one hour past its epoch, so a deadline up to an hour before the start
// still has a key of zero or more.
ManualClock::ManualClock(std::int64_t start_unix_ms)
    : queue_(detail::WaitQueue::create()), unix_ms_(start_unix_ms), monotonic_(std::chrono::hours(1)) {}

ManualClock::~ManualClock() {
  std::vector<detail::WaitQueue::Waiter> waiting;
  {
    std::lock_guard lock(queue_->mutex());
    waiting = queue_->take();
  }
  detail::WaitQueue::wake(std::move(waiting), asio::error::operation_aborted);
}

std::int64_t ManualClock::now_unix_ms() const {
  std::lock_guard lock(queue_->mutex());
  return unix_ms_;
}

SteadyTime ManualClock::now_monotonic() const {
  std::lock_guard lock(queue_->mutex());
  return SteadyTime(monotonic_);
}

asio::awaitable<void> ManualClock::sleep_until(SteadyTime deadline) const {
  // The coroutine's own reference keeps the queue alive while the wait is suspended.
  auto queue = queue_;
  const auto due = deadline.time_since_epoch();
  // The waiter's key is its deadline, so `advance` can pick the due ones.
  co_await queue->wait([this, &due] { return monotonic_ >= due; }, due.count());
}

asio::awaitable<WaitEnd> ManualClock::wait_until(SteadyTime deadline) const {
  if (co_await cancelled_already()) co_return WaitEnd::Cancelled;
  auto queue = queue_;
  const auto due = deadline.time_since_epoch();
  const boost::system::error_code error =
      co_await queue->wait_quietly([this, &due] { return monotonic_ >= due; }, due.count());
  co_return error ? WaitEnd::Cancelled : WaitEnd::Reached;
}

void ManualClock::advance(std::chrono::steady_clock::duration by) {
  std::vector<detail::WaitQueue::Waiter> due;
  {
    std::lock_guard lock(queue_->mutex());
    monotonic_ += by;
    // Wall time takes whole milliseconds only: advancing by 1500 microseconds adds 1 here, while
    // the monotonic time moves by the full 1.5 ms.
    unix_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(by).count();
    const auto now = monotonic_.count();
    // A deadline equal to the new time counts as due, in step with the `>=` the waits themselves
    // test.
    due = queue_->take_if([now](std::int64_t deadline) { return deadline <= now; });
  }
  // Waiters with the same deadline keep the order in which the queue gave them.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  detail::WaitQueue::wake(std::move(due));
}

void ManualClock::set_unix_ms(std::int64_t unix_ms) {
  std::lock_guard lock(queue_->mutex());
  unix_ms_ = unix_ms;
}

std::size_t ManualClock::pending_waits() const {
  std::lock_guard lock(queue_->mutex());
  return queue_->size();
}

std::size_t ManualClock::pending_waits_until(SteadyTime deadline) const {
  const std::int64_t due = deadline.time_since_epoch().count();
  std::lock_guard lock(queue_->mutex());
  // Matches the exact tick count that the waits passed as their key; a deadline one tick away is
  // not counted.
  return queue_->count_if([due](std::int64_t key) { return key == due; });
}

}  // namespace vz::core
