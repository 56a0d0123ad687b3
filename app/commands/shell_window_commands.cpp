/*
 * Each body reaches the calling window through the scope and acts on it at once. Where there is
 * input, it is checked before the window is touched, so a refused call changes nothing. Apart from
 * the maximized query, a body that passes its checks answers with an empty success.
 */
#include "app/commands/shell_window_commands.hpp"

#include "app/shell/app_handle.hpp"
#include "app/shell/command_bridge.hpp"

namespace vz::app::commands {

WindowReply listen_to_event(CommandScope& scope, std::string event) {
  if (!shell::is_valid_event_name(event)) return std::unexpected(shell::kCallUnreadable);
  scope.window().listen(std::move(event));
  return {};
}

WindowReply stop_listening_to_event(CommandScope& scope, std::string event) {
  if (!shell::is_valid_event_name(event)) return std::unexpected(shell::kCallUnreadable);
  scope.window().unlisten(event);
  return {};
}

WindowReply close_window(CommandScope& scope) {
  scope.window().window().close();
  return {};
}

WindowReply minimize_window(CommandScope& scope) {
  scope.window().window().minimize();
  return {};
}

WindowReply toggle_maximize_window(CommandScope& scope) {
  scope.window().window().toggle_maximize();
  return {};
}

WindowReply toggle_maximize_by_drag_region(CommandScope& scope) {
  // A window that may not be maximized still gets a success; the double click just does nothing.
  if (scope.window().maximizable()) scope.window().window().toggle_maximize();
  return {};
}

WindowReply start_dragging_window(CommandScope& scope) {
  scope.window().window().start_dragging();
  return {};
}

WindowReply request_window_attention(CommandScope& scope, core::Json value) {
  // Both words become the same true, so the level is not passed on. Null gives false, and any
  // other value, such as "low" or a number, is refused.
  const bool wanted = value == "critical" || value == "informational";
  if (!wanted && !value.is_null()) return std::unexpected(shell::kCallUnreadable);
  scope.window().window().request_attention(wanted);
  return {};
}

std::expected<bool, domain::CommandError> window_is_maximized(CommandScope& scope) {
  return scope.window().window().is_maximized().value_or(false);
}

}  // namespace vz::app::commands
