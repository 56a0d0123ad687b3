#pragma once

// The two commands through which the front end reads and changes the
// telemetry choices. Both answer only the "main" web view.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/telemetry/preferences.hpp"
#include "app/telemetry/telemetry_state.hpp"
#include "domain/app_error.hpp"
#include "domain/command_caller.hpp"
#include "libs/core/async/blocking_pool.hpp"

namespace vz::app::telemetry {

enum class TelemetryCommandError : std::uint8_t {
  SurfaceNotAllowed,
  DisabledForSession,
  SaveFailed,
  // The choices cannot be read. Kept for the reply table: this build's store
  // cannot fail (its lock is never left broken).
  Unavailable,
};

// Every failure answers with the code "invalid_request" and its sentence.
std::string_view code(TelemetryCommandError error);
std::string_view message(TelemetryCommandError error);
domain::CommandError to_command_error(TelemetryCommandError error);

// `telemetry_preferences`: the choices in force.
std::expected<TelemetryPreferences, domain::CommandError> telemetry_preferences(domain::CommandCaller caller,
                                                                                std::shared_ptr<TelemetryState> state);

// `telemetry_set_preferences` (argument `preferences`): saves the choices and
// puts them in force at once. Switching diagnostics off stops delivery
// before the save, so nothing more is sent even when the save fails. The
// save runs on `pool`; calls are serialised by the state's save lock, so the
// last reply matches the file.
boost::asio::awaitable<std::expected<TelemetryPreferences, domain::CommandError>> telemetry_set_preferences(
    domain::CommandCaller caller, std::shared_ptr<TelemetryState> state, std::shared_ptr<core::BlockingPool> pool,
    TelemetryPreferences preferences);

}  // namespace vz::app::telemetry
