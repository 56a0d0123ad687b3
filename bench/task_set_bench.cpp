// Starting a short task on a task set that already holds many long-running
// ones (the terminal host's requests behind a client that stopped reading):
// the cost of a start must not grow with the tasks held.

#include <benchmark/benchmark.h>

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> wait_an_hour(vz::core::ManualClock* clock) { co_await clock->sleep_for(std::chrono::hours(1)); }

asio::awaitable<void> finish_at_once() { co_return; }

void StartAndFinishATask(benchmark::State& state) {
  asio::io_context io;
  vz::core::ManualClock clock;
  vz::core::TaskSet tasks(io.get_executor());
  // Held tasks wait on the clock, which also keeps the loop from running dry.
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    tasks.start(wait_an_hour(&clock), "held");
  }
  io.poll();
  for (auto _ : state) {
    tasks.start(finish_at_once(), "short");
    io.poll();
  }
  state.counters["held"] = static_cast<double>(tasks.running());
  tasks.cancel_all();
  io.poll();
}
BENCHMARK(StartAndFinishATask)->Arg(1)->Arg(1000)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
