#pragma once

// Running a coroutine to its end from a thread that is not one of the
// runtime's own: a program's main thread, the bare exit flush. The calling
// thread blocks; the coroutine runs on a new strand of the executor, as
// every task of the runtime does. Never from a thread that runs the
// executor (it would wait for itself).

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/keep_end.hpp"

namespace vz::core {

// What `task` throws is thrown here.
void block_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

template <typename T>
T block_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  block_on(executor, keep_end(std::move(task), &result));
  return std::move(*result);
}

}  // namespace vz::core
