/*
 * Reads a request to save the shell's preferences and carries it out in three steps: check the
 * values, store them, then hand them to the live settings. A failure in either of the first two
 * steps is answered at once, and nothing after it runs.
 */
#include "app/shell_state_command.hpp"

#include <utility>

#include "libs/core/json_codec.hpp"
#include "persistence/shell_preferences_store.hpp"

namespace vz::app {

namespace {

namespace codec = core::codec;

// Positional form is allowed, so the preferences may come as a named member or as the single
// element of an array. The nested value goes through the domain's own reader and writer.
constexpr auto kRequest = codec::record<SaveShellStateRequest>(
    "SaveShellStateRequest", {.positional = codec::Positional::Allowed},
    codec::field("preferences", &SaveShellStateRequest::preferences,
                 codec::custom<domain::ShellPreferences>(
                     [](const core::Json& value, const std::string& path) {
                       return domain::read_shell_preferences(value, path);
                     },
                     [](const domain::ShellPreferences& preferences) { return domain::to_json(preferences); })));

}  // namespace

std::expected<SaveShellStateRequest, core::JsonError> read_save_shell_state_request(const core::Json& value,
                                                                                    const std::string& path) {
  return kRequest.read(value, path);
}

boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_shell_state(
    persistence::PersistenceService persistence, ShellLiveSettings& live, SaveShellStateRequest request) {
  // The value's own errors are answered before the pool is asked for
  // anything; the save checks again under the lock.
  if (auto checked = persistence::check_shell_preferences(request.preferences); !checked) {
    co_return std::unexpected(domain::CommandFailure(checked.error()));
  }
  auto saved = co_await persistence::save_shell_preferences(persistence, request.preferences);
  if (!saved) co_return std::unexpected(domain::CommandFailure(saved.error()));
  // Has to stay after the save: applied earlier, a refused write would leave the running program
  // on preferences that were not stored.
  live.apply(request.preferences);
  co_return std::expected<void, domain::CommandFailure>{};
}

}  // namespace vz::app
