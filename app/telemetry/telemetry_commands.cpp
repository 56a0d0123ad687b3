#include "app/telemetry/telemetry_commands.hpp"

namespace vz::app::telemetry {

std::string_view code(TelemetryCommandError) { return "invalid_request"; }

std::string_view message(TelemetryCommandError error) {
  switch (error) {
    case TelemetryCommandError::SurfaceNotAllowed:
      return "This request is not allowed from this surface.";
    case TelemetryCommandError::DisabledForSession:
      return "Telemetry is disabled for this session.";
    case TelemetryCommandError::SaveFailed:
      return "Telemetry settings could not be saved.";
    case TelemetryCommandError::Unavailable:
      return "Telemetry settings are unavailable.";
  }
  return "Telemetry settings are unavailable.";
}

domain::CommandError to_command_error(TelemetryCommandError error) {
  return domain::CommandError{code(error), message(error)};
}

std::expected<TelemetryPreferences, domain::CommandError> telemetry_preferences(domain::CommandCaller caller,
                                                                                std::shared_ptr<TelemetryState> state) {
  if (!caller.main_window()) return std::unexpected(to_command_error(TelemetryCommandError::SurfaceNotAllowed));
  return state->store().current();
}

boost::asio::awaitable<std::expected<TelemetryPreferences, domain::CommandError>> telemetry_set_preferences(
    domain::CommandCaller caller, std::shared_ptr<TelemetryState> state, std::shared_ptr<core::BlockingPool> pool,
    TelemetryPreferences preferences) {
  using Result = std::expected<TelemetryPreferences, domain::CommandError>;
  // The caller's label lives as long as the call, but is read before any wait.
  if (!caller.main_window()) co_return Result(std::unexpect, to_command_error(TelemetryCommandError::SurfaceNotAllowed));
  if (state->environment_disabled()) {
    co_return Result(std::unexpect, to_command_error(TelemetryCommandError::DisabledForSession));
  }
  core::AsyncMutex::Guard guard = co_await state->save_lock().lock();
  if (!preferences.diagnostics) state->delivery()->store(false);

  auto save = [path = state->preferences_path(), preferences] { return persist_preferences(path, preferences); };
  auto saved = co_await core::run_blocking(*pool, save);
  if (!saved || !*saved) co_return Result(std::unexpect, to_command_error(TelemetryCommandError::SaveFailed));

  state->store().set(preferences);
  state->delivery()->store(preferences.diagnostics);
  co_return preferences;
}

}  // namespace vz::app::telemetry
