/*
 * Fills the slot only after the operation ended without throwing, so a failure leaves it empty.
 */
#include "libs/core/async/keep_end.hpp"

namespace vz::core {

boost::asio::awaitable<void> keep_end(boost::asio::awaitable<void> operation, std::optional<std::monostate>* slot) {
  co_await std::move(operation);
  slot->emplace();
}

}  // namespace vz::core
