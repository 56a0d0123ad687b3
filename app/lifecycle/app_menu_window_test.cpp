// The application menu in a real window: the menu bar above the front
// end's web view, items chosen through GTK's own activation, and the page
// setting the menu's state through the real bridge and dispatcher, read
// back from the widgets.

#include <set>

#include <gtest/gtest.h>

#include "app/lifecycle/app_menu_install.hpp"
#include "app/shell/shell_window.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/catalog_page.hpp"
#include "app/test_support/shell_harness.hpp"

namespace vz::app::menu_window {
namespace {

// The initializer runs before `main`, so the environment is registered before the tests start.
// GoogleTest owns and deletes the object, and the pointer is kept only to have something to
// initialize.
[[maybe_unused]] ::testing::Environment* const kMenuWindowHome =
    ::testing::AddGlobalTestEnvironment(new app::testing::WebViewHome);

// The menu item named after `id` under `widget`, or null.
GtkWidget* find_item(GtkWidget* widget, std::string_view id) {
  // Ends the recursion, and also covers a fixture whose menu bar has not been set yet.
  if (widget == nullptr) return nullptr;
  // A GTK menu item is a container too, so this branch must come before the container one. Its
  // submenu is not among its children and has to be asked for separately.
  if (GTK_IS_MENU_ITEM(widget)) {
    if (id == gtk_widget_get_name(widget)) return widget;
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) return find_item(submenu, id);
    return nullptr;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
    found = find_item(GTK_WIDGET(child->data), id);
  }
  // GTK hands over the list but not the widgets in it, so only the list is freed.
  g_list_free(children);
  return found;
}

// Comparing label and flag as one value lets a failed check print both, through the stream
// operator below.
struct ItemSeen {
  std::string label;
  bool enabled = false;
  bool operator==(const ItemSeen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ItemSeen& seen) {
  return out << "'" << seen.label << "' " << (seen.enabled ? "enabled" : "disabled");
}

class AppMenuWindow : public ::testing::Test {
 protected:
  void SetUp() override { shell_ = app::testing::catalog_page_shell(dispatcher_, loaded_); }
  // The shell goes first, because the state must outlive it once the menu is installed.
  void TearDown() override {
    shell_.reset();
    state_.stop_runtime();
  }

  // Reads the widgets afresh on each call. A missing item gives "(none)", so a check fails with a
  // readable text and no null widget is touched.
  ItemSeen seen(std::string_view id) {
    GtkWidget* item = find_item(bar_, id);
    if (item == nullptr) return {"(none)", false};
    return {gtk_menu_item_get_label(GTK_MENU_ITEM(item)), gtk_widget_get_sensitive(item) != FALSE};
  }
  void choose(std::string_view id) {
    GtkWidget* item = find_item(bar_, id);
    ASSERT_NE(item, nullptr) << id;
    // Emits the item's activate signal directly, for an insensitive item as well, so the handler
    // and its stored state decide whether the choice is forwarded.
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
  }
  core::Json page(const std::string& script) {
    auto answer = app::testing::run_in_page(view_, script, std::chrono::seconds(60));
    // A script that fails or runs out of time gives a null value, which then fails the caller's
    // comparison.
    return answer.value_or(core::Json());
  }
  core::Json set_state(const std::string& request) {
    // Both outcomes become a plain object: {"ok":null} for success and {"error":{...}} for a
    // refusal. A refused command therefore does not count as a failed script.
    return page("return await window.__VZ_SHELL__.invoke('set_app_menu_state', { request: " + request +
                " }).then((ok) => ({ ok }), (error) => ({ error }));");
  }

  AppState state_;
  std::shared_ptr<app::testing::RecordingDispatcher> dispatcher_ =
      std::make_shared<app::testing::RecordingDispatcher>(state_);
  std::shared_ptr<std::set<std::string>> loaded_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
  // This and `view_` are borrowed from the main window and stay valid only as long as the shell
  // keeps it.
  GtkWidget* bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

TEST_F(AppMenuWindow, TheMenuFollowsThePagesStateAndForwardsWhatItAllows) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  app::testing::run_shell(*shell_, [&](shell::AppHandle& app) {
    auto window = app.create_window(*app.context().window("main"));
    ASSERT_TRUE(window.has_value());
    // The page has to be loaded before scripts run in it.
    ASSERT_TRUE(app::testing::iterate_until([&] { return loaded_->contains("main"); }));
    ASSERT_TRUE(install_app_menu(app, state_).has_value());
    auto& main = static_cast<shell::ShellWindow&>(**window);
    bar_ = main.menu_bar();
    view_ = main.webview();
    ASSERT_NE(bar_, nullptr);
    EXPECT_EQ(gtk_widget_get_parent(bar_), gtk_widget_get_parent(GTK_WIDGET(view_))) << "inside the window's content";
    EXPECT_EQ(seen("app.new"), (ItemSeen{"New Item", false})) << "the blocked state until the page reports";
    EXPECT_EQ(seen("app.settings"), (ItemSeen{"Settings\u2026", false}));
    EXPECT_EQ(seen("app.quit"), (ItemSeen{"Quit " + app.context().product_name, true}));
    EXPECT_EQ(seen("app.quit-end-sessions"), (ItemSeen{"Quit and End All Sessions", true}));
    EXPECT_EQ(seen("app.routines").label, "(none)") << "kept, but in no menu";

    // The listener is awaited before the first choice. If it came later, a wrongly forwarded early
    // choice would go unseen and the final count would prove less.
    ASSERT_EQ(page(R"JS(
      window.__menu = [];
      await window.__VZ_SHELL__.listen("app-menu-action", (event) => window.__menu.push(event.payload));
      return true;)JS"),
              core::Json(true));
    // Both items exist but are blocked, so these two choices must leave no trace in the page.
    choose("app.new");
    choose("app.settings");

    EXPECT_EQ(set_state(R"({ supportedSchemaVersion: 1, ready: true, blocked: false, newItem: "chat",
                             sidebarOpen: true, canShowFiles: false, canCheckForUpdates: true })"),
              core::Json::parse(R"({"ok":null})"));
    EXPECT_EQ(seen("app.new"), (ItemSeen{"New Chat", true}));
    EXPECT_EQ(seen("app.sidebar"), (ItemSeen{"Hide Sidebar", true}));
    EXPECT_EQ(seen("app.files"), (ItemSeen{"Show Files", false}));
    EXPECT_EQ(seen("app.updates"), (ItemSeen{"Check for Updates\u2026", true}));
    // Files is off by its flag and New is on, so exactly the second of these choices should
    // arrive.
    choose("app.files");
    choose("app.new");

    // The array form with a null new item. Labels still follow the state while everything is off:
    // the closed sidebar gives "Show Sidebar" on a disabled item.
    EXPECT_EQ(set_state(R"([1, true, true, null, false, true, true])"), core::Json::parse(R"({"ok":null})"));
    EXPECT_EQ(seen("app.new"), (ItemSeen{"New Item", false})) << "ready and blocked: everything off";
    EXPECT_EQ(seen("app.zoom-in"), (ItemSeen{"Zoom In", false}));
    EXPECT_EQ(seen("app.sidebar"), (ItemSeen{"Show Sidebar", false}));
    choose("app.sidebar");

    // The version is refused by the command, and the array that is one element short by the
    // reader. The items must stay as the last accepted call left them.
    EXPECT_EQ(set_state(R"({ supportedSchemaVersion: 2, ready: true, blocked: false, sidebarOpen: true,
                             canShowFiles: true, canCheckForUpdates: true })")["error"]["code"],
              "unsupported_schema");
    EXPECT_EQ(set_state(R"([1, true, false, "chat", true, false])")["error"]["message"],
              "The request could not be read.");
    EXPECT_EQ(seen("app.zoom-in"), (ItemSeen{"Zoom In", false})) << "refused calls change nothing";

    // Events reach the page asynchronously, so the count is polled. Five choices were made in all,
    // and one was allowed.
    ASSERT_TRUE(app::testing::iterate_until([&] { return page("return window.__menu.length;") == core::Json(1); },
                                            std::chrono::seconds(10)));
    EXPECT_EQ(page("return window.__menu;"), core::Json::parse(R"([{"schemaVersion":1,"action":"newItem"}])"))
        << "only the choice the state allowed reached the page";
  });
}

}  // namespace
}  // namespace vz::app::menu_window
