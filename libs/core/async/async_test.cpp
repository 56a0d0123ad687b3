#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/broadcast.hpp"
#include "libs/core/async/channel.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/async/watch.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "libs/core/async/runtime.hpp"
#include "tests/support/async_test.hpp"

namespace vz::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vz::testing::run_to_completion;

class AsyncTest : public ::testing::Test {
 protected:
  // Runs everything that is ready, without blocking.
  void settle() {
    io.restart();
    io.poll();
  }

  TaskHandle start(asio::awaitable<void> task) { return spawn(io.get_executor(), std::move(task)); }

  asio::io_context io;
  ManualClock clock;
};

TEST_F(AsyncTest, ManualClockFiresTimersInDeadlineOrderWithoutSleeping) {
  std::vector<int> fired;
  auto sleeper = [&](int id, std::chrono::seconds after) -> asio::awaitable<void> {
    co_await clock.sleep_for(after);
    fired.push_back(id);
  };
  auto a = start(sleeper(1, 5s));
  auto b = start(sleeper(2, 2s));
  auto c = start(sleeper(3, 0s));  // already due: no wait at all
  settle();
  EXPECT_EQ(fired, std::vector<int>({3}));
  EXPECT_EQ(clock.pending_waits(), 2u);

  clock.advance(1999ms);
  settle();
  EXPECT_EQ(fired, std::vector<int>({3}));

  clock.advance(10s);  // both due in one step: still in deadline order
  settle();
  EXPECT_EQ(fired, std::vector<int>({3, 2, 1}));
  EXPECT_EQ(clock.pending_waits(), 0u);
}

TEST_F(AsyncTest, WallClockMovesWithAdvanceAndAlone) {
  const auto start_ms = clock.now_unix_ms();
  clock.advance(1500ms);
  EXPECT_EQ(clock.now_unix_ms(), start_ms + 1500);
  const auto mono = clock.now_monotonic();
  clock.set_unix_ms(0);
  EXPECT_EQ(clock.now_unix_ms(), 0);
  EXPECT_EQ(clock.now_monotonic(), mono);
}

TEST_F(AsyncTest, TaskIsCancelledAtItsNextWait) {
  int steps = 0;
  auto body1 = [&]() -> asio::awaitable<void> {
    for (;;) {
      ++steps;
      co_await clock.sleep_for(1s);
    }
  };
  auto task = start(body1());
  settle();
  clock.advance(1s);
  settle();
  EXPECT_EQ(steps, 2);
  task.cancel();
  settle();
  EXPECT_EQ(task.outcome(), TaskOutcome::Cancelled);
  EXPECT_EQ(clock.pending_waits(), 0u);  // the wait left the clock's queue
  clock.advance(5s);
  settle();
  EXPECT_EQ(steps, 2);
}

TEST_F(AsyncTest, ATaskCancelledInsideADeadlineRaceIsCancelledNotFailed) {
  SetOnce<bool> never;
  std::atomic<int> reported = 0;
  // Named, so that its captures outlive the task.
  auto body = [&]() -> asio::awaitable<void> {
    auto waiting = never.wait();
    auto racing = with_timeout(clock, 10s, std::move(waiting));
    co_await std::move(racing);
  };
  auto task = spawn(io.get_executor(), body(),
                    SpawnOptions{.name = "test", .on_failure = [&](std::exception_ptr) { ++reported; }});
  settle();
  task.cancel();
  settle();
  EXPECT_EQ(task.outcome(), TaskOutcome::Cancelled);
  EXPECT_EQ(reported.load(), 0);
}

// The wait a race ends tells its end as a value on both clocks: the
// deadline, or the cancel of its task, which still stops at its next wait.
TEST_F(AsyncTest, ACancelledWaitEndsWithAValueAndTheTaskStopsAtItsNextWait) {
  auto waits = [](const Clock& clock, std::vector<WaitEnd>& ends) -> asio::awaitable<void> {
    for (;;) {
      ends.push_back(co_await clock.wait_until(clock.now_monotonic() + 1s));
      if (ends.back() == WaitEnd::Cancelled) co_await clock.sleep_for(1s);
    }
  };
  std::vector<WaitEnd> manual_ends;
  auto manual = start(waits(clock, manual_ends));
  settle();
  clock.advance(1s);
  settle();
  manual.cancel();
  settle();
  EXPECT_EQ(manual_ends, std::vector<WaitEnd>({WaitEnd::Reached, WaitEnd::Cancelled}));
  EXPECT_EQ(manual.outcome(), TaskOutcome::Cancelled);
  EXPECT_EQ(clock.pending_waits(), 0u);

  const SystemClock system;
  std::vector<WaitEnd> system_ends;
  auto real = start(waits(system, system_ends));
  settle();
  real.cancel();
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(system_ends, std::vector<WaitEnd>({WaitEnd::Cancelled}));
  EXPECT_EQ(real.outcome(), TaskOutcome::Cancelled);
}

TEST_F(AsyncTest, FailingTaskIsReportedNotPropagated) {
  std::atomic<int> reported = 0;
  auto task = spawn(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        co_return;
      }(),
      SpawnOptions{.name = "test", .on_failure = [&](std::exception_ptr) { ++reported; }});
  settle();
  EXPECT_EQ(task.outcome(), TaskOutcome::Failed);
  EXPECT_EQ(reported.load(), 1);
}

TEST_F(AsyncTest, DroppingTheHandleCancelsButDetachKeepsRunning) {
  bool finished_owned = false;
  bool finished_detached = false;
  auto body = [&](bool& flag) -> asio::awaitable<void> {
    co_await clock.sleep_for(1s);
    flag = true;
  };
  { auto owned = start(body(finished_owned)); }
  start(body(finished_detached)).detach();
  settle();
  clock.advance(1s);
  settle();
  EXPECT_FALSE(finished_owned);
  EXPECT_TRUE(finished_detached);
}

TEST_F(AsyncTest, MutexServesWaitersInFifoOrderAndSkipsCancelledOnes) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());

  std::vector<int> order;
  auto waiter = [&](int id) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    order.push_back(id);
    co_await clock.sleep_for(1ms);  // hold it across a wait
  };
  std::vector<TaskHandle> tasks;
  for (int id = 1; id <= 4; ++id) {
    tasks.push_back(start(waiter(id)));
    settle();  // each one queues before the next starts
  }
  tasks[1].cancel();  // waiter 2 gives up while queued
  settle();
  held->release();
  for (int i = 0; i < 4; ++i) {
    settle();
    clock.advance(1ms);
  }
  settle();
  EXPECT_EQ(order, std::vector<int>({1, 3, 4}));
  EXPECT_EQ(tasks[1].outcome(), TaskOutcome::Cancelled);
  EXPECT_TRUE(mutex.try_lock().has_value());  // nothing left holding it
}

// A waiter whose executor stopped, or whose executor drops the hand-over
// unrun, must not keep the lock from the waiters behind it.
TEST_F(AsyncTest, MutexPassesOverAWaiterWhoseExecutorStoppedOrWentAway) {
  enum class Fate { StoppedBeforeTheRelease, DestroyedBeforeTheHandOverRan };
  for (Fate fate : {Fate::StoppedBeforeTheRelease, Fate::DestroyedBeforeTheHandOverRan}) {
    SCOPED_TRACE(static_cast<int>(fate));
    AsyncMutex mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held.has_value());
    std::vector<int> order;
    auto waiter = [&](int id) -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      order.push_back(id);
    };
    auto other = std::make_unique<asio::io_context>();
    auto stranded = spawn(other->get_executor(), waiter(1));
    other->poll();  // waiter 1 queues first, on its own loop
    auto behind = start(waiter(2));
    settle();

    if (fate == Fate::StoppedBeforeTheRelease) other->stop();
    held->release();
    if (fate == Fate::DestroyedBeforeTheHandOverRan) {
      // The handle goes first: its cancel is queued on the loop that is
      // then dropped, with the hand-over it never ran.
      { TaskHandle dropped = std::move(stranded); }
      other.reset();
    }
    settle();
    EXPECT_EQ(order, std::vector<int>({2}));
    EXPECT_EQ(behind.outcome(), TaskOutcome::Completed);
    EXPECT_TRUE(mutex.try_lock().has_value());
  }
}

// A lock taken while free is never handed to anyone: when the loop of the
// task that took it goes away before the task runs on, the lock must not
// stay taken for ever.
TEST_F(AsyncTest, MutexIsNotLeftLockedByATakerWhoseLoopWentAway) {
  AsyncMutex mutex;
  bool asked = false;
  bool got = false;
  auto taker = [&]() -> asio::awaitable<void> {
    asked = true;
    auto guard = co_await mutex.lock();
    got = true;
  };
  auto other = std::make_unique<asio::io_context>();
  auto stranded = spawn(other->get_executor(), taker());
  // Up to the moment the taker asked for the lock, and not a step further.
  while (!asked && other->poll_one() > 0) {
  }
  ASSERT_TRUE(asked);
  { TaskHandle dropped = std::move(stranded); }
  other.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());

  got = false;
  auto later = start(taker());
  settle();
  EXPECT_TRUE(got);
  EXPECT_EQ(later.outcome(), TaskOutcome::Completed);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Destroying a primitive ends the waits pending on it as cancelled waits,
// as the header promises; none is left suspended for ever.
TEST_F(AsyncTest, DestroyingAWatchOrASetOnceEndsItsPendingWaits) {
  auto watch = std::make_unique<Watch<int>>(0);
  auto cell = std::make_unique<SetOnce<int>>();
  auto watching = [&]() -> asio::awaitable<void> { co_await watch->changed(0); };
  auto waiting = [&]() -> asio::awaitable<void> { co_await cell->wait(); };
  auto on_watch = start(watching());
  auto on_cell = start(waiting());
  settle();
  ASSERT_FALSE(on_watch.finished());
  ASSERT_FALSE(on_cell.finished());
  watch.reset();
  cell.reset();
  settle();
  EXPECT_EQ(on_watch.outcome(), TaskOutcome::Cancelled);
  EXPECT_EQ(on_cell.outcome(), TaskOutcome::Cancelled);
}

TEST_F(AsyncTest, WatchWakesWaitersWithTheLatestValue) {
  Watch<int> watch(0);
  std::vector<int> seen;
  auto body2 = [&]() -> asio::awaitable<void> {
    auto snapshot = watch.snapshot();
    for (int i = 0; i < 2; ++i) {
      snapshot = co_await watch.changed(snapshot.version);
      seen.push_back(snapshot.value);
    }
  };
  auto task = start(body2());
  settle();
  watch.set(1);
  watch.set(2);  // coalesces with 1: the waiter sees the latest
  settle();
  watch.set(3);
  settle();
  EXPECT_EQ(seen, std::vector<int>({2, 3}));
}

TEST_F(AsyncTest, SetOnceKeepsTheFirstValue) {
  SetOnce<std::string> cell;
  std::string got;
  auto body3 = [&]() -> asio::awaitable<void> { got = co_await cell.wait(); };
  auto task = start(body3());
  settle();
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  settle();
  EXPECT_EQ(got, "first");
  EXPECT_EQ(cell.get(), "first");
}

TEST_F(AsyncTest, BroadcastReportsLagAndClose) {
  Broadcast<int> broadcast(2);
  auto receiver = broadcast.subscribe();
  for (int i = 1; i <= 5; ++i) broadcast.send(i);
  broadcast.close();
  std::vector<std::string> got;
  auto body4 = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await receiver.recv();
      if (item) {
        got.push_back(std::to_string(*item));
      } else if (item.error().kind == BroadcastError::Kind::Lagged) {
        got.push_back("lagged " + std::to_string(item.error().missed));
      } else {
        got.push_back("closed");
        co_return;
      }
    }
  };
  run_to_completion(io, body4());
  EXPECT_EQ(got, std::vector<std::string>({"lagged 3", "4", "5", "closed"}));
}

TEST_F(AsyncTest, ChannelSendWaitsForRoomAndCloseDrains) {
  Channel<int> channel(2);
  std::vector<int> sent;
  auto body5 = [&]() -> asio::awaitable<void> {
    for (int i = 1; i <= 3; ++i) {
      if (co_await channel.send(i)) sent.push_back(i);
    }
  };
  auto producer = start(body5());
  settle();
  EXPECT_EQ(sent, std::vector<int>({1, 2}));  // the third waits for room
  EXPECT_EQ(channel.try_send(9), TrySend::Full);
  EXPECT_EQ(channel.try_recv(), 1);
  settle();
  EXPECT_EQ(sent, std::vector<int>({1, 2, 3}));
  channel.close();
  EXPECT_EQ(channel.try_send(4), TrySend::Closed);
  std::vector<int> received;
  auto body6 = [&]() -> asio::awaitable<void> {
    while (auto item = co_await channel.recv()) received.push_back(*item);
  };
  run_to_completion(io, body6());
  EXPECT_EQ(received, std::vector<int>({2, 3}));
}

TEST_F(AsyncTest, DeadlineRaceCancelsTheSlowOperation) {
  Watch<int> never(0);
  auto slow = [&]() -> asio::awaitable<int> {
    auto snapshot = co_await never.changed(0);
    co_return snapshot.value;
  };
  std::optional<std::optional<int>> result;
  auto body7 = [&]() -> asio::awaitable<void> { result = co_await with_timeout(clock, 3s, slow()); };
  auto task = start(body7());
  settle();
  clock.advance(3s);
  settle();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_value());

  // In time: the operation's result wins and the timer is gone.
  result.reset();
  auto body8 = [&]() -> asio::awaitable<void> { result = co_await with_timeout(clock, 3s, slow()); };
  auto fast = start(body8());
  settle();
  never.set(7);
  settle();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(**result, 7);
  EXPECT_EQ(clock.pending_waits(), 0u);
}

// A side of a race: its value at once, a failure at once, or its value
// once the clock has moved a second (a wait that a winner cancels).
enum class RaceSide { Now, Fails, Later };

// How a race or a join ended: the winner's index and the value (or values)
// it answered, or the first failure thrown; and whether a wait was left on
// the clock.
struct RaceEnd {
  int winner = -1;
  std::vector<int> values;
  std::string failure;
  std::size_t waits_left = 0;
  bool operator==(const RaceEnd&) const = default;
};

std::ostream& operator<<(std::ostream& out, const RaceEnd& end) {
  out << "winner " << end.winner << ", values";
  for (const int value : end.values) out << ' ' << value;
  return out << ", failure '" << end.failure << "', waits left " << end.waits_left;
}

RaceEnd won(int winner, int value, std::size_t waits_left = 0) { return RaceEnd{winner, {value}, "", waits_left}; }

RaceEnd joined(std::vector<int> values, std::size_t waits_left = 0) {
  return RaceEnd{-1, std::move(values), "", waits_left};
}

RaceEnd failed(std::string failure) { return RaceEnd{-1, {}, std::move(failure), 0}; }

// The first failure inside `failure`, however deep the races nest; a side
// that was cancelled fails as "cancelled".
std::string first_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const asio::multiple_exceptions& failures) {
    return first_failure(failures.first_exception());
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) return "cancelled";
    return error.what();
  } catch (const std::exception& first) {
    return first.what();
  }
}

class RaceTest : public AsyncTest {
 protected:
  asio::awaitable<int> side(RaceSide kind, int value) {
    if (kind == RaceSide::Fails) throw std::runtime_error("side " + std::to_string(value) + " failed");
    if (kind == RaceSide::Later) co_await clock.sleep_for(1s);
    co_return value;
  }

  // Runs a race or a join to its end: `record` notes what `race` answered.
  template <typename Race, typename Record>
  RaceEnd run(Race race, Record record) {
    RaceEnd end;
    auto body = [&]() -> asio::awaitable<void> {
      try {
        auto racing = race();
        const auto outcome = co_await std::move(racing);
        record(outcome, end);
      } catch (...) {
        end.failure = first_failure(std::current_exception());
      }
    };
    auto task = start(body());
    settle();
    end.waits_left = clock.pending_waits();
    clock.advance(1s);
    settle();
    return end;
  }

  template <typename Race>
  RaceEnd run_race(Race race) {
    return run(race, [](const auto& outcome, RaceEnd& end) {
      end.winner = static_cast<int>(outcome.index());
      end.values = {std::visit([](int value) { return value; }, outcome)};
    });
  }

  template <typename Race>
  RaceEnd run_join(Race race) {
    return run(race, [](const auto& outcome, RaceEnd& end) {
      std::apply([&](auto... value) { end.values = {value...}; }, outcome);
    });
  }
};

// Races (`either`) and joins (`together`) of two or three sides, compiled
// once, end as Asio's `||` and `&&` end them, case by case.
TEST_F(RaceTest, TheSharedRacesAndJoinsEndAsAsiosOperatorsDo) {
  enum class Kind { Race, Join };
  struct Case {
    Kind kind;
    std::vector<RaceSide> sides;
    RaceEnd expected;
  };
  using enum RaceSide;
  using enum Kind;
  const Case cases[] = {
      {Race, {Now, Later}, won(0, 1)},  // the loser's wait is cancelled
      {Race, {Later, Now}, won(1, 2)},
      {Race, {Fails, Later}, won(1, 2, 1)},  // a failure leaves it to the other
      {Race, {Later, Fails}, won(0, 1, 1)},
      {Race, {Fails, Fails}, failed("side 1 failed")},
      {Race, {Later, Later, Now}, won(2, 3)},
      {Race, {Later, Now, Later}, won(1, 2)},
      {Race, {Fails, Fails, Later}, won(2, 3, 1)},
      {Race, {Fails, Later, Fails}, won(1, 2, 1)},
      {Race, {Fails, Fails, Fails}, failed("side 1 failed")},
      {Join, {Now, Now}, joined({1, 2})},
      {Join, {Now, Later}, joined({1, 2}, 1)},          // all of them are waited for
      {Join, {Fails, Later}, failed("side 1 failed")},  // a failure cancels the others
      // Both ended failing, and the first side's end is thrown: its
      // cancellation, not the second's failure.
      {Join, {Later, Fails}, failed("cancelled")},
      {Join, {Fails, Fails}, failed("side 1 failed")},
      {Join, {Later, Now, Later}, joined({1, 2, 3}, 2)},
      {Join, {Later, Now, Fails}, failed("cancelled")},
  };
  using namespace asio::experimental::awaitable_operators;
  for (const Case& c : cases) {
    const auto& s = c.sides;
    RaceEnd shared;
    RaceEnd asios;
    if (c.kind == Race && s.size() == 2) {
      shared = run_race([&] { return either(side(s[0], 1), side(s[1], 2)); });
      asios = run_race([&] { return side(s[0], 1) || side(s[1], 2); });
    } else if (c.kind == Race) {
      shared = run_race([&] { return either(side(s[0], 1), side(s[1], 2), side(s[2], 3)); });
      asios = run_race([&] { return side(s[0], 1) || side(s[1], 2) || side(s[2], 3); });
    } else if (s.size() == 2) {
      shared = run_join([&] { return together(side(s[0], 1), side(s[1], 2)); });
      asios = run_join([&] { return side(s[0], 1) && side(s[1], 2); });
    } else {
      shared = run_join([&] { return together(side(s[0], 1), side(s[1], 2), side(s[2], 3)); });
      asios = run_join([&] { return side(s[0], 1) && side(s[1], 2) && side(s[2], 3); });
    }
    EXPECT_EQ(shared, c.expected) << "case " << (&c - cases);
    EXPECT_EQ(asios, c.expected) << "case " << (&c - cases);
  }
}

// A side without a result answers std::monostate, and its end still counts.
TEST_F(RaceTest, ASideWithoutAResultWinsWithItsEnd) {
  auto finishes = [&]() -> asio::awaitable<void> { co_return; };
  std::optional<std::variant<std::monostate, int>> outcome;
  auto body = [&]() -> asio::awaitable<void> {
    auto racing = either(finishes(), side(RaceSide::Later, 2));
    outcome = co_await std::move(racing);
  };
  auto task = start(body());
  settle();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->index(), 0u);
  EXPECT_EQ(clock.pending_waits(), 0u);
}

TEST(AsyncBlocking, RunsOnThePoolAndReturnsToTheCaller) {
  BlockingPool pool(2);
  asio::io_context io;
  auto caller = std::this_thread::get_id();
  std::thread::id body_thread;
  auto body9 = [&]() -> asio::awaitable<BlockingResult<int>> {
    auto result = co_await run_blocking(pool, [&] {
      body_thread = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(std::this_thread::get_id(), caller);
    co_return result;
  };
  auto value = run_to_completion(io, body9());
  EXPECT_EQ(value, 42);
  EXPECT_NE(body_thread, caller);

  auto failed = run_to_completion(io, run_blocking(pool, []() -> int { throw std::runtime_error("x"); }));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), BlockingFailure::Panicked);
  auto done = run_to_completion(io, run_blocking(pool, [] {}));
  EXPECT_TRUE(done.has_value());
}

TEST(AsyncRuntime, MutexKeepsCountsExactAcrossWorkerThreads) {
  Runtime runtime({.worker_threads = 4, .blocking_threads = 1});
  AsyncMutex mutex;
  int counter = 0;  // guarded by `mutex`, touched from several threads
  auto increment = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 500; ++i) {
      auto guard = co_await mutex.lock();
      int seen = counter;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      counter = seen + 1;
    }
  };
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < 8; ++t) tasks.push_back(runtime.spawn(increment()));
  for (auto& task : tasks) {
    while (!task.finished()) std::this_thread::yield();
    EXPECT_EQ(task.outcome(), TaskOutcome::Completed);
  }
  EXPECT_EQ(counter, 8 * 500);
}

// Waits that nothing will ever end: each frame holds the only reference to
// the primitive it waits on (or waits for a clock that is never advanced),
// and the loop goes without resuming it, as a runtime that stops does.
asio::awaitable<void> wait_on_its_own_watch(std::shared_ptr<int> held) {
  auto watch = std::make_shared<Watch<int>>(0);
  co_await watch->changed(0);
}
asio::awaitable<void> receive_from_its_own_channel(std::shared_ptr<int> held) {
  auto channel = std::make_shared<Channel<int>>(1);
  (void)co_await channel->recv();
}
asio::awaitable<void> lock_its_own_mutex_twice(std::shared_ptr<int> held) {
  auto mutex = std::make_shared<AsyncMutex>();
  auto first = co_await mutex->lock();
  auto second = co_await mutex->lock();
}
asio::awaitable<void> sleep_on(const ManualClock& clock, std::shared_ptr<int> held) {
  co_await clock.sleep_for(std::chrono::hours(1));
}

// A frame suspended on one of our waits goes with its loop, and with it
// what it holds (`held`); a primitive or clock that outlives the loop no
// longer reaches it.
TEST(AsyncLoopEnd, FramesSuspendedOnOurWaitsGoWithTheirLoop) {
  struct Case {
    const char* name;
    asio::awaitable<void> (*wait)(std::shared_ptr<int>);
  };
  const Case cases[] = {{"own watch", wait_on_its_own_watch},
                        {"own channel", receive_from_its_own_channel},
                        {"own mutex", lock_its_own_mutex_twice},
                        {"clock", nullptr}};
  ManualClock clock;
  for (const Case& c : cases) {
    for (bool runtime : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (runtime ? " on a runtime" : " on a test loop"));
      auto held = std::make_shared<int>(0);
      const std::weak_ptr<int> seen = held;
      std::atomic<bool> waiting = false;
      auto body = [&](std::shared_ptr<int> token) -> asio::awaitable<void> {
        waiting = true;
        if (c.wait) {
          co_await c.wait(std::move(token));
        } else {
          co_await sleep_on(clock, std::move(token));
        }
      };
      if (runtime) {
        auto loop = std::make_unique<Runtime>(Runtime::Options{.worker_threads = 1, .blocking_threads = 1});
        TaskHandle task = loop->spawn(body(std::move(held)));
        while (!waiting) std::this_thread::yield();
        // The one worker runs the body up to its wait in one go: a task
        // started after it ends only once the body is suspended.
        {
          auto after = loop->spawn([]() -> asio::awaitable<void> { co_return; }());
          while (!after.finished()) std::this_thread::yield();
        }
        ASSERT_FALSE(seen.expired());
        // The handle owns the task to the end, but its cancel reaches a
        // loop that has stopped, as when the program's runtime stops with
        // the task still waiting: only the loop's end can take the frame.
        loop->shutdown();
        task = TaskHandle{};
        loop.reset();
      } else {
        auto loop = std::make_unique<asio::io_context>();
        TaskHandle task = spawn(loop->get_executor(), body(std::move(held)));
        loop->poll();
        ASSERT_TRUE(waiting);
        ASSERT_FALSE(seen.expired());
        loop->stop();
        task = TaskHandle{};
        loop.reset();
      }
      EXPECT_TRUE(seen.expired());
      EXPECT_EQ(clock.pending_waits(), 0u);
    }
  }
}

}  // namespace
}  // namespace vz::core
