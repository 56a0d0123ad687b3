#include "plugins/loopback/serve.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/runtime.hpp"
#include "plugins/loopback/loopback.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/inherited_sockets.hpp"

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

struct ClockFault : std::runtime_error {
  ClockFault() : std::runtime_error("the clock failed") {}
};

// Tells the time, but every wait on it throws as it is asked for.
class FailingClock final : public core::Clock {
 public:
  std::int64_t now_unix_ms() const override { return time_.now_unix_ms(); }
  core::SteadyTime now_monotonic() const override { return time_.now_monotonic(); }
  asio::awaitable<void> sleep_until(core::SteadyTime) const override { throw ClockFault(); }
  asio::awaitable<core::WaitEnd> wait_until(core::SteadyTime) const override { throw ClockFault(); }

 private:
  core::SystemClock time_;
};

TEST(Serve, AFailureOfTheWaitReachesTheCallerAndTheListenerIsClosed) {
  asio::io_context io;
  FailingClock clock;
  auto listener = loopback::bind(io.get_executor());
  ASSERT_TRUE(listener.has_value());
  const tcp::endpoint address = listener->local_endpoint();
  auto serving = serve(std::move(*listener), clock, clock.now_monotonic() + std::chrono::hours(1),
                       [](tcp::socket&, ServeClaim&) -> asio::awaitable<std::expected<Served, PluginError>> {
                         co_return Served::KeepWaiting;
                       });
  // Not a Cancelled outcome: the caller sees what went wrong.
  EXPECT_THROW(vz::testing::run_to_completion(io, std::move(serving)), ClockFault);
  tcp::socket probe(io);
  boost::system::error_code refused;
  probe.connect(address, refused);
  EXPECT_EQ(refused, asio::error::connection_refused);
}

// The listener of a setup page or an OAuth redirect, and the connection it
// serves, reach no program started meanwhile (the browser pane's web
// process among them).
TEST(Serve, AChildStartedWhileAConnectionIsServedHoldsNeitherItNorTheListener) {
  using vz::testing::inherited_among;
  using vz::testing::tcp_sockets_on_port;
  asio::io_context io;
  core::SystemClock clock;
  auto listener = loopback::bind(io.get_executor());
  ASSERT_TRUE(listener.has_value());
  const tcp::endpoint address = listener->local_endpoint();
  EXPECT_THAT(inherited_among(tcp_sockets_on_port(address.port())), ::testing::IsEmpty());
  tcp::socket caller(io);
  caller.connect(address);
  vz::testing::SocketInodes served;
  vz::testing::SocketInodes inherited;
  auto serving = serve(std::move(*listener), clock, clock.now_monotonic() + std::chrono::hours(1),
                       [&](tcp::socket&, ServeClaim&) -> asio::awaitable<std::expected<Served, PluginError>> {
                         served = tcp_sockets_on_port(address.port());
                         inherited = inherited_among(served);
                         co_return Served::Finished;
                       });
  EXPECT_TRUE(vz::testing::run_to_completion(io, std::move(serving)).has_value());
  EXPECT_EQ(served.size(), 2u) << "the listener and the connection it accepted";
  EXPECT_THAT(inherited, ::testing::IsEmpty());
}

}  // namespace
}  // namespace vz::plugins::loopback
