#include "app/commands/command_bodies.hpp"

#include "app/app_services.hpp"
#include "app/telemetry/telemetry_commands.hpp"
#include "libs/core/runtime.hpp"

namespace vz::app::commands {

std::expected<telemetry::TelemetryPreferences, core::JsonError> ArgumentReader<telemetry::TelemetryPreferences>::read(
    const core::Json& value, const std::string&) {
  return telemetry::read_preferences(value);
}

boost::asio::awaitable<std::expected<core::Json, domain::CommandFailure>> bootstrap_body(
    CommandScope& scope, std::shared_ptr<AppServices> services, BootstrapRequest request) {
  // Awaited here, so that `services` outlives the body.
  auto answer = bootstrap(scope.app(), *services, request);
  co_return co_await std::move(answer);
}

std::expected<void, domain::CommandError> app_quit_ready_body(CommandScope& scope, AppQuitReadyRequest request) {
  return app_quit_ready(scope.app(), request);
}

std::expected<telemetry::TelemetryPreferences, domain::CommandError> telemetry_preferences_body(
    CommandScope& scope, std::shared_ptr<telemetry::TelemetryState> state) {
  return telemetry::telemetry_preferences(scope.caller(), *state);
}

boost::asio::awaitable<std::expected<telemetry::TelemetryPreferences, domain::CommandError>>
telemetry_set_preferences_body(CommandScope& scope, std::shared_ptr<telemetry::TelemetryState> state,
                               telemetry::TelemetryPreferences preferences) {
  return telemetry::telemetry_set_preferences(std::string(scope.caller()), std::move(state), preferences,
                                              scope.runtime().blocking());
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_shell_state_body(
    CommandScope&, std::shared_ptr<AppServices> services, SaveShellStateRequest request) {
  // Awaited here, so that `services` outlives the save.
  auto saved = save_shell_state(services->persistence, *services->live_settings, std::move(request));
  co_return co_await std::move(saved);
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_workspace_layout_body(
    CommandScope&, std::shared_ptr<AppServices> services, SaveWorkspaceLayoutRequest request) {
  // FIXME: flush and prune through agent pane continuity (the continuity
  // seam of service_seams.hpp and the continuity store's prune) once they
  // exist. Until then no continuity record is ever written, so there is
  // nothing to prune.
  AgentPaneContinuity* continuity = nullptr;
  auto saved = save_workspace_layout(services->persistence, continuity, std::move(request));
  co_return co_await std::move(saved);
}

}  // namespace vz::app::commands
