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

}  // namespace vz::app::commands
