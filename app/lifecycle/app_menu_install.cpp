/*
 * Builds the toolkit's menu from the layout and connects it to the application. Installation
 * creates the items in the blocked state, sets the menu, registers an AppMenu over those same
 * items, and then subscribes to menu events. From then on `set_app_menu_state_body` changes the
 * items through AppMenu, while `handle_app_menu_event` performs quit and close requests itself and
 * forwards the other actions to the main window if AppMenu allows them.
 */
#include "app/lifecycle/app_menu_install.hpp"

#include "app/commands/command_scope.hpp"
#include "app/lifecycle/quit_coordinator.hpp"
#include "app/state/app_state.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/try.hpp"

namespace vz::app {
namespace {

constexpr std::string_view kMenuMainWindow = "main";

// Reaches each item by the numeric value of its action, without a bounds check, so the vector must
// hold one item per action in kAppActions order.
class ShellMenuHost final : public MenuHost {
 public:
  explicit ShellMenuHost(std::vector<std::shared_ptr<shell::MenuItem>> items) : items_(std::move(items)) {}

  boost::asio::awaitable<bool> set_text(AppAction action, std::string text) override {
    // Shared with the callback, so that one arriving after the caller has stopped waiting still
    // has a live object to set.
    auto applied = std::make_shared<core::SetOnce<bool>>();
    const bool sent = items_[static_cast<std::size_t>(action)]->set_text(
        std::move(text), [applied](bool done) { applied->set(done); });
    // A change that was not sent is answered at once instead of waiting for the callback's result.
    if (!sent) co_return false;
    co_return co_await applied->wait();
  }

  bool set_enabled(AppAction action, bool enabled) override {
    return items_[static_cast<std::size_t>(action)]->set_enabled(enabled);
  }

 private:
  std::vector<std::shared_ptr<shell::MenuItem>> items_;
};

using Kind = MenuLayoutEntry::Kind;

// The items that are not application actions, made once each.
struct FixedItems {
  std::shared_ptr<shell::MenuItem> quit;
  std::shared_ptr<shell::MenuItem> quit_end_sessions;
  std::shared_ptr<shell::MenuItem> close_window;
};

// Action entries and fixed items are handed out as shared pointers to the existing items, so a
// later text or flag change through the host reaches the item shown in the menu.
shell::MenuEntry entry_of(const MenuLayoutEntry& entry, const std::vector<std::shared_ptr<shell::MenuItem>>& actions,
                          const FixedItems& fixed) {
  switch (entry.kind) {
    case Kind::Action:
      return actions[static_cast<std::size_t>(entry.action)];
    case Kind::Cut:
      return shell::PredefinedMenuItem::Cut;
    case Kind::Copy:
      return shell::PredefinedMenuItem::Copy;
    case Kind::Paste:
      return shell::PredefinedMenuItem::Paste;
    case Kind::SelectAll:
      return shell::PredefinedMenuItem::SelectAll;
    case Kind::CloseWindow:
      return fixed.close_window;
    case Kind::Quit:
      return fixed.quit;
    case Kind::QuitEndSessions:
      return fixed.quit_end_sessions;
    case Kind::Separator:
      break;
  }
  return shell::PredefinedMenuItem::Separator;
}

// These items are created enabled and lie outside AppMenu's updates, so quitting stays possible
// while the application actions are blocked.
std::expected<FixedItems, shell::ShellError> make_fixed_items(shell::AppHandle& app) {
  FixedItems fixed;
  fixed.quit = VZ_TRY(app.create_menu_item(std::string(kQuitItem), quit_label(app.context().product_name), true));
  fixed.quit_end_sessions =
      VZ_TRY(app.create_menu_item(std::string(kQuitEndSessionsItem), std::string(kQuitEndSessionsLabel), true));
  fixed.close_window =
      VZ_TRY(app.create_menu_item(std::string(kCloseWindowItem), std::string(kCloseWindowLabel), true));
  return fixed;
}

}  // namespace

std::shared_ptr<MenuHost> shell_menu_host(std::vector<std::shared_ptr<shell::MenuItem>> items) {
  return std::make_shared<ShellMenuHost>(std::move(items));
}

// Any failed step returns its error before the AppMenu is registered and before events are
// subscribed to.
std::expected<void, shell::ShellError> install_app_menu(shell::AppHandle& app, AppState& state) {
  std::vector<std::shared_ptr<shell::MenuItem>> actions;
  for (AppAction action : kAppActions) {
    // Labels and flags come from the blocked state, so each action starts disabled until the first
    // successful update.
    actions.push_back(VZ_TRY(app.create_menu_item(std::string(item_id(action)), item_label(action, kBlockedMenuState),
                                                  action_enabled(action, kBlockedMenuState))));
  }
  const FixedItems fixed = VZ_TRY(make_fixed_items(app));
  std::vector<shell::Submenu> menus;
  for (const MenuSection& section : layout()) {
    shell::Submenu submenu{.title = std::string(section.title), .entries = {}};
    for (const MenuLayoutEntry& entry : section.entries) submenu.entries.push_back(entry_of(entry, actions, fixed));
    menus.push_back(std::move(submenu));
  }
  VZ_TRY(app.set_menu(std::move(menus)));
  // The items are moved into the host only now, since the loop above still needed them. The host
  // also keeps the OpenRoutines item, which no section shows but which updates still set.
  // Registering comes before the subscription, so the event handler can find the menu.
  state.register_state(std::make_shared<AppMenu>(shell_menu_host(std::move(actions)), state.shared_clock()));
  // The handler keeps a reference to `state`, which must therefore outlive the subscription.
  app.on_menu_event([&state](shell::AppHandle& handle, std::string_view id) { handle_app_menu_event(state, handle, id); });
  return {};
}

// Quit and close ids are matched first and do not consult the menu state, so they work even while
// an update is running or has failed.
void handle_app_menu_event(AppState& state, shell::AppHandle& app, std::string_view id) {
  if (id == kQuitItem) {
    request_quit(state, app, AppExitIntent::External, 0, true);
    return;
  }
  if (id == kQuitEndSessionsItem) {
    request_quit(state, app, AppExitIntent::EndSessions, 0, true);
    return;
  }
  if (id == kCloseWindowItem) {
    if (auto window = app.webview_window(kMenuMainWindow)) window->close();
    return;
  }
  const std::optional<AppAction> action = action_of_item(id);
  if (!action) return;
  auto menu = state.registered<AppMenu>();
  // Checked again against the stored state, because an item can still look enabled while an update
  // has already blocked the menu.
  if (!menu || !menu->allows(*action)) return;
  if (!app.webview_window(kMenuMainWindow)) return;
  (void)app.emit_to(kMenuMainWindow, kAppMenuActionEvent, action_payload(*action));
}

// Passes on whatever menu the scope finds; a null one ends as the "unavailable" error in
// `set_app_menu_state`.
boost::asio::awaitable<std::expected<void, domain::CommandError>> set_app_menu_state_body(
    commands::CommandScope& scope, MenuStateRequest request) {
  return set_app_menu_state(scope.state<AppMenu>(), request);
}

}  // namespace vz::app
