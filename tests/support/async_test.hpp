#pragma once

// Runs coroutines to completion in tests, on a single-threaded io_context
// that the test controls.

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "libs/core/async/keep_end.hpp"

namespace vz::testing {

// Runs `operation` on `io` until it finishes; rethrows what it threw.
// Fails when the loop runs dry first (a hang). Operations with a result run
// through this one, so that the spawn is compiled once a test file.
inline void run_to_completion(boost::asio::io_context& io, boost::asio::awaitable<void> operation) {
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::runtime_error("operation never finished");
  if (error) std::rethrow_exception(error);
}

// As above, and returns its result.
template <typename T>
T run_to_completion(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  std::optional<T> result;
  run_to_completion(io, core::keep_end(std::move(operation), &result));
  return std::move(*result);
}

namespace detail {

// Starts `operation`, which keeps its own end, on a strand of its own on
// `executor`.
inline void start_on_strand(boost::asio::any_io_executor executor, boost::asio::awaitable<void> operation) {
  boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(operation), [](std::exception_ptr) {});
}

template <typename T>
boost::asio::awaitable<void> settle_promise(boost::asio::awaitable<T> operation,
                                            std::shared_ptr<std::promise<T>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(operation);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(operation));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

}  // namespace detail

// Starts `operation` on `executor` (a loop that other threads run) and
// hands back its result, or what it threw, as a future. It runs on a strand
// of its own, as the runtime runs every task: the branches of a race inside
// it then never run at once on two threads, where one could miss the
// cancellation the other sends.
template <typename T, typename Executor>
std::future<T> start_future(const Executor& executor, boost::asio::awaitable<T> operation) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  detail::start_on_strand(executor, detail::settle_promise(std::move(operation), std::move(promise)));
  return future;
}

// Runs `operation` on `executor` (a loop that another thread runs), waits
// for its end and gives back its value, or throws what it threw.
template <typename T, typename Executor>
T run_on(const Executor& executor, boost::asio::awaitable<T> operation) {
  return start_future(executor, std::move(operation)).get();
}

template <typename T>
T run_to_completion(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  return run_to_completion(io, std::move(operation));
}

inline void run_to_completion(boost::asio::awaitable<void> operation) {
  boost::asio::io_context io;
  run_to_completion(io, std::move(operation));
}

// Runs `io`'s tasks until `done` holds, looking after each one; false
// when `limit` passes first.
template <typename Done>
bool pump_until(boost::asio::io_context& io, Done&& done,
                std::chrono::steady_clock::duration limit = std::chrono::minutes(1)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace vz::testing
