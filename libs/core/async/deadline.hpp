#pragma once

// Racing an operation with a deadline on a `Clock`. This header brings in
// Asio's experimental awaitable operators: include it only where a race is
// written, never from a header that many files include.
//
// The deadline's side waits with `Clock::wait_until`, so an operation that
// wins in time costs the race no exception. A race that ends because the
// task itself was cancelled still leaves with `operation_aborted`.

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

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
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(operation) || clock.wait_until(deadline));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  if (std::get<1>(outcome) == WaitEnd::Cancelled) detail::race_cancelled();
  co_return std::nullopt;
}

// As above for an operation without a result: true when it finished in time.
inline boost::asio::awaitable<bool> with_deadline(const Clock& clock, SteadyTime deadline,
                                                  boost::asio::awaitable<void> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(operation) || clock.wait_until(deadline));
  if (outcome.index() == 0) co_return true;
  if (std::get<1>(outcome) == WaitEnd::Cancelled) detail::race_cancelled();
  co_return false;
}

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
