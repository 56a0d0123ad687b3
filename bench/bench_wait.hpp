#pragma once

// Runs one coroutine on a runtime of the benchmark's and waits for its
// answer on the calling thread.

#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "libs/core/async/runtime.hpp"

namespace vz::bench {

template <typename T>
T wait_for(core::Runtime& runtime, boost::asio::awaitable<T> operation) {
  std::promise<T> promise;
  auto future = promise.get_future();
  auto task = core::spawn(runtime.executor(),
                          [](boost::asio::awaitable<T> op, std::promise<T>* out) -> boost::asio::awaitable<void> {
                            out->set_value(co_await std::move(op));
                          }(std::move(operation), &promise));
  return future.get();
}

}  // namespace vz::bench
