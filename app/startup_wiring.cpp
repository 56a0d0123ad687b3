#include "app/startup_wiring.hpp"

#include "app/crash_report.hpp"
#include "app/perf_log.hpp"
#include "app/shell/app_handle.hpp"
#include "app/telemetry/capture.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "platform/update_target.hpp"
#include "web/shell_settings.hpp"

namespace vz::app {

// The data folder, the bus name and the update target all hang off one
// identifier; the shell context's is the one in force.
static_assert(platform::kApplicationIdentifier == web::settings::kApplicationIdentifier);

void start_crash_telemetry(shell::AppHandle& app, std::shared_ptr<const core::Clock> clock) {
  std::shared_ptr<telemetry::TelemetryState> state =
      telemetry::start_telemetry(app.path().app_data_dir(), std::move(clock));
  if (state) app.state().manage(std::move(state));
}

StartupHooks program_startup_hooks(std::shared_ptr<const core::Clock> clock) {
  StartupHooks hooks;
  hooks.install_panic_hook = [] { crash_report::install_panic_hook(); };
  hooks.set_crash_log_directory = [](const std::filesystem::path& folder) {
    crash_report::set_crash_log_directory(folder);
  };
  hooks.report_fatal = [](std::source_location where) { crash_report::report_unrecoverable(where); };
  hooks.start_telemetry = [clock](shell::AppHandle& app) { start_crash_telemetry(app, clock); };
  hooks.capture_startup_failure = telemetry::capture_startup_failure;
  hooks.start_performance_log = perf::initialize;
  hooks.record_duration = perf::record_duration;
  hooks.flush_telemetry = telemetry::flush_for_fatal_exit;
  return hooks;
}

}  // namespace vz::app
