#pragma once

// An operation with a result made into one without: it runs the operation
// and keeps its end in a slot that outlives the run. Code that runs, races
// or waits for operations can then be compiled once, over operations
// without results, while each caller's result waits in its own frame.

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

namespace vz::core {

boost::asio::awaitable<void> keep_end(boost::asio::awaitable<void> operation, std::optional<std::monostate>* slot);

template <typename T>
boost::asio::awaitable<void> keep_end(boost::asio::awaitable<T> operation, std::optional<T>* slot) {
  slot->emplace(co_await std::move(operation));
}

}  // namespace vz::core
