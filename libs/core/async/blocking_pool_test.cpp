#include "libs/core/async/blocking_pool.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::core {
namespace {

// Runs `body` as a body of `pool`, waiting for it.
void on_pool(BlockingPool& pool, const std::function<void()>& body) {
  std::promise<void> done;
  boost::asio::post(pool.executor(), [&] {
    BlockingPool::Serving serving(pool);
    body();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(RunInParallel, EveryPieceRunsOnceOnAnyThread) {
  BlockingPool pool(3);
  for (const std::size_t count : {0u, 1u, 2u, 7u, 100u}) {
    for (const bool pooled : {false, true}) {
      std::vector<std::atomic<int>> runs(count);
      auto split = [&] { run_in_parallel(count, 4, [&](std::size_t i) { ++runs[i]; }); };
      if (pooled) {
        on_pool(pool, split);
      } else {
        split();
      }
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i], 1) << count << " " << pooled << " " << i;
    }
  }
}

// A pool whose one thread is the caller never lends a helper: the caller
// takes every piece and nothing waits for a helper that cannot start.
TEST(RunInParallel, ACallerWhosePoolIsBusyRunsThePiecesItself) {
  BlockingPool pool(1);
  std::atomic<int> runs = 0;
  on_pool(pool, [&] { run_in_parallel(16, 8, [&](std::size_t) { ++runs; }); });
  EXPECT_EQ(runs, 16);
}

// As if one piece ran after another: the lowest piece's exception is the
// one raised, once every piece has ended.
TEST(RunInParallel, TheLowestPiecesExceptionIsRaisedAfterAllEnded) {
  BlockingPool pool(3);
  std::atomic<int> runs = 0;
  std::string raised;
  on_pool(pool, [&] {
    try {
      run_in_parallel(8, 3, [&](std::size_t i) {
        ++runs;
        if (i == 2 || i == 6) throw std::runtime_error(std::to_string(i));
      });
    } catch (const std::runtime_error& error) {
      raised = error.what();
    }
  });
  EXPECT_EQ(raised, "2");
  EXPECT_EQ(runs, 8);
}

}  // namespace
}  // namespace vz::core
