#pragma once

// The bodies that the command catalog binds (VZ_BUILT lines), in the form
// command_entry.hpp describes, and the readers of the argument types they
// take. A feature's body joins here when its line turns from VZ_UNBUILT to
// VZ_BUILT.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_entry.hpp"
#include "app/telemetry/preferences.hpp"
#include "terminals/manager/terminal_commands.hpp"

namespace vz::app::telemetry {
class TelemetryState;
}
namespace vz::terminals {
class TerminalManager;
}

namespace vz::app::commands {

template <>
struct ArgumentReader<telemetry::TelemetryPreferences> {
  static std::expected<telemetry::TelemetryPreferences, core::JsonError> read(const core::Json& value,
                                                                              const std::string& path);
};

// `telemetry_preferences`: the telemetry choices in force.
std::expected<telemetry::TelemetryPreferences, domain::CommandError> telemetry_preferences_body(
    CommandScope& scope, std::shared_ptr<telemetry::TelemetryState> state);

// `telemetry_set_preferences`: saves the choices (on the blocking pool) and
// puts them in force.
boost::asio::awaitable<std::expected<telemetry::TelemetryPreferences, domain::CommandError>>
telemetry_set_preferences_body(CommandScope& scope, std::shared_ptr<telemetry::TelemetryState> state,
                               telemetry::TelemetryPreferences preferences);

template <>
struct ArgumentReader<terminals::ReadTerminalOutputRequest> {
  static std::expected<terminals::ReadTerminalOutputRequest, core::JsonError> read(const core::Json& value,
                                                                                   const std::string& path);
};

template <>
struct ArgumentReader<terminals::AttachTerminalRequest> {
  static std::expected<terminals::AttachTerminalRequest, core::JsonError> read(const core::Json& value,
                                                                               const std::string& path);
};

// `read_terminal_output`: one answer of a terminal's output, after up to a
// second's wait.
boost::asio::awaitable<terminals::CommandReply> read_terminal_output_body(
    CommandScope& scope, std::shared_ptr<terminals::TerminalManager> manager,
    terminals::ReadTerminalOutputRequest request);

// `attach_terminal`: joins a running terminal by id and owner.
boost::asio::awaitable<terminals::CommandReply> attach_terminal_body(
    CommandScope& scope, std::shared_ptr<terminals::TerminalManager> manager, terminals::AttachTerminalRequest request);

// `list_terminal_profiles`: the shell profiles a workspace terminal may use.
boost::asio::awaitable<terminals::CommandReply> list_terminal_profiles_body(
    CommandScope& scope, std::shared_ptr<terminals::TerminalManager> manager);

}  // namespace vz::app::commands
