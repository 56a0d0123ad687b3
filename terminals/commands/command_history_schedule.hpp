#pragma once

// The command history's maintenance for the life of the program: a first
// pass a minute after start-up, then one a day after the end of each call
// (the store itself skips a pass that is not due). On the clock, so tests
// move time by hand; cancelled with its task.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "libs/core/clock.hpp"
#include "persistence/history/command_history_service.hpp"

namespace vz::terminals {

inline constexpr std::chrono::seconds kHistoryMaintenanceFirstDelay{60};
inline constexpr std::chrono::seconds kHistoryMaintenanceInterval{86'400};

boost::asio::awaitable<void> run_history_maintenance(persistence::HistoryService history, const core::Clock& clock);

}  // namespace vz::terminals
