// The quiet watch over a real main database on a manual clock: the caches
// are emptied once the start-up is over, and after that only once the
// page's calls stand still for a whole tick.

#include "app/lifecycle/memory_return.hpp"

#include <atomic>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/task_set.hpp"
#include "persistence/connection.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app {
namespace {

using namespace std::chrono_literals;

class MemoryReturn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = persistence::PersistenceService::open(dir_ / "main.sqlite3", pool_);
    ASSERT_TRUE(database.has_value());
    persistence_.emplace(std::move(*database));
    auto filling = persistence_->write([](persistence::Connection& writer) -> persistence::DbResult<void> {
      if (auto made = writer.execute("CREATE TABLE filler(v BLOB)"); !made) return made;
      return writer.execute(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 256) "
          "INSERT INTO filler SELECT randomblob(4000) FROM n");
    });
    ASSERT_TRUE(vz::testing::run_to_completion(io_, std::move(filling)).has_value());
  }

  // What the writer's cache holds after the watch's work so far has run;
  // `refill` reads the whole table first.
  std::size_t writer_cache(bool refill = false) {
    auto reading = persistence_->write([refill](persistence::Connection& writer) -> persistence::DbResult<std::size_t> {
      if (refill) {
        if (auto read = writer.execute("SELECT sum(length(v)) FROM filler"); !read) {
          return std::unexpected(std::move(read.error()));
        }
      }
      return writer.cache_bytes();
    });
    return *vz::testing::run_to_completion(io_, std::move(reading));
  }

  // One tick of the watch, then what its give-back (if any) has left.
  std::size_t tick() {
    EXPECT_TRUE(vz::testing::pump_until(io_, [&] { return clock_.pending_waits() == 1; })) << "the watch waits";
    clock_.advance(kQuietTick);
    EXPECT_TRUE(vz::testing::pump_until(io_, [&] { return clock_.pending_waits() == 1; })) << "and waits again";
    return writer_cache();
  }

  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  core::ManualClock clock_;
  std::optional<persistence::PersistenceService> persistence_;
};

TEST_F(MemoryReturn, CachesAreEmptiedOnceTheStartUpIsOverAndWhenThePagesCallsStandStill) {
  std::atomic<std::uint64_t> calls{0};
  core::TaskSet tasks(io_.get_executor());
  tasks.start(return_memory_when_quiet([&] { return calls.load(); }, *persistence_, clock_), "memory.return");
  const std::size_t filled = writer_cache();
  ASSERT_GT(filled, std::size_t{256 * 4000});
  static_assert(kStartUpTicks == 2);

  EXPECT_EQ(tick(), filled) << "no call made yet: nothing to give back";
  calls = 5;
  EXPECT_LT(tick(), filled / 4) << "the start-up is over, whatever the page still calls";
  ASSERT_GT(writer_cache(true), filled / 2);
  calls = 9;
  EXPECT_GT(tick(), filled / 2) << "calls were made during this tick";
  calls = 12;
  EXPECT_GT(tick(), filled / 2) << "and during this one";
  EXPECT_LT(tick(), filled / 4) << "a tick without a call";

  vz::testing::run_to_completion(io_, tasks.stop());
  EXPECT_EQ(tasks.running(), 0u) << "the quit's stop ends the watch";
}

}  // namespace
}  // namespace vz::app
