#include "app/runtime_config_observer.hpp"

#include <memory>

#include "libs/core/async/runtime.hpp"
#include "libs/core/log.hpp"

namespace vz::app {
boost::asio::awaitable<void> cache_remote_switches(persistence::PersistenceService persistence,
                                                   persistence::TerminalHostSwitches switches) {
  auto stored = persistence::save_runtime_config(std::move(persistence), switches);
  if (!co_await std::move(stored)) core::log_warn("terminal_host.remote_switch_not_cached");
}

RuntimeConfigObserver runtime_config_observer(
    std::function<void(const persistence::TerminalHostSwitches&)> apply_to_gate,
    persistence::PersistenceService persistence, core::Runtime& runtime) {
  // The observer owns the save of the switches it heard last; a newer fetch
  // replaces an older save still running (each save holds every switch).
  auto saving = std::make_shared<core::TaskHandle>();
  return [apply_to_gate = std::move(apply_to_gate), persistence = std::move(persistence), &runtime,
          saving](const persistence::TerminalHostSwitches& switches) {
    apply_to_gate(switches);
    // This build runs on Linux: its switch is the third.
    core::log_info("terminal_host.remote_switch", {{"allowed", switches.linux}});
    *saving = runtime.spawn(cache_remote_switches(persistence, switches),
                            {.name = "terminal_host.cache_remote_switch", .on_failure = {}});
  };
}

}  // namespace vz::app
