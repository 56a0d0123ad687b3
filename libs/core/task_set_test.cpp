#include "libs/core/task_set.hpp"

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
  tasks.start(ticking(steps), "ticking");
  settle();
  vz::testing::run_to_completion(io, tasks.stop());
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_EQ(clock.pending_waits(), 0u);  // the task left its wait

  auto refused = std::make_shared<int>(0);
  tasks.start(ticking(refused), "refused");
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

}  // namespace
}  // namespace vz::core
