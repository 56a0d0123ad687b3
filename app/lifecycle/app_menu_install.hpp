#pragma once

// The application menu in the running program: `install_app_menu` makes the
// nine application-action items from the blocked state, the quit items,
// the four submenus of the layout, sets them as the shell's menu (a menu
// bar on the main window), registers the `AppMenu` record and hears the
// items chosen. The setup step calls it once; a failure leaves the program
// without a menu.
//
// `handle_app_menu_event`, for a chosen item id, on the event loop thread:
// the quit items quit with confirmation (intent external or endSessions);
// "app.window.close" asks the main window to close (through the quit
// flow); an application action reaches the main window as
// "app-menu-action" only when the stored state allows it; any other id
// does nothing.

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "app/lifecycle/app_menu.hpp"
#include "app/shell/app_handle.hpp"

namespace vz::app {

class AppState;

namespace commands {
class CommandScope;
}

// The menu's application-action items as the shell keeps them, one per
// action code in code order; each text change is waited for on the GUI
// thread.
std::shared_ptr<MenuHost> shell_menu_host(std::vector<std::shared_ptr<shell::MenuItem>> items);

// `state` must outlive the shell.
std::expected<void, shell::ShellError> install_app_menu(shell::AppHandle& app, AppState& state);

void handle_app_menu_event(AppState& state, shell::AppHandle& app, std::string_view id);

// The catalog's body of `set_app_menu_state`: the menu, when installed,
// taken from the call's scope, so that a program without one answers
// after the request's own checks.
boost::asio::awaitable<std::expected<void, domain::CommandError>> set_app_menu_state_body(
    commands::CommandScope& scope, MenuStateRequest request);

}  // namespace vz::app
