#pragma once

// Time as the program sees it. Every deadline, timeout, back-off and schedule
// reads the time and waits through a `Clock`, so tests drive time with a
// `ManualClock` instead of sleeping.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace vz::core {

namespace detail {
class WaitQueue;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// How a wait that may be cut short ended.
enum class WaitEnd : std::uint8_t {
  Reached,    // the deadline came
  Cancelled,  // the waiting task (or the branch of a race) was cancelled first
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall time, milliseconds since the Unix epoch.
  virtual std::int64_t now_unix_ms() const = 0;
  // Monotonic time for deadlines and durations.
  virtual SteadyTime now_monotonic() const = 0;

  // Completes once the monotonic clock reaches `deadline` (at once when it
  // already has). Cancelling the waiting task ends the wait with an
  // `operation_aborted` exception. Call from a coroutine on any executor.
  virtual boost::asio::awaitable<void> sleep_until(SteadyTime deadline) const = 0;

  // The same wait, with its cancellation as a value instead of an
  // exception: the side of a race that loses whenever the other side wins
  // in time (with_deadline) ends here, and throwing then cost a rethrow and
  // an unwind per message raced. A task that keeps running after Cancelled
  // still stops at its next wait. This default rests on `sleep_until`;
  // the clocks below wait without the exception.
  virtual boost::asio::awaitable<WaitEnd> wait_until(SteadyTime deadline) const;

  boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) const;
};

// The machine's clocks.
class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_ms() const override;
  SteadyTime now_monotonic() const override;
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline) const override;
  boost::asio::awaitable<WaitEnd> wait_until(SteadyTime deadline) const override;
};

// A clock that moves only when told. Waits end when `advance` passes their
// deadline, in deadline order. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_unix_ms = 1'700'000'000'000);
  ~ManualClock() override;

  std::int64_t now_unix_ms() const override;
  SteadyTime now_monotonic() const override;
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline) const override;
  boost::asio::awaitable<WaitEnd> wait_until(SteadyTime deadline) const override;

  // Moves both clocks forward and wakes the waits that are due.
  void advance(std::chrono::steady_clock::duration by);
  // Moves the wall clock alone (a user changing the system time); waits are
  // on the monotonic clock and do not move.
  void set_unix_ms(std::int64_t unix_ms);
  // Waits not yet due, so a test can tell that a task reached its wait.
  std::size_t pending_waits() const;
  // Those of them that end at `deadline`: a task's wait told apart from
  // the others by the end it was given.
  std::size_t pending_waits_until(SteadyTime deadline) const;

 private:
  std::shared_ptr<detail::WaitQueue> queue_;
  std::int64_t unix_ms_;
  std::chrono::steady_clock::duration monotonic_;
};

}  // namespace vz::core
