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

namespace vz::app::telemetry {
class TelemetryState;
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

}  // namespace vz::app::commands
