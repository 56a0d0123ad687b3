#include "app/window/shell_state_command.hpp"

#include <utility>

#include "libs/core/json/json_codec.hpp"
#include "persistence/shell/shell_preferences_store.hpp"

namespace vz::app {

namespace {

namespace codec = core::codec;

// The preferences in the window's own form: the window types them itself
// (a member without a value is null there), so the contract leaves them
// unchecked, as in the first screen's reply.
struct WindowPreferencesCodec {
  using value_type = domain::ShellPreferences;
  std::expected<domain::ShellPreferences, core::JsonError> read(const core::Json& value,
                                                                const std::string& path) const {
    return domain::read_shell_preferences(value, path);
  }
  core::Json write(const domain::ShellPreferences& preferences) const { return domain::to_json(preferences); }
  void typescript(codec::TypeScript& ts) const { ts.append("c.unknown"); }
};

constexpr auto kRequest = codec::record<SaveShellStateRequest>(
    "SaveShellStateRequest", {.positional = codec::Positional::Allowed},
    codec::field("preferences", &SaveShellStateRequest::preferences, WindowPreferencesCodec{}));

}  // namespace

VZ_DESCRIBE(kRequest)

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
  live.apply(request.preferences);
  co_return std::expected<void, domain::CommandFailure>{};
}

}  // namespace vz::app
