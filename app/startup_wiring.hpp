#pragma once

#include <memory>

#include "app/startup_hooks.hpp"

namespace vz::core {
class Clock;
}

// The start-up hooks of the real program: local crash reports (the panic
// hook, its folder, unrecoverable start-up failures), crash telemetry (its
// start in the setup hook, failed starts, the flush before a failed start
// ends the application) and the performance log (its start in the setup
// step, the setup durations).
namespace vz::app {

// `clock` is the program's clock; the hooks keep it.
StartupHooks program_startup_hooks(std::shared_ptr<const core::Clock> clock);

// Telemetry start-up as the setup hook runs it first: the choices are read
// from the shell's application data folder, reporting is decided from the
// environment and the build's ingest endpoint (none: nothing leaves the
// machine), and the resulting state is registered with the shell. Without a
// data folder nothing is started or registered. Main thread.
void start_crash_telemetry(shell::AppHandle& app, std::shared_ptr<const core::Clock> clock);

}  // namespace vz::app
