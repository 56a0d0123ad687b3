/*
 * Folds a list of operations into nested pairs for Asio's `||` and `&&`. Callers pass two or more
 * sides, as the vector versions take the front one before they look at the size.
 */
#include "libs/core/async/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vz::core::detail {

using boost::asio::awaitable;

awaitable<std::size_t> race_sides(awaitable<void> first, awaitable<void> second) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto racing = std::move(first) || std::move(second);
  const auto outcome = co_await std::move(racing);
  co_return outcome.index();
}

// The first operation against the race of the rest, as `a || b || c` nests.
awaitable<std::size_t> race_sides(std::vector<awaitable<void>> sides) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = std::move(sides.front());
  sides.erase(sides.begin());
  if (sides.size() == 1) {
    auto racing = race_sides(std::move(first), std::move(sides.front()));
    co_return co_await std::move(racing);
  }
  auto rest = race_sides(std::move(sides));
  auto racing = std::move(first) || std::move(rest);
  const auto outcome = co_await std::move(racing);
  // The inner race counts from its own first side, so its index moves up by one: with three sides,
  // a win by the last gives 1 inside and 1 + 1 = 2 here.
  co_return outcome.index() == 0 ? 0 : 1 + std::get<1>(outcome);
}

// Nests as `a && (b && c)`: a failure at one level cancels the other half, and through it the
// sides nested there.
awaitable<void> join_sides(std::vector<awaitable<void>> sides) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = std::move(sides.front());
  sides.erase(sides.begin());
  if (sides.size() == 1) {
    auto joining = std::move(first) && std::move(sides.front());
    co_await std::move(joining);
    co_return;
  }
  auto rest = join_sides(std::move(sides));
  auto joining = std::move(first) && std::move(rest);
  co_await std::move(joining);
}

}  // namespace vz::core::detail
