#include "app/commands/command_bodies.hpp"

#include "app/telemetry/telemetry_commands.hpp"
#include "libs/core/runtime.hpp"
#include "terminals/manager/terminal_manager.hpp"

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

std::expected<terminals::ReadTerminalOutputRequest, core::JsonError>
ArgumentReader<terminals::ReadTerminalOutputRequest>::read(const core::Json& value, const std::string& path) {
  return terminals::read_read_terminal_output_request(value, path);
}

std::expected<terminals::AttachTerminalRequest, core::JsonError> ArgumentReader<terminals::AttachTerminalRequest>::read(
    const core::Json& value, const std::string& path) {
  return terminals::read_attach_terminal_request(value, path);
}

// The account-scoped registry joins these once the sign-in session exists.
boost::asio::awaitable<terminals::CommandReply> read_terminal_output_body(
    CommandScope&, std::shared_ptr<terminals::TerminalManager> manager, terminals::ReadTerminalOutputRequest request) {
  return terminals::read_terminal_output(*manager, nullptr, std::move(request));
}

boost::asio::awaitable<terminals::CommandReply> attach_terminal_body(
    CommandScope&, std::shared_ptr<terminals::TerminalManager> manager, terminals::AttachTerminalRequest request) {
  return terminals::attach_terminal(*manager, nullptr, std::move(request));
}

boost::asio::awaitable<terminals::CommandReply> list_terminal_profiles_body(
    CommandScope&, std::shared_ptr<terminals::TerminalManager> manager) {
  return terminals::list_terminal_profiles(*manager);
}

}  // namespace vz::app::commands
