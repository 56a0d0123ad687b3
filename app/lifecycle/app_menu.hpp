#pragma once

// The application menu: its nine application actions (codes 0 to 8, in the
// order of `AppAction`), the quit items, its layout, and the rules by which
// the menu state that the front end reports turns into each item's label
// and enabled flag. The quit items act here, through the quit coordinator;
// every other action is forwarded to the main window as "app-menu-action"
// {"schemaVersion": 1, "action"} and the front end carries it out, but only
// while the stored state allows it.
//
// The menu counts as live when the state is ready and not blocked; while it
// is not, every application action is disabled. The stored state starts,
// and stays while `set_app_menu_state` updates the items or after it
// failed, as the blocked state: not ready, blocked, no new item, the three
// flags false. No item has a keyboard accelerator.
//
// This file is the toolkit's business only through `MenuHost`; the shell
// builds the widgets (app_menu_install.hpp).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"

namespace vz::core {
class Clock;
}

namespace vz::app {

enum class AppAction : std::uint8_t {
  NewItem,
  Settings,
  ToggleSidebar,
  ShowFiles,
  ZoomIn,
  ZoomOut,
  ResetZoom,
  CheckForUpdates,
  OpenRoutines,
};
inline constexpr std::size_t kAppActionCount = 9;
inline constexpr std::array<AppAction, kAppActionCount> kAppActions = {
    AppAction::NewItem,   AppAction::Settings, AppAction::ToggleSidebar,   AppAction::ShowFiles,   AppAction::ZoomIn,
    AppAction::ZoomOut,   AppAction::ResetZoom, AppAction::CheckForUpdates, AppAction::OpenRoutines};

enum class NewItem : std::uint8_t { Terminal, Chat, Thread };

inline constexpr std::string_view kAppMenuActionEvent = "app-menu-action";
inline constexpr std::string_view kQuitItem = "app.quit";
inline constexpr std::string_view kQuitEndSessionsItem = "app.quit-end-sessions";
inline constexpr std::string_view kCloseWindowItem = "app.window.close";
inline constexpr std::string_view kQuitEndSessionsLabel = "Quit and End All Sessions";
inline constexpr std::string_view kCloseWindowLabel = "Close Window";

// The menu state, as `set_app_menu_state` sends it: {"supportedSchemaVersion",
// "ready", "blocked", "newItem" (missing or null: none), "sidebarOpen",
// "canShowFiles", "canCheckForUpdates"}, or those seven as an array.
// Unknown and repeated members are refused.
struct MenuStateRequest {
  std::uint16_t supported_schema_version = 1;
  bool ready = false;
  bool blocked = true;
  std::optional<NewItem> new_item;
  bool sidebar_open = false;
  bool can_show_files = false;
  bool can_check_for_updates = false;

  bool operator==(const MenuStateRequest&) const = default;
};

VZ_DESCRIBED(MenuStateRequest);

// The state the menu starts in and holds while it is not in step.
inline constexpr MenuStateRequest kBlockedMenuState{};

// "newItem", "settings", "toggleSidebar", ... (the event's action names).
std::string_view action_name(AppAction action);
// "app.new", "app.settings", "app.sidebar", ...
std::string_view item_id(AppAction action);
std::optional<AppAction> action_of_item(std::string_view id);

bool menu_live(const MenuStateRequest& state);
// The item's label and whether it is enabled, under `state`.
std::string item_label(AppAction action, const MenuStateRequest& state);
bool action_enabled(AppAction action, const MenuStateRequest& state);
// {"schemaVersion": 1, "action": name}.
core::Json action_payload(AppAction action);
// "Quit " and the product name.
std::string quit_label(std::string_view product_name);

// One entry of the layout.
struct MenuLayoutEntry {
  enum class Kind : std::uint8_t { Action, Cut, Copy, Paste, SelectAll, CloseWindow, Quit, QuitEndSessions, Separator };
  Kind kind = Kind::Separator;
  AppAction action = AppAction::NewItem;  // Kind::Action only

  bool operator==(const MenuLayoutEntry&) const = default;
};

struct MenuSection {
  std::string_view title;
  std::vector<MenuLayoutEntry> entries;
};

// "File", "Edit", "View", "Help"; "Open Routines" is in none of them.
std::vector<MenuSection> layout();

// How the menu reaches its application-action items (the shell's, on the
// GUI thread).
class MenuHost {
 public:
  virtual ~MenuHost() = default;
  // Sets the item's text; completes once the GUI thread has applied it,
  // false when the change could not be delivered or applied.
  virtual boost::asio::awaitable<bool> set_text(AppAction action, std::string text) = 0;
  // Sets its enabled flag; false when it cannot be set.
  virtual bool set_enabled(AppAction action, bool enabled) = 0;
};

inline constexpr std::chrono::seconds kMenuLabelBound{1};

// The managed menu record: its items (through the host) and the stored
// state behind its mutex, with the update lock that serialises whole
// updates in arrival order.
class AppMenu {
 public:
  AppMenu(std::shared_ptr<MenuHost> host, std::shared_ptr<const core::Clock> clock)
      : host_(std::move(host)), clock_(std::move(clock)) {}

  MenuStateRequest state() const;
  // Whether choosing `action` now does anything: the menu is live and the
  // action's own flag allows it.
  bool allows(AppAction action) const;

  // The update of `set_app_menu_state` after its checks: the stored state
  // is blocked while every item, in code order, gets its text (each waited
  // for at most 1 s) and then its enabled flag; false at the first failure,
  // leaving the state blocked; else `request` is stored.
  boost::asio::awaitable<bool> update(MenuStateRequest request);

 private:
  std::shared_ptr<MenuHost> host_;
  std::shared_ptr<const core::Clock> clock_;
  core::AsyncMutex update_lock_;
  mutable std::mutex state_mutex_;
  MenuStateRequest state_ = kBlockedMenuState;  // guarded by state_mutex_
};

// `set_app_menu_state` after the surface check: "unsupported_schema" for a
// version other than 1; "The app menu is unavailable." without a menu;
// "The app menu could not be updated." when an item could not be changed.
boost::asio::awaitable<std::expected<void, domain::CommandError>> set_app_menu_state(std::shared_ptr<AppMenu> menu,
                                                                                     MenuStateRequest request);

}  // namespace vz::app
