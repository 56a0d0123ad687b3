#pragma once

// Runs one operation of a benchmark to its end on the benchmark's own loop.
// The result travels through an optional: use_future needs a value type
// with an empty state, which some results (a store) have not.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vz::bench {

template <typename T>
boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  auto future = boost::asio::co_spawn(io, optional_result(std::move(operation)), boost::asio::use_future);
  io.restart();
  io.run();
  return std::move(*future.get());
}

}  // namespace vz::bench
