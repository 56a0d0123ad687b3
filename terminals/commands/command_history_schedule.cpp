/*
 * Loops over the history store's maintenance call with a fixed pause after each, logging only
 * calls that answer true; nothing inside the loop ends it.
 */
#include "terminals/commands/command_history_schedule.hpp"

#include "libs/core/log.hpp"

namespace vz::terminals {

boost::asio::awaitable<void> run_history_maintenance(persistence::HistoryService history, const core::Clock& clock) {
  co_await clock.sleep_for(kHistoryMaintenanceFirstDelay);
  for (;;) {
    auto running = history.run_maintenance();
    if (co_await std::move(running)) core::log_info("history.maintenance_ran", {});
    co_await clock.sleep_for(kHistoryMaintenanceInterval);
  }
}

}  // namespace vz::terminals
