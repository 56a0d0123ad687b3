/*
 * Turns the reported menu state into item labels and enabled flags, and applies them through the
 * host one item at a time. The rules are plain functions of a MenuStateRequest; AppMenu adds the
 * stored copy that `allows` consults when an item is chosen. `set_app_menu_state` checks the
 * version and the menu, then runs `update`, which stores the blocked state first and the request
 * only once each item has accepted its change.
 */
#include "app/lifecycle/app_menu.hpp"

#include "libs/core/async/deadline.hpp"
#include "libs/core/json/json_codec.hpp"

namespace vz::app {
namespace {

namespace codec = core::codec;

constexpr std::pair<NewItem, std::string_view> kNewItemNames[] = {
    {NewItem::Terminal, "terminal"}, {NewItem::Chat, "chat"}, {NewItem::Thread, "thread"}};

constexpr auto kMenuStateRequest = codec::record<MenuStateRequest>(
    "MenuStateRequest", {.positional = codec::Positional::Allowed},
    codec::field("supportedSchemaVersion", &MenuStateRequest::supported_schema_version),
    codec::field("ready", &MenuStateRequest::ready), codec::field("blocked", &MenuStateRequest::blocked),
    codec::field("newItem", &MenuStateRequest::new_item, codec::enumeration(kNewItemNames)),
    codec::field("sidebarOpen", &MenuStateRequest::sidebar_open),
    codec::field("canShowFiles", &MenuStateRequest::can_show_files),
    codec::field("canCheckForUpdates", &MenuStateRequest::can_check_for_updates));

// An action's event name and its menu item id, found by the action's numeric value: ShowFiles is 3
// and so takes the fourth row. A new action needs its row at the same position as in AppAction, or
// names and ids shift against each other.
struct ActionRow {
  std::string_view name;
  std::string_view id;
};

// In code order.
constexpr ActionRow kActionRows[kAppActionCount] = {
    {"newItem", "app.new"},          {"settings", "app.settings"},        {"toggleSidebar", "app.sidebar"},
    {"showFiles", "app.files"},      {"zoomIn", "app.zoom-in"},           {"zoomOut", "app.zoom-out"},
    {"resetZoom", "app.zoom-reset"}, {"checkForUpdates", "app.updates"}, {"openRoutines", "app.routines"}};

const ActionRow& action_row(AppAction action) { return kActionRows[static_cast<std::size_t>(action)]; }

// Without a new item the label is the neutral "New Item", which `action_enabled` pairs with a
// disabled item.
std::string new_item_label(std::optional<NewItem> item) {
  if (!item) return "New Item";
  switch (*item) {
    case NewItem::Terminal:
      return "New Terminal";
    case NewItem::Chat:
      return "New Chat";
    case NewItem::Thread:
      return "New Thread";
  }
  return "New Item";
}

constexpr domain::CommandError kNewerMenuSchema{"unsupported_schema", "This state was written by a newer Velmora build."};
constexpr domain::CommandError kMenuUnavailable{"invalid_request", "The app menu is unavailable."};
constexpr domain::CommandError kMenuNotUpdated{"invalid_request", "The app menu could not be updated."};

}  // namespace

VZ_DESCRIBE(kMenuStateRequest)

std::string_view action_name(AppAction action) { return action_row(action).name; }
std::string_view item_id(AppAction action) { return action_row(action).id; }

// Searches the nine ids. The quit and close-window ids are not among them and give nullopt, so a
// caller must handle those separately.
std::optional<AppAction> action_of_item(std::string_view id) {
  for (AppAction action : kAppActions) {
    if (item_id(action) == id) return action;
  }
  return std::nullopt;
}

bool menu_live(const MenuStateRequest& state) { return state.ready && !state.blocked; }

// Depends on the state only for NewItem and ToggleSidebar, and does not ask whether the menu is
// live: the blocked state still yields "New Item" and "Show Sidebar".
std::string item_label(AppAction action, const MenuStateRequest& state) {
  switch (action) {
    case AppAction::NewItem:
      return new_item_label(state.new_item);
    case AppAction::Settings:
      return "Settings\u2026";
    case AppAction::ToggleSidebar:
      return state.sidebar_open ? "Hide Sidebar" : "Show Sidebar";
    case AppAction::ShowFiles:
      return "Show Files";
    case AppAction::ZoomIn:
      return "Zoom In";
    case AppAction::ZoomOut:
      return "Zoom Out";
    case AppAction::ResetZoom:
      return "Actual Size";
    case AppAction::CheckForUpdates:
      return "Check for Updates\u2026";
    case AppAction::OpenRoutines:
      return "Open Routines";
  }
  return {};
}

// Liveness comes first and overrides the single flags: with ready and blocked both true, ShowFiles
// is disabled even if can_show_files is true. In a live menu, the actions under `default` need
// nothing more.
bool action_enabled(AppAction action, const MenuStateRequest& state) {
  if (!menu_live(state)) return false;
  switch (action) {
    case AppAction::NewItem:
      return state.new_item.has_value();
    case AppAction::ShowFiles:
      return state.can_show_files;
    case AppAction::CheckForUpdates:
      return state.can_check_for_updates;
    default:
      return true;
  }
}

core::Json action_payload(AppAction action) {
  return core::Json{{"schemaVersion", 1}, {"action", std::string(action_name(action))}};
}

std::string quit_label(std::string_view product_name) { return "Quit " + std::string(product_name); }

std::vector<MenuSection> layout() {
  using Kind = MenuLayoutEntry::Kind;
  auto action = [](AppAction code) { return MenuLayoutEntry{Kind::Action, code}; };
  const MenuLayoutEntry separator{Kind::Separator};
  return {
      {"File", {action(AppAction::NewItem), action(AppAction::Settings), separator, {Kind::Quit}, {Kind::QuitEndSessions}}},
      {"Edit", {{Kind::Cut}, {Kind::Copy}, {Kind::Paste}, {Kind::SelectAll}}},
      {"View",
       {action(AppAction::ToggleSidebar), action(AppAction::ShowFiles), separator, action(AppAction::ZoomIn),
        action(AppAction::ZoomOut), action(AppAction::ResetZoom)}},
      {"Help", {action(AppAction::CheckForUpdates)}},
  };
}

// Returns a copy, so the caller can apply the rules to one consistent state without holding the
// mutex.
MenuStateRequest AppMenu::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

bool AppMenu::allows(AppAction action) const { return action_enabled(action, state()); }

boost::asio::awaitable<bool> AppMenu::update(MenuStateRequest request) {
  // Held until the coroutine ends, so a second update cannot mix its labels with this one's. The
  // state mutex is taken only in short blocks that contain no co_await, which keeps `state` and
  // `allows` from waiting on the GUI thread.
  auto updating = co_await update_lock_.lock();
  {
    // Blocked before the first item changes, so an item chosen midway is refused rather than
    // judged by a state its label no longer shows.
    std::lock_guard lock(state_mutex_);
    state_ = kBlockedMenuState;
  }
  for (AppAction action : kAppActions) {
    auto labelling = core::with_timeout(*clock_, kMenuLabelBound, host_->set_text(action, item_label(action, request)));
    const std::optional<bool> labelled = co_await std::move(labelling);
    // An empty result, as when the time limit passes, counts as a failure like false does. If
    // ShowFiles fails here, the three items before it keep their new text and flag, the five after
    // it are untouched, and the stored state stays blocked.
    if (!labelled.value_or(false)) co_return false;
    if (!host_->set_enabled(action, action_enabled(action, request))) co_return false;
  }
  {
    // Reached only after all nine items took both text and flag, so the stored state and the
    // visible menu agree.
    std::lock_guard lock(state_mutex_);
    state_ = request;
  }
  co_return true;
}

boost::asio::awaitable<std::expected<void, domain::CommandError>> set_app_menu_state(std::shared_ptr<AppMenu> menu,
                                                                                     MenuStateRequest request) {
  // The version is judged before the menu, so an unsupported request gets the schema error even
  // when there is no menu.
  if (request.supported_schema_version != 1) co_return std::unexpected(kNewerMenuSchema);
  if (!menu) co_return std::unexpected(kMenuUnavailable);
  auto updating = menu->update(request);
  if (!co_await std::move(updating)) co_return std::unexpected(kMenuNotUpdated);
  co_return std::expected<void, domain::CommandError>{};
}

}  // namespace vz::app
