/*
 * Holds what a HistoryService runs on and lets a test drive coroutines to completion or reach the
 * database with plain SQL; open() comes first, because count() and execute() dereference a service
 * that starts empty.
 */
#pragma once

// A command history in a private temporary home with a manual clock, for
// the store's tests and benchmarks.

#include <cmath>
#include <string>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "persistence/history/command_history_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence::history_testing {

inline constexpr std::int64_t kDayMs = kMillisecondsPerDay;

struct HistoryFixture {
  vz::testing::TempDir home;
  core::ManualClock clock{1'750'000'000'000};
  core::BlockingPool pool{1};
  // Declared last so that it is destroyed first, before the pool, clock and directory it was
  // opened with.
  std::optional<HistoryService> service;

  HistoryService& open() {
    service.emplace(HistoryService::open(home.path(), pool, clock));
    return *service;
  }
  std::filesystem::path database() const { return home.path() / ".velmora" / "history.db"; }
  void advance(std::int64_t ms) { clock.advance(std::chrono::milliseconds(ms)); }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(std::move(operation));
  }
  void run(boost::asio::awaitable<void> operation) { vz::testing::run_to_completion(std::move(operation)); }

  // Gives -1 when the statement does not prepare or yields no integer, so a broken query does not
  // pass for a count of 0.
  std::int64_t count(std::string_view sql) {
    return service->with_state([&](HistoryState& state) {
      auto statement = state.connection->prepare(sql);
      return statement ? statement->single_int64().value_or(-1) : -1;
    });
  }
  void execute(std::string_view sql) {
    service->with_state([&](HistoryState& state) { (void)state.connection->execute(sql); });
  }
};

}  // namespace vz::persistence::history_testing
