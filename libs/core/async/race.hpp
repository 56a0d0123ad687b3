#pragma once

// Racing operations, and running them side by side to the end of all.
//
// `either` races them: the first to succeed wins, and the others are
// cancelled and waited for. It decides as Asio's awaitable `||` does: an
// operation that fails leaves the race to the others, and when all fail a
// failure is thrown as `multiple_exceptions`.
//
// `together` runs them all and answers each one's result. It ends as `&&`
// does: the first to fail cancels the others, and once they have ended a
// failure is thrown. When more than one ended failing (a cancelled
// operation usually ends so) it is `multiple_exceptions`, holding the end
// of the first of them in the order given, which may be a cancellation.
//
// Both are compiled once, in race.cpp, over operations without results:
// each one's result waits in the caller's frame. A new set of result types
// then costs a few small coroutines, where `||` and `&&` build Asio's
// parallel group and a spawn for each operation of every set.

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/keep_end.hpp"

namespace vz::core {

// An operation's result in the answer: std::monostate for an operation
// without one.
template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Races two or more operations without results: the index of the winner.
boost::asio::awaitable<std::size_t> race_sides(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second);
boost::asio::awaitable<std::size_t> race_sides(std::vector<boost::asio::awaitable<void>> sides);

// Runs two or more operations without results until all have ended.
boost::asio::awaitable<void> join_sides(std::vector<boost::asio::awaitable<void>> sides);

template <typename... Ts>
using KeptEnds = std::tuple<std::optional<RaceValue<Ts>>...>;

// The operations, each keeping its end in its place of `ends`.
template <typename... Ts, std::size_t... I>
std::vector<boost::asio::awaitable<void>> keeping_ends(KeptEnds<Ts...>& ends, std::index_sequence<I...> /*places*/,
                                                       boost::asio::awaitable<Ts>... sides) {
  std::vector<boost::asio::awaitable<void>> kept;
  kept.reserve(sizeof...(Ts));
  (kept.push_back(keep_end(std::move(sides), &std::get<I>(ends))), ...);
  return kept;
}

// The winner's end, at its own index of the answer.
template <typename Outcome, typename Ends, std::size_t... I>
Outcome winner_of(std::size_t winner, Ends& ends, std::index_sequence<I...> /*places*/) {
  std::optional<Outcome> outcome;
  ((winner == I ? (void)outcome.emplace(std::in_place_index<I>, std::move(*std::get<I>(ends))) : (void)0), ...);
  return std::move(*outcome);
}

}  // namespace detail

// The winner's result, at the index of its operation.
template <typename... Ts>
boost::asio::awaitable<std::variant<RaceValue<Ts>...>> either(boost::asio::awaitable<Ts>... sides) {
  static_assert(sizeof...(Ts) >= 2, "a race needs two operations or more");
  detail::KeptEnds<Ts...> ends;
  auto racing =
      detail::race_sides(detail::keeping_ends<Ts...>(ends, std::index_sequence_for<Ts...>{}, std::move(sides)...));
  const std::size_t winner = co_await std::move(racing);
  co_return detail::winner_of<std::variant<RaceValue<Ts>...>>(winner, ends, std::index_sequence_for<Ts...>{});
}

// Every operation's result, in the order of the operations.
template <typename... Ts>
boost::asio::awaitable<std::tuple<RaceValue<Ts>...>> together(boost::asio::awaitable<Ts>... sides) {
  static_assert(sizeof...(Ts) >= 2, "a join needs two operations or more");
  detail::KeptEnds<Ts...> ends;
  auto joining =
      detail::join_sides(detail::keeping_ends<Ts...>(ends, std::index_sequence_for<Ts...>{}, std::move(sides)...));
  co_await std::move(joining);
  co_return std::apply([](auto&... end) { return std::tuple<RaceValue<Ts>...>{std::move(*end)...}; }, ends);
}

}  // namespace vz::core
