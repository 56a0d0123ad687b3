/*
 * Wakes every kQuietTick, shows the schedule the page's call count, and gives memory back when it
 * agrees.
 */
#include "app/lifecycle/memory_return.hpp"

#include <malloc.h>

#include "libs/core/files/large_blocks.hpp"

namespace vz::app {

boost::asio::awaitable<void> return_memory_when_quiet(std::function<std::uint64_t()> calls,
                                                      persistence::PersistenceService persistence,
                                                      const core::Clock& clock) {
  core::MemoryTrimSchedule schedule;
  for (int tick = 1;; ++tick) {
    co_await clock.sleep_for(kQuietTick);
    // The flag is true on tick 2 alone, six seconds in.
    if (!schedule.tick(calls(), tick == kStartUpTicks)) continue;
    // The caches are emptied first, so that malloc_trim can also return what they freed.
    auto give_back = [](const persistence::Database& database) -> persistence::DbResult<void> {
      database.release_idle_caches();
      ::malloc_trim(0);
      return {};
    };
    auto returned = co_await persistence.run(std::move(give_back));
    (void)returned;
  }
}

}  // namespace vz::app
