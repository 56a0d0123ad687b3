// The workspace commands end to end: a page in a real web view calls them
// through the real bridge and the program's dispatcher, over a real main
// database, while the shell's real GTK dialogs (the folder picker and the
// removal confirmation) are answered as a user would, and a real shell in a
// real pseudo-terminal receives the dropped paths and the pasted image.

#include <deque>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include "app/app_modules.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "app/test_support/catalog_page.hpp"
#include "app/test_support/shell_harness.hpp"
#include "app/test_support/test_services.hpp"
#include "app/workspaces/workspace_test_support.hpp"
#include "libs/core/text/encoding.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "terminals/attachments/terminal_attachment_store.hpp"
#include "terminals/commands/terminals_module.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/workspaces/workspaces_module.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::app::workspaces {
namespace {

[[maybe_unused]] ::testing::Environment* const kHome =
    ::testing::AddGlobalTestEnvironment(new app::testing::WebViewHome);

// The chooser's list of places, which marks where the chooser is.
GtkPlacesSidebar* places_of(GtkWidget* widget) {
  if (GTK_IS_PLACES_SIDEBAR(widget)) return GTK_PLACES_SIDEBAR(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkPlacesSidebar* found = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer data) {
        auto* out = static_cast<GtkPlacesSidebar**>(data);
        if (*out == nullptr) *out = places_of(child);
      },
      &found);
  return found;
}

// Where a picker opened, as a user sees it: "Recent" when it shows the
// recent files (no folder to open there), else the folder it shows; nothing
// while it is still on its way to one.
std::optional<std::string> opened_on(GtkDialog* dialog) {
  if (GtkPlacesSidebar* places = places_of(GTK_WIDGET(dialog)); places != nullptr) {
    if (GFile* location = gtk_places_sidebar_get_location(places); location != nullptr) {
      const bool recent = g_file_has_uri_scheme(location, "recent");
      g_object_unref(location);
      if (recent) return "Recent";
    }
  }
  char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
  if (current == nullptr) return std::nullopt;
  std::string folder = current;
  g_free(current);
  return folder;
}

// Answers the shell's native dialogs like a user: a folder picker gets the
// next folder of `folders` (sent there first, accepted once it shows it, as
// a user would browse and then click), a message dialog is accepted. Where
// each picker opened is kept.
struct DialogUser {
  std::deque<std::filesystem::path> folders;
  std::vector<std::string> confirmed_titles;
  std::vector<std::string> picker_titles;
  std::vector<std::string> picker_starts;

  static gboolean tick(gpointer data) {
    auto* user = static_cast<DialogUser*>(data);
    // Answering a dialog may destroy other windows of the list (the
    // chooser's own popups): hold them while looking, answer one per tick.
    GList* toplevels = gtk_window_list_toplevels();
    g_list_foreach(
        toplevels, [](gpointer window, gpointer) { g_object_ref(window); }, nullptr);
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      auto* widget = GTK_WIDGET(item->data);
      if (!gtk_widget_get_visible(widget) || g_object_get_data(G_OBJECT(widget), "vz-answered") != nullptr) continue;
      if (GTK_IS_FILE_CHOOSER_DIALOG(widget)) {
        user->answer_picker(GTK_DIALOG(widget));
        break;
      }
      if (GTK_IS_MESSAGE_DIALOG(widget)) {
        user->confirmed_titles.emplace_back(gtk_window_get_title(GTK_WINDOW(widget)));
        g_object_set_data(G_OBJECT(widget), "vz-answered", GINT_TO_POINTER(1));
        gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
        break;
      }
    }
    g_list_free_full(toplevels, g_object_unref);
    return G_SOURCE_CONTINUE;
  }

  // The chooser changes folder in the background: it is accepted once it
  // shows the folder it was sent to.
  void answer_picker(GtkDialog* dialog) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    const auto* wanted = static_cast<const char*>(g_object_get_data(G_OBJECT(dialog), "vz-folder"));
    if (wanted == nullptr) {
      const std::optional<std::string> start = opened_on(dialog);
      if (!start) return;  // not there yet
      picker_starts.push_back(*start);
      picker_titles.emplace_back(gtk_window_get_title(GTK_WINDOW(dialog)));
      if (folders.empty()) return;
      g_object_set_data_full(G_OBJECT(dialog), "vz-folder", g_strdup(folders.front().c_str()), g_free);
      gtk_file_chooser_set_current_folder(chooser, folders.front().c_str());
      folders.pop_front();
      return;
    }
    char* current = gtk_file_chooser_get_current_folder(chooser);
    const bool arrived = current != nullptr && std::string_view(current) == wanted;
    g_free(current);
    if (!arrived) return;
    g_object_set_data(G_OBJECT(dialog), "vz-answered", GINT_TO_POINTER(1));
    gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
  }
};

class WorkspacePage : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = app::testing::catalog_page_shell(dispatcher_, loaded_);
    auto database = persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", state_.blocking_pool());
    ASSERT_TRUE(database.has_value());
    services_ = app::testing::publish_test_services(state_, std::move(*database), dir_.path());
    ASSERT_TRUE(services_);
  }
  void TearDown() override {
    shell_.reset();
    state_.stop_runtime();
  }

  core::Uuid start_terminal(const domain::TerminalOwner& owner) {
    return workspaces::testing::start_echoing_terminal(state_, *services_, owner);
  }

  vz::testing::TempDir dir_;
  AppState state_;
  std::shared_ptr<commands::Dispatcher> dispatcher_ = std::make_shared<commands::Dispatcher>(state_);
  std::shared_ptr<std::set<std::string>> loaded_ = std::make_shared<std::set<std::string>>();
  std::unique_ptr<shell::Shell> shell_;
  std::shared_ptr<AppModules> services_;
};

TEST_F(WorkspacePage, ThePageArrangesWorkspacesAndGivesFilesToATerminal) {
  VZ_REQUIRE_DISPLAY();
  ASSERT_TRUE(shell_);
  // The shell's own dialogs; the shell goes before the state's last use.
  state_.register_state(std::shared_ptr<platform::Dialogs>(std::shared_ptr<void>(), &shell_->handle().dialogs()));
  const std::filesystem::path home = services_->folders.home;
  for (const char* name : {"alpha", "beta"}) std::filesystem::create_directories(home / "projects" / name);
  const std::filesystem::path opened = dir_ / "opened";
  const std::filesystem::path opener =
      dir_.write("opener", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
  ::chmod(opener.c_str(), 0700);
  services_->workspaces->workspace_desk->folder_opener = opener.string();
  const std::filesystem::path dropped = dir_.write("drop me.txt", "x");

  const domain::TerminalOwner owner{domain::TerminalOwner::Workspace{core::Uuid::v4(), {}}};
  const core::Uuid session = start_terminal(owner);
  const std::string png = core::base64_encode(core::as_bytes("\x89PNG\r\n\x1a\n-pixels-"));

  DialogUser user{.folders = {home / "projects" / "alpha", home / "projects" / "beta"},
                  .confirmed_titles = {},
                  .picker_titles = {},
                  .picker_starts = {}};
  const guint answerer = g_timeout_add(50, &DialogUser::tick, &user);
  std::string script = R"JS(
    const shell = window.__VZ_SHELL__;
    const settle = (promise) => promise.then((ok) => ({ ok }), (error) => ({ error }));
    const v1 = { supportedSchemaVersion: 1 };
    const alpha = await settle(shell.invoke("add_workspace", { request: v1 }));
    const beta = await settle(shell.invoke("add_workspace", { request: v1 }));
    const a = alpha.ok.id, b = beta.ok.id;
    const about = (id) => ({ request: { workspaceId: id, supportedSchemaVersion: 1 } });
    const out = { alpha, beta };
    out.moved = await settle(shell.invoke("move_workspace", { request: { workspaceId: b, toIndex: 0, supportedSchemaVersion: 1 } }));
    out.renamed = await settle(shell.invoke("rename_workspace", { request: { workspaceId: a, name: "Alpha app", supportedSchemaVersion: 1 } }));
    out.pinned = await settle(shell.invoke("set_workspace_pinned", { request: { workspaceId: a, pinned: true, supportedSchemaVersion: 1 } }));
    out.path = await settle(shell.invoke("copy_workspace_path", about(b)));
    out.revealed = await settle(shell.invoke("reveal_workspace", about(b)));
    out.removed = await settle(shell.invoke("remove_workspace_from_list", about(b)));
    out.listed = await settle(shell.invoke("move_workspace", { request: { workspaceId: a, toIndex: 0, supportedSchemaVersion: 1 } }));
    const terminal = { sessionId: "@SESSION@", owner: @OWNER@ };
    out.dropped = await settle(shell.invoke("insert_terminal_drop_paths", { request: { ...terminal, paths: ["@DROPPED@"] } }));
    out.pasted = await settle(shell.invoke("stage_terminal_clipboard_image", { request: { ...terminal, format: "png", bytesBase64: "@PNG@" } }));
    let echoed = "";
    for (let i = 0; i < 30 && !echoed.includes("pasted-image-"); i++) {
      const read = await shell.invoke("read_terminal_output", { request: terminal });
      if (read.kind === "output") echoed += atob(read.bytesBase64);
    }
    out.echoed = echoed;
    return out;
  )JS";
  const auto put = [&](std::string_view marker, const std::string& value) {
    script.replace(script.find(marker), marker.size(), value);
  };
  put("@SESSION@", session.to_string());
  put("@OWNER@", domain::to_json(owner).dump());
  put("@DROPPED@", dropped.string());
  put("@PNG@", png);
  const core::Json results = app::testing::run_in_main_window(*shell_, *loaded_, script);
  g_source_remove(answerer);
  ASSERT_TRUE(results.is_object()) << results.dump();

  const auto names = [&](const char* member) {
    std::vector<std::string> out;
    for (const auto& summary : results[member]["ok"]) out.push_back(summary["displayName"].get<std::string>());
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(results["alpha"]["ok"]["displayName"], "alpha") << results.dump();
  EXPECT_EQ(results["beta"]["ok"]["displayName"], "beta");
  EXPECT_EQ(names("moved"), (Names{"beta", "alpha"}));
  EXPECT_EQ(names("renamed"), (Names{"beta", "Alpha app"}));
  EXPECT_EQ(names("pinned"), (Names{"Alpha app", "beta"}));
  EXPECT_EQ(results["path"]["ok"], (home / "projects" / "beta").string());
  EXPECT_TRUE(results["revealed"].contains("ok") && results["revealed"]["ok"].is_null()) << results["revealed"];
  EXPECT_EQ(vz::testing::read_file(opened), (home / "projects" / "beta").string());
  EXPECT_EQ(results["removed"]["ok"], true);
  EXPECT_EQ(names("listed"), (Names{"Alpha app"}));
  EXPECT_EQ(user.picker_titles, (std::vector<std::string>{"Add Workspace", "Add Workspace"}));
  // The first picker opens in the user folder, the next beside the workspace
  // just added: never on the recent files, where no folder can be opened.
  EXPECT_EQ(user.picker_starts, (std::vector<std::string>{home.string(), (home / "projects").string()}));
  EXPECT_EQ(user.confirmed_titles, (std::vector<std::string>{"Remove \"beta\" from the list?"}));

  EXPECT_TRUE(results["dropped"].contains("ok")) << results["dropped"];
  EXPECT_TRUE(results["pasted"].contains("ok")) << results["pasted"];
  const std::filesystem::path folder = services_->terminals->terminal_attachments->root() / session.to_string();
  std::vector<std::filesystem::path> staged(std::filesystem::directory_iterator(folder), {});
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(results["echoed"], "'" + dropped.string() + "' '" + staged[0].string() + "' ");
}

}  // namespace
}  // namespace vz::app::workspaces
