#pragma once

// Racing an operation of a protocol session with a deadline on the
// session's clock. A race ends its loser by cancelling it, and a clock's
// sleep that is cancelled ends by throwing, so racing every request and
// write with `Clock::sleep_until` threw (and unwound) each time the
// operation won. On the machine's own clock the deadline here is an Asio
// timer whose cancellation is a result, not an exception; any other clock
// (a test's manual clock) is waited on through its own sleep, as before.
// A race still costs two spawned coroutines, so the request path races
// only what cannot finish at once.

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/async/race.hpp"
#include "libs/core/clock.hpp"

namespace vz::chat::acp {

// Whether the clock is the machine's own, whose time Asio's steady timers
// keep (a timer's deadline is then the clock's).
inline bool acp_on_system_clock(const core::Clock& clock) {
  return dynamic_cast<const core::SystemClock*>(&clock) != nullptr;
}

// Completes at `deadline`, or, on the machine's clock, quietly once the
// waiting task is cancelled.
inline boost::asio::awaitable<void> acp_sleep_until(const core::Clock& clock, core::SteadyTime deadline) {
  namespace asio = boost::asio;
  if (!acp_on_system_clock(clock)) {
    co_await clock.sleep_until(deadline);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  // The other side of a race may have finished before this side started:
  // then it is cancelled already, and an await would throw.
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer timer(executor, deadline);
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)error;
}

// The operation's result, or nullopt when the deadline came first (the
// operation is then cancelled at its next wait).
template <typename T>
boost::asio::awaitable<std::optional<T>> acp_with_deadline(const core::Clock& clock, core::SteadyTime deadline,
                                                           boost::asio::awaitable<T> operation) {
  auto outcome = co_await core::either(std::move(operation), acp_sleep_until(clock, deadline));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// As above for an operation without a result: true when it finished in time.
inline boost::asio::awaitable<bool> acp_with_deadline(const core::Clock& clock, core::SteadyTime deadline,
                                                      boost::asio::awaitable<void> operation) {
  auto outcome = co_await core::either(std::move(operation), acp_sleep_until(clock, deadline));
  co_return outcome.index() == 0;
}

}  // namespace vz::chat::acp
