#pragma once

// The bodies of the shell's own commands that the main window's page may
// call: event subscription and the controls of a window without native
// decorations. They run at once on the main thread against the calling
// window (CommandScope::window).

#include <expected>
#include <string>
#include <variant>

#include "app/commands/command_scope.hpp"
#include "libs/core/json/json.hpp"

namespace vz::app::commands {

using WindowReply = std::expected<std::monostate, domain::CommandError>;

// `plugin:event|listen` and `plugin:event|unlisten` (argument `event`, an
// event name the shell accepts).
WindowReply listen_to_event(CommandScope& scope, std::string event);
WindowReply stop_listening_to_event(CommandScope& scope, std::string event);

WindowReply close_window(CommandScope& scope);
WindowReply minimize_window(CommandScope& scope);
WindowReply toggle_maximize_window(CommandScope& scope);
// The drag region's double click: only windows the user may maximize.
WindowReply toggle_maximize_by_drag_region(CommandScope& scope);
WindowReply start_dragging_window(CommandScope& scope);
// `plugin:window|request_user_attention` (argument `value`: "critical" or
// "informational" asks for the user, null takes the request back).
WindowReply request_window_attention(CommandScope& scope, core::Json value);
// False once the window is gone.
std::expected<bool, domain::CommandError> window_is_maximized(CommandScope& scope);

}  // namespace vz::app::commands
