#pragma once

// Racing an operation with a deadline on a `Clock`, through the race that
// race.hpp compiles once.
//
// The deadline's side waits with `Clock::wait_until`, so an operation that
// wins in time costs the race no exception. A race that ends because the
// task itself was cancelled still leaves with `operation_aborted`.

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "libs/core/async/race.hpp"
#include "libs/core/clock.hpp"

namespace vz::core {

namespace detail {

// The deadline's side of a race ended without its deadline: the task was
// cancelled (the operation's side then failed with it).
[[noreturn]] inline void race_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace detail

// Races `operation` with a deadline on `clock`: the result, or nullopt when
// the deadline came first (the operation is then cancelled at its next wait).
template <typename T>
boost::asio::awaitable<std::optional<T>> with_deadline(const Clock& clock, SteadyTime deadline,
                                                       boost::asio::awaitable<T> operation) {
  std::optional<T> result;
  std::optional<WaitEnd> end;
  // The clock is asked for its wait here, before the race, so that a clock
  // that fails to wait fails the race at once.
  auto racing = detail::race_sides(keep_end(std::move(operation), &result), keep_end(clock.wait_until(deadline), &end));
  if (co_await std::move(racing) == 0) co_return std::move(result);
  if (end == WaitEnd::Cancelled) detail::race_cancelled();
  co_return std::nullopt;
}

// As above for an operation without a result: true when it finished in time.
boost::asio::awaitable<bool> with_deadline(const Clock& clock, SteadyTime deadline,
                                           boost::asio::awaitable<void> operation);

template <typename T>
boost::asio::awaitable<std::optional<T>> with_timeout(const Clock& clock, std::chrono::steady_clock::duration timeout,
                                                      boost::asio::awaitable<T> operation) {
  co_return co_await with_deadline(clock, clock.now_monotonic() + timeout, std::move(operation));
}

inline boost::asio::awaitable<bool> with_timeout(const Clock& clock, std::chrono::steady_clock::duration timeout,
                                                 boost::asio::awaitable<void> operation) {
  co_return co_await with_deadline(clock, clock.now_monotonic() + timeout, std::move(operation));
}

}  // namespace vz::core
