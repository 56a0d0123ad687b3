#include "app/shell_state_command.hpp"

#include <utility>

#include "persistence/shell_preferences_store.hpp"

namespace vz::app {

std::expected<SaveShellStateRequest, core::JsonError> read_save_shell_state_request(const core::Json& value,
                                                                                    const std::string& path) {
  static constexpr std::string_view kFields[] = {"preferences"};
  core::JsonObjectReader reader(value, path, "SaveShellStateRequest", kFields);
  SaveShellStateRequest request;
  if (auto preferences = reader.nested<domain::ShellPreferences>("preferences", domain::read_shell_preferences)) {
    request.preferences = std::move(*preferences);
  }
  if (auto done = reader.finish(core::UnknownMembers::Refuse); !done) return std::unexpected(done.error());
  return request;
}

void ShellLiveSettings::apply(const domain::ShellPreferences& preferences) const {
  usage_meter.set(preferences.usage_meter);
  terminal_background.set(preferences.appearance);
}

boost::asio::awaitable<std::expected<void, domain::CommandError>> save_shell_state(
    persistence::PersistenceService persistence, ShellLiveSettings live, SaveShellStateRequest request) {
  // The value's own errors are answered before the pool is asked for
  // anything; the save checks again under the lock.
  if (auto checked = persistence::check_shell_preferences(request.preferences); !checked) {
    co_return std::unexpected(domain::to_command_error(checked.error()));
  }
  auto saved = co_await persistence::save_shell_preferences(persistence, request.preferences);
  if (!saved) co_return std::unexpected(domain::to_command_error(saved.error()));
  live.apply(request.preferences);
  co_return std::expected<void, domain::CommandError>{};
}

}  // namespace vz::app
