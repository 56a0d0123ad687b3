#pragma once

// The command `save_shell_state`: the front end stores the main window's
// preferences (the four shell preference documents, in one transaction),
// and once they are stored the two live values that follow them are set:
// the usage meter's display switches and the background new terminals are
// told about. A failed save leaves documents and live values as they were.
//
// The body runs on a task of the runtime; the save runs on the blocking
// pool under the writer's lock, so concurrent saves are written one after
// the other and the last one wins.

#include <expected>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "app/window/shell_live_settings.hpp"
#include "domain/app_error.hpp"
#include "domain/shell/shell_preferences.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::app {

// The command's argument `request`.
struct SaveShellStateRequest {
  domain::ShellPreferences preferences;

  friend bool operator==(const SaveShellStateRequest&, const SaveShellStateRequest&) = default;
};

// {"preferences": <the window's full preferences form>}, or the array
// holding just the preferences; any other member is refused.
VZ_DESCRIBED(SaveShellStateRequest);
std::expected<SaveShellStateRequest, core::JsonError> read_save_shell_state_request(const core::Json& value,
                                                                                    const std::string& path = "$");

// Checks the preferences ("unsupported_schema" for a value version other
// than 1; "invalid_request" for a zoom outside 60..200 or an invalid
// terminal preference) before anything is locked, saves them, then applies
// the live settings. A failure of the save is its AppError, with the report
// the dispatcher sends. `live` must outlive the returned task.
boost::asio::awaitable<std::expected<void, domain::CommandFailure>> save_shell_state(
    persistence::PersistenceService persistence, ShellLiveSettings& live, SaveShellStateRequest request);

}  // namespace vz::app
