#pragma once

// The runtime configuration observer: the sign-in service calls it with the
// terminal host switches of every runtime configuration it fetches. The
// switch of this platform goes to the persistent-terminal gate at once (a
// switch received in this run always wins over the stored one that start-up
// reads), "terminal_host.remote_switch" is logged with `allowed`, and a
// task of the runtime stores the switches as the runtime configuration
// document for the next start; when that store fails,
// "terminal_host.remote_switch_not_cached" is logged and the gate keeps the
// switch. The observer returns at once and never fails; any thread.

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "persistence/persistence_service.hpp"
#include "persistence/terminals/runtime_config.hpp"

namespace vz::core {
class Runtime;
}

namespace vz::app {

using RuntimeConfigObserver = std::function<void(const persistence::TerminalHostSwitches& switches)>;

// `apply_to_gate` sets the gate's remote switch under the gate's mutex and
// marks it received in this run (the gate's watchers are not told).
// `runtime` must outlive the observer.
RuntimeConfigObserver runtime_config_observer(
    std::function<void(const persistence::TerminalHostSwitches&)> apply_to_gate,
    persistence::PersistenceService persistence, core::Runtime& runtime);

// The observer's task: stores the switches, or logs that it could not.
boost::asio::awaitable<void> cache_remote_switches(persistence::PersistenceService persistence,
                                                   persistence::TerminalHostSwitches switches);

}  // namespace vz::app
