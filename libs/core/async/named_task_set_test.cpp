/*
 * Drives a `NamedTaskSet` by hand: tasks sleep on a `ManualClock`, and `settle` or `join` runs the
 * `io_context`. Time moves only through `clock.advance`, so a test first settles its tasks into
 * their waits, then advances, then runs them again to see the effect. Shared counters outlive the
 * tasks and tell how far each one came.
 */
#include "libs/core/async/named_task_set.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"

namespace vz::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts its steps, one per second of the clock, until cancelled. Task
// bodies take what they use as parameters, which live in the coroutine frame.
asio::awaitable<void> ticking(ManualClock* clock, std::shared_ptr<int> steps) {
  for (;;) {
    // Counted before the sleep, so a task that ran at all shows 1 and each second it sleeps
    // through adds one.
    ++*steps;
    co_await clock->sleep_for(1s);
  }
}

asio::awaitable<void> after(ManualClock* clock, std::chrono::seconds delay, std::shared_ptr<int> done) {
  co_await clock->sleep_for(delay);
  ++*done;
}

// Starts `inner` in the set it runs in, then waits for it there.
asio::awaitable<void> start_and_join(NamedTaskSet* tasks, ManualClock* clock, std::shared_ptr<int> done,
                                     std::shared_ptr<std::optional<TaskOutcome>> joined) {
  tasks->start("inner", after(clock, 1s, done));
  *joined = co_await tasks->join("inner");
}

class NamedTaskSetTest : public ::testing::Test {
 protected:
  // `poll` runs what is ready and does not wait for more. A context that ran out of work is
  // stopped and would run nothing further, hence the `restart` first.
  void settle() {
    io.restart();
    io.poll();
  }
  std::optional<TaskOutcome> join(NamedTaskSet& tasks, std::string_view name) {
    return vz::testing::run_to_completion(io, tasks.join(std::string(name)));
  }

  asio::io_context io;
  ManualClock clock;
};

TEST_F(NamedTaskSetTest, AJoinWaitsForTheNamedTaskAndTellsHowItEnded) {
  NamedTaskSet tasks(io.get_executor());
  auto done = std::make_shared<int>(0);
  tasks.start("short", after(&clock, 2s, done));
  // The task has to reach its sleep before the clock moves, or its two seconds would only start
  // after the advance.
  settle();
  EXPECT_TRUE(tasks.holds("short"));
  EXPECT_FALSE(tasks.holds("other"));
  clock.advance(2s);
  EXPECT_EQ(join(tasks, "short"), TaskOutcome::Completed);
  EXPECT_EQ(*done, 1);
  EXPECT_EQ(join(tasks, "short"), TaskOutcome::Completed) << "an ended task can still be joined";
  EXPECT_EQ(join(tasks, "other"), std::nullopt) << "no task was started under that name";
}

TEST_F(NamedTaskSetTest, AStartUnderATakenNameCancelsTheFirstTask) {
  NamedTaskSet tasks(io.get_executor());
  auto first = std::make_shared<int>(0);
  auto second = std::make_shared<int>(0);
  tasks.start("ticking", ticking(&clock, first));
  settle();
  tasks.start("ticking", ticking(&clock, second));
  settle();
  for (int i = 0; i < 3; ++i) {
    clock.advance(1s);
    settle();
  }
  EXPECT_EQ(*first, 1) << "the first left at its next wait";
  // One step at the start and one for each of the three advances: 1 + 3 = 4.
  EXPECT_EQ(*second, 4);
}

TEST_F(NamedTaskSetTest, ATaskOfTheSetMayStartAndJoinAnotherOfIt) {
  NamedTaskSet tasks(io.get_executor());
  auto done = std::make_shared<int>(0);
  auto joined = std::make_shared<std::optional<TaskOutcome>>();
  tasks.start("outer", start_and_join(&tasks, &clock, done, joined));
  // This runs `outer` to its join and `inner` to its sleep; the advance then lets `inner` end,
  // which wakes `outer`.
  settle();
  clock.advance(1s);
  EXPECT_EQ(join(tasks, "outer"), TaskOutcome::Completed);
  EXPECT_EQ(*done, 1);
  EXPECT_EQ(*joined, TaskOutcome::Completed);
}

TEST_F(NamedTaskSetTest, StopEndsEveryTaskAndRefusesLaterOnesAndTheDestructorCancels) {
  auto steps = std::make_shared<int>(0);
  {
    NamedTaskSet tasks(io.get_executor());
    tasks.start("ticking", ticking(&clock, steps));
    settle();
    vz::testing::run_to_completion(io, tasks.stop());
    // `stop` keeps the entry, so how the task ended can still be asked.
    EXPECT_EQ(join(tasks, "ticking"), TaskOutcome::Cancelled);
    auto refused = std::make_shared<int>(0);
    tasks.start("refused", ticking(&clock, refused));
    settle();
    EXPECT_EQ(*refused, 0);
    EXPECT_FALSE(tasks.holds("refused"));
  }
  auto left = std::make_shared<int>(0);
  {
    NamedTaskSet tasks(io.get_executor());
    tasks.start("ticking", ticking(&clock, left));
    settle();
  }
  // The destructor only posted the cancellation. This run delivers it before the clock moves, so
  // the task cannot take a second step.
  settle();
  clock.advance(5s);
  settle();
  EXPECT_EQ(*steps, 1);
  EXPECT_EQ(*left, 1) << "the set's end cancelled it";
  EXPECT_EQ(clock.pending_waits(), 0u);
}

}  // namespace
}  // namespace vz::core
