#include "app/startup/startup_wiring.hpp"

#include "app/perf_log.hpp"
#include "app/shell/app_handle.hpp"
#include "app/shell/webview_microphone_policy.hpp"
#include "app/state/app_state.hpp"
#include "app/telemetry/capture.hpp"
#include "app/telemetry/crash/crash_report.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "platform/desktop/update_target.hpp"
#include "web/shell_settings.hpp"

namespace vz::app {

// The data folder, the bus name and the update target all hang off one
// identifier; the shell context's is the one in force.
static_assert(platform::kApplicationIdentifier == web::settings::kApplicationIdentifier);

void start_crash_telemetry(shell::AppHandle& app, AppState& state) {
  state.set_telemetry(
      telemetry::start_telemetry(app.path().app_data_dir(), state.shared_telemetry_hub(), state.shared_clock()));
}

StartupHooks program_startup_hooks() {
  StartupHooks hooks;
  hooks.install_panic_hook = [] { crash_report::install_panic_hook(); };
  hooks.set_crash_log_directory = [](const std::filesystem::path& folder) {
    crash_report::set_crash_log_directory(folder);
  };
  hooks.report_fatal = [](std::source_location where) { crash_report::report_unrecoverable(where); };
  hooks.start_telemetry = start_crash_telemetry;
  hooks.capture_startup_failure = [](AppState& state, std::optional<domain::StartupStage> stage,
                                     std::optional<domain::StartupStep> step) {
    telemetry::capture_startup_failure(state.failure_capture(), stage, step);
  };
  hooks.start_performance_log = perf::initialize;
  hooks.record_duration = perf::record_duration;
  hooks.connect_microphone_policy = shell::webview_microphone::install;
  hooks.flush_telemetry = [](AppState& state) { telemetry::flush_for_fatal_exit(state.telemetry_hub()); };
  return hooks;
}

}  // namespace vz::app
