/*
 * Holds the parts of the shell interface that need no toolkit: the code and message of each shell
 * error, the menu defaults for a shell without a menu, and the check of event names.
 */
#include "app/shell/app_handle.hpp"

namespace vz::app::shell {

std::string_view code(ShellError error) {
  switch (error) {
    case ShellError::DisplayUnavailable:
      return "display_unavailable";
    case ShellError::WindowExists:
      return "window_exists";
    case ShellError::WindowCreation:
      return "window_creation_failed";
    case ShellError::InvalidEventName:
      return "invalid_event_name";
    case ShellError::NotOnMainThread:
      return "not_on_main_thread";
    case ShellError::MenuUnavailable:
      return "menu_unavailable";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new enumerator is not handled above.
  return "window_creation_failed";
}

std::string_view message(ShellError error) {
  switch (error) {
    case ShellError::DisplayUnavailable:
      return "No graphical display could be opened.";
    case ShellError::WindowExists:
      return "A window with that label is already open.";
    case ShellError::WindowCreation:
      return "The window or its web view could not be created.";
    case ShellError::InvalidEventName:
      return "That event name is not allowed.";
    case ShellError::NotOnMainThread:
      return "Windows can only be created on the main thread.";
    case ShellError::MenuUnavailable:
      return "The application menu is not available.";
  }
  return "The window or its web view could not be created.";
}

std::expected<std::shared_ptr<MenuItem>, ShellError> AppHandle::create_menu_item(std::string, std::string, bool) {
  return std::unexpected(ShellError::MenuUnavailable);
}

std::expected<void, ShellError> AppHandle::set_menu(std::vector<Submenu>) {
  return std::unexpected(ShellError::MenuUnavailable);
}

// Drops the handler: the default create_menu_item makes no items, so there is nothing to choose.
void AppHandle::on_menu_event(MenuEventHandler) {}

// For example "pane:ready/1" passes, while "pane.ready" fails at the dot.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ranges keep the answer independent of the locale, and the bytes of non-ASCII UTF-8
    // characters fall outside them whether char is signed or not.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '/' || c == ':' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace vz::app::shell
