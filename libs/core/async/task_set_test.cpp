#include "libs/core/async/task_set.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"

namespace vz::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class TaskSetTest : public ::testing::Test {
 protected:
  void settle() {
    io.restart();
    io.poll();
  }

  // Counts its steps, one per second of the clock, until cancelled.
  asio::awaitable<void> ticking(std::shared_ptr<int> steps) {
    for (;;) {
      ++*steps;
      co_await clock.sleep_for(1s);
    }
  }

  asio::io_context io;
  ManualClock clock;
};

TEST_F(TaskSetTest, CancelAllEndsTheRunningTasksAndLaterOnesStillRun) {
  TaskSet tasks(io.get_executor());
  auto first = std::make_shared<int>(0);
  auto second = std::make_shared<int>(0);
  tasks.start(ticking(first), "first");
  tasks.start(ticking(second), "second");
  settle();
  EXPECT_EQ(tasks.running(), 2u);

  tasks.cancel_all();
  settle();
  clock.advance(5s);
  settle();
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 1);
  EXPECT_EQ(tasks.running(), 0u);

  auto later = std::make_shared<int>(0);
  tasks.start(ticking(later), "later");
  settle();
  clock.advance(1s);
  settle();
  EXPECT_EQ(*later, 2);
  EXPECT_EQ(tasks.running(), 1u);
}

TEST_F(TaskSetTest, StopWaitsForEveryTaskAndRefusesNewOnes) {
  TaskSet tasks(io.get_executor());
  auto steps = std::make_shared<int>(0);
  EXPECT_TRUE(tasks.start(ticking(steps), "ticking"));
  settle();
  vz::testing::run_to_completion(io, tasks.stop());
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_EQ(clock.pending_waits(), 0u);  // the task left its wait

  auto refused = std::make_shared<int>(0);
  EXPECT_FALSE(tasks.start(ticking(refused), "refused"));
  settle();
  EXPECT_EQ(*refused, 0);
  EXPECT_EQ(tasks.running(), 0u);
}

TEST_F(TaskSetTest, AFailingTaskGoesToTheOwnersHandlerAndTheDestructorCancelsTheRest) {
  int failures = 0;
  auto steps = std::make_shared<int>(0);
  {
    TaskSet tasks(io.get_executor(), [&](std::exception_ptr) { ++failures; });
    tasks.start(
        []() -> asio::awaitable<void> {
          throw std::runtime_error("boom");
          co_return;
        }(),
        "failing");
    tasks.start(ticking(steps), "ticking");
    settle();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(tasks.running(), 1u);
  }
  settle();
  clock.advance(5s);
  settle();
  EXPECT_EQ(*steps, 1);
  EXPECT_EQ(clock.pending_waits(), 0u);
}

// Task bodies take what they use as parameters, which live in the coroutine
// frame (a capturing lambda's captures would not outlive the start).
asio::awaitable<void> count(int* counter) {
  ++*counter;
  co_return;
}

asio::awaitable<void> start_counters(TaskSet* tasks, int how_many, int* counter) {
  for (int i = 0; i < how_many; ++i) tasks->start(count(counter), "inline");
  co_return;
}

asio::awaitable<void> count_after(ManualClock* clock, std::chrono::milliseconds delay, int* counter) {
  co_await clock->sleep_for(delay);
  ++*counter;
}

// However a task ends (done, thrown, cancelled, or done before `start` has
// returned, as a task started from inside the loop can be), the set lets go
// of it then and there; the ones still running stay held and cancellable.
TEST_F(TaskSetTest, ATaskIsForgottenAsItEndsHoweverItEnds) {
  TaskSet tasks(io.get_executor(), [](std::exception_ptr) {});
  auto steps = std::make_shared<int>(0);
  tasks.start(ticking(steps), "ticking");
  tasks.start([]() -> asio::awaitable<void> { co_return; }(), "done");
  tasks.start(
      []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      "failing");
  auto cancelled = std::make_shared<int>(0);
  tasks.start(ticking(cancelled), "cancelled");
  settle();
  EXPECT_EQ(tasks.running(), 2u);

  // Started from a task on the loop, a task runs at once and may end before
  // `start` returns.
  int inline_runs = 0;
  tasks.start(start_counters(&tasks, 100, &inline_runs), "starter");
  settle();
  EXPECT_EQ(inline_runs, 100);
  EXPECT_EQ(tasks.running(), 2u);

  tasks.cancel_all();
  settle();
  EXPECT_EQ(tasks.running(), 0u);
  clock.advance(5s);
  settle();
  EXPECT_EQ(*steps, 1);
  EXPECT_EQ(*cancelled, 1);
  EXPECT_EQ(clock.pending_waits(), 0u);
}

// Many tasks that come and go while others keep running: what is held is
// always what runs.
TEST_F(TaskSetTest, ChurnLeavesOnlyTheRunningTasksHeld) {
  TaskSet tasks(io.get_executor());
  std::vector<std::shared_ptr<int>> long_lived;
  for (int i = 0; i < 50; ++i) {
    long_lived.push_back(std::make_shared<int>(0));
    tasks.start(ticking(long_lived.back()), "long");
  }
  int finished = 0;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 100; ++i) {
      tasks.start(count_after(&clock, 1ms, &finished), "short");
    }
    settle();
    EXPECT_EQ(tasks.running(), 150u);
    clock.advance(1ms);
    settle();
    EXPECT_EQ(tasks.running(), 50u);
  }
  EXPECT_EQ(finished, 2000);
  vz::testing::run_to_completion(io, tasks.stop());
  EXPECT_EQ(tasks.running(), 0u);
}

}  // namespace
}  // namespace vz::core
