#include "plugins/loopback/serve.hpp"

#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "libs/core/runtime.hpp"
#include "plugins/loopback/loopback.hpp"

namespace vz::plugins::loopback {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A task waiting in `serve` is cancelled, the loop runs `steps` handlers,
// then the task's handle goes (which cancels it again) and the loop runs
// dry. The loop is the test's own, run by this thread, so each count of
// steps is one point of the wait's unwinding for the second cancellation.
// Returns how the task stood when its handle went.
core::TaskOutcome cancel_twice_after(std::size_t steps) {
  asio::io_context io;
  core::SystemClock clock;
  std::optional<std::expected<void, PluginError>> served;
  auto waits = [&]() -> asio::awaitable<void> {
    auto listener = *loopback::bind(io.get_executor());
    const auto deadline = clock.now_monotonic() + std::chrono::hours(1);
    served = co_await serve(std::move(listener), clock, deadline,
                            [](tcp::socket&, ServeClaim&) -> asio::awaitable<std::expected<Served, PluginError>> {
                              co_return Served::KeepWaiting;
                            });
  };
  std::optional<core::TaskHandle> handle(core::spawn(io.get_executor(), waits()));
  io.poll();
  handle->cancel();
  for (std::size_t i = 0; i < steps && io.run_one() > 0; ++i) {
  }
  const core::TaskOutcome before = handle->outcome();
  handle.reset();
  io.restart();
  io.run();
  // However the cancelled wait reports itself, it never reports success.
  if (served) {
    EXPECT_FALSE(served->has_value());
  }
  return before;
}

TEST(Serve, CancellingAWaitingTaskTwiceAtAnyPointOfItsUnwindingIsSafe) {
  // From the second cancellation landing at once to landing after the task
  // has ended.
  for (std::size_t steps = 0; cancel_twice_after(steps) == core::TaskOutcome::Running; ++steps) {
    ASSERT_LT(steps, 1000U) << "the wait never ended after its cancellation";
  }
}

}  // namespace
}  // namespace vz::plugins::loopback
