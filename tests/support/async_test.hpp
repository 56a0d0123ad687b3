#pragma once

// Runs coroutines to completion in tests, on a single-threaded io_context
// that the test controls.

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vz::testing {

// Runs `operation` on `io` until it finishes and returns its result;
// rethrows what it threw. Fails when the loop runs dry first (a hang).
template <typename T>
T run_to_completion(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::runtime_error("operation never finished");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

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

// Starts `operation` on `executor` (a loop that other threads run) and
// hands back its result, or what it threw, as a future. It runs on a strand
// of its own, as the runtime runs every task: the branches of a race inside
// it then never run at once on two threads, where one could miss the
// cancellation the other sends.
template <typename T, typename Executor>
std::future<T> start_future(const Executor& executor, boost::asio::awaitable<T> operation) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(operation),
                        [promise](std::exception_ptr error, T value) {
                          if (error) {
                            promise->set_exception(error);
                          } else {
                            promise->set_value(std::move(value));
                          }
                        });
  return future;
}

// Runs `operation` on `executor` (a loop that another thread runs), waits
// for its end and gives back its value, or throws what it threw. The value
// goes through an optional, so it needs no empty state.
template <typename T, typename Executor>
T run_on(const Executor& executor, boost::asio::awaitable<T> operation) {
  auto wrapped = [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(op);
  };
  return std::move(*start_future(executor, wrapped(std::move(operation))).get());
}
template <typename Executor>
void run_on(const Executor& executor, boost::asio::awaitable<void> operation) {
  auto wrapped = [](boost::asio::awaitable<void> op) -> boost::asio::awaitable<bool> {
    co_await std::move(op);
    co_return true;
  };
  start_future(executor, wrapped(std::move(operation))).get();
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
