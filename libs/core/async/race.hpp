#pragma once

// Racing two operations: the first to succeed wins, and the other is
// cancelled and waited for. It decides as Asio's awaitable `||` does: an
// operation that fails leaves the race to the other, and when both fail the
// first failure is thrown as `multiple_exceptions`.
//
// The race itself is compiled once, in race.cpp, over two operations
// without results: each side's result waits in the caller's frame. A new
// pair of result types then costs two small coroutines, where `||` builds
// Asio's parallel group and two spawns for every pair.

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/keep_end.hpp"

namespace vz::core {

// A side's result in the race's answer: std::monostate for an operation
// without one.
template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Races two operations without results: the index (0 or 1) of the winner.
boost::asio::awaitable<std::size_t> race_sides(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second);

}  // namespace detail

// The winner's result, at index 0 for `first` and 1 for `second`.
template <typename A, typename B>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> either(boost::asio::awaitable<A> first,
                                                                        boost::asio::awaitable<B> second) {
  std::optional<RaceValue<A>> first_end;
  std::optional<RaceValue<B>> second_end;
  auto racing = detail::race_sides(keep_end(std::move(first), &first_end), keep_end(std::move(second), &second_end));
  const std::size_t winner = co_await std::move(racing);
  using Outcome = std::variant<RaceValue<A>, RaceValue<B>>;
  if (winner == 0) co_return Outcome{std::in_place_index<0>, std::move(*first_end)};
  co_return Outcome{std::in_place_index<1>, std::move(*second_end)};
}

}  // namespace vz::core
