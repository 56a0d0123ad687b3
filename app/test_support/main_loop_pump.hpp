#pragma once

// The default GTK main loop run on the calling thread while work on a
// runtime posts to it, as the shell's main thread runs it: for the tests and
// benchmarks of the native browser surfaces. Header-only.

#include <glib.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/runtime.hpp"
#include "platform/browser/browser_integration.hpp"

namespace vz::app::testing {

// Runs the main loop until `done` answers true; false when `limit` passed
// first.
template <typename Done>
bool pump_main_loop_until(Done done, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Runs `operation` on `executor` while this thread runs the main loop; none
// when it did not answer within `limit`.
inline std::optional<platform::BrowserResult> run_pumping_main_loop(
    const boost::asio::any_io_executor& executor, boost::asio::awaitable<platform::BrowserResult> operation,
    std::chrono::milliseconds limit) {
  auto answer = std::make_shared<std::promise<platform::BrowserResult>>();
  auto future = answer->get_future();
  auto task = core::spawn(executor,
                          [](boost::asio::awaitable<platform::BrowserResult> op,
                             std::shared_ptr<std::promise<platform::BrowserResult>> out) -> boost::asio::awaitable<void> {
                            out->set_value(co_await std::move(op));
                          }(std::move(operation), answer));
  const bool answered = pump_main_loop_until(
      [&future] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit);
  if (!answered) return std::nullopt;
  return future.get();
}

}  // namespace vz::app::testing
