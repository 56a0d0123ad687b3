#include "app/commands/command_bodies.hpp"

#include "app/telemetry/telemetry_commands.hpp"
#include "libs/core/runtime.hpp"

namespace vz::app::commands {

std::expected<telemetry::TelemetryPreferences, core::JsonError> ArgumentReader<telemetry::TelemetryPreferences>::read(
    const core::Json& value, const std::string&) {
  return telemetry::read_preferences(value);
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
    CommandScope&, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<ShellLiveSettings> live, SaveShellStateRequest request) {
  // Awaited here, so that `live` outlives the save.
  auto saved = save_shell_state(*persistence, *live, std::move(request));
  co_return co_await std::move(saved);
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_workspace_layout_body(
    CommandScope& scope, std::shared_ptr<persistence::PersistenceService> persistence,
    SaveWorkspaceLayoutRequest request) {
  // Optional: without continuity there are no records to prune. Held here,
  // so that it outlives the save.
  std::shared_ptr<AgentPaneContinuity> continuity = scope.state<AgentPaneContinuity>();
  auto saved = save_workspace_layout(*persistence, continuity.get(), std::move(request));
  co_return co_await std::move(saved);
}

}  // namespace vz::app::commands
