#pragma once

// The core gives memory back to the system once the window goes quiet. A
// burst of work (the start-up, a board read, a turn) leaves the pages it
// read in SQLite's caches and the blocks it freed with the allocator; once
// the page has made no call for a whole tick, the caches of the connections
// no one holds are emptied and the allocator hands its free pages back
// (malloc_trim), on the blocking pool. The page's own timers (the
// notifications' long poll, the Agents' rail) keep calling while a user does
// nothing, so steady calls get the same every core::kMaxMemoryTrimDelayTicks
// ticks, and the start-up's burst, the largest, is given back
// kStartUpTicks ticks in whatever the page calls.

#include <chrono>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "libs/core/clock.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::app {

inline constexpr std::chrono::seconds kQuietTick{3};
inline constexpr int kStartUpTicks = 2;

// Runs until cancelled; `calls` answers how many calls the page has made
// so far.
boost::asio::awaitable<void> return_memory_when_quiet(std::function<std::uint64_t()> calls,
                                                      persistence::PersistenceService persistence,
                                                      const core::Clock& clock);

}  // namespace vz::app
