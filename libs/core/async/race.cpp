#include "libs/core/async/race.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace vz::core::detail {

boost::asio::awaitable<std::size_t> race_sides(boost::asio::awaitable<void> first,
                                               boost::asio::awaitable<void> second) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto racing = std::move(first) || std::move(second);
  const auto outcome = co_await std::move(racing);
  co_return outcome.index();
}

}  // namespace vz::core::detail
