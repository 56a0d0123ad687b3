#include "libs/core/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/core/wait_queue.hpp"

namespace vz::core {

namespace asio = boost::asio;

asio::awaitable<void> Clock::sleep_for(std::chrono::steady_clock::duration duration) const {
  co_await sleep_until(now_monotonic() + duration);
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
  auto queue = queue_;
  const auto due = deadline.time_since_epoch();
  // The waiter's key is its deadline, so `advance` can pick the due ones.
  co_await queue->wait([this, &due] { return monotonic_ >= due; }, due.count());
}

void ManualClock::advance(std::chrono::steady_clock::duration by) {
  std::vector<detail::WaitQueue::Waiter> due;
  {
    std::lock_guard lock(queue_->mutex());
    monotonic_ += by;
    unix_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(by).count();
    const auto now = monotonic_.count();
    due = queue_->take_if([now](std::int64_t deadline) { return deadline <= now; });
  }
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

}  // namespace vz::core
