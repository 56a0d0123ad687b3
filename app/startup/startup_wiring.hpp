#pragma once

#include "app/startup/startup_hooks.hpp"

// The start-up hooks of the real program: local crash reports (the panic
// hook, its folder, unrecoverable start-up failures), crash telemetry (its
// start in the setup hook, failed starts, the flush before a failed start
// ends the application) and the performance log (its start in the setup
// step, the setup durations).
namespace vz::app {

StartupHooks program_startup_hooks();

// Telemetry start-up as the setup hook runs it first: the choices are read
// from the shell's application data folder, reporting is decided from the
// environment and the build's ingest endpoint (none: nothing leaves the
// machine), the client is bound to the state's hub and the resulting
// telemetry is kept in the state. Without a data folder nothing is started
// or kept. Main thread.
void start_crash_telemetry(shell::AppHandle& app, AppState& state);

}  // namespace vz::app
