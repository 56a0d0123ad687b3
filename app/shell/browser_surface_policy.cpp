/*
 * Builds the hidden WebKit view of one surface and answers its signals on the main thread. `build`
 * finds or makes the overlay and its fixed layer, creates the view on an ephemeral context and
 * connects the navigation, load, title, drag and download handlers; `harden` is a separate step
 * that adds the settings and the refusals of dialogs. The handlers share one SurfaceHooks, which
 * the BuiltView owns and which must outlive every connection. Navigations, loads and titles end in
 * the surface's event handler, whose answer decides whether a navigation goes on.
 */
#include "app/shell/browser_surface_policy.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "app/shell/browser_surface.hpp"
#include "libs/core/log.hpp"
#include "platform/browser/browser_navigation.hpp"

namespace vz::app::shell::browser_surface_policy {

namespace event = platform::surface_event;

// The data pointer of every signal connection made here. GLib keeps only its raw address, so the
// object must stay in one place on the heap; moving the unique_ptr that owns it does not move it.
class SurfaceHooks {
 public:
  SurfaceHooks(core::Uuid surface, core::Uuid token, platform::BrowserEventHandler handler)
      : surface_id(surface), open_token(token), events(std::move(handler)) {}
  const core::Uuid surface_id;
  const core::Uuid open_token;
  platform::BrowserEventHandler events;
  // True while the drag over the view offers files: set afresh on each motion, cleared on drop and
  // on leave.
  bool file_drag = false;
};

namespace {

bool has_paths(GdkDragContext* context) {
  // The target list belongs to the drag context and is not freed here, while each atom name is a
  // fresh string that is.
  for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(item->data));
    // Compared before `g_free`, since the string_view only points into `name`.
    const bool paths = name != nullptr && std::string_view(name) == "text/uri-list";
    g_free(name);
    if (paths) return true;
  }
  return false;
}

// A page's own navigation: allowed only for a browser address the service
// accepts.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Returning TRUE tells WebKit that the decision was taken here. A new window is refused before
  // any address is looked at, so such a request never reaches the event handler.
  auto* hooks = static_cast<SurfaceHooks*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Nothing is saved: a response the view cannot show is not downloaded.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) webkit_policy_decision_ignore(decision);
    // A type the view can show returns FALSE, which leaves the decision to WebKit's default
    // handling; one it cannot show was ignored just above and returns TRUE.
    return !webkit_response_policy_decision_is_mime_type_supported(response);
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A request without an address is validated as empty text, because a string must not be built
  // from a null pointer.
  std::optional<boost::urls::url> url = platform::validate_browser_navigation(uri != nullptr ? uri : "");
  if (!url) {
    core::log_warn("browser.navigation_blocked");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The handler runs before the decision is made, and its boolean answer is the verdict. A surface
  // without a handler refuses every navigation.
  if (hooks->events && hooks->events(event::NavigationStarted{*url})) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  // Redirects and commits are skipped, so an ordinary load is reported twice: first with `loading`
  // true, then with it false.
  if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
  auto* hooks = static_cast<SurfaceHooks*>(data);
  const gchar* uri = webkit_web_view_get_uri(view);
  std::optional<boost::urls::url> url = platform::validate_browser_navigation(uri != nullptr ? uri : "");
  // An address that fails validation is not reported, and Design Mode is not queued for that page
  // either.
  if (!url) return;
  if (hooks->events) (void)hooks->events(event::Displayed{.url = *url, .loading = load == WEBKIT_LOAD_STARTED});
  // Queued after the event handler has heard of the finished load; the call only posts, so nothing
  // is evaluated inside this signal.
  if (load == WEBKIT_LOAD_FINISHED) browser_surface::post_design_mode_rearm(hooks->surface_id);
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* hooks = static_cast<SurfaceHooks*>(data);
  const gchar* title = webkit_web_view_get_title(view);
  // WebKit gives null for a page without a title; the handler then gets an empty one.
  if (hooks->events) (void)hooks->events(event::TitleChanged{title != nullptr ? title : ""});
  // The token names this particular open, so a late title from a replaced view does not report an
  // address for its successor.
  browser_surface::sync_address_unless_busy(hooks->surface_id, hooks->open_token);
}

// Files dragged from the desktop never reach the page; text drags do.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* hooks = static_cast<SurfaceHooks*>(data);
  hooks->file_drag = has_paths(context);
  // An action of 0 shows the source that no drop is possible here. Returning TRUE then keeps
  // WebKit's own drag handler from running; FALSE lets a text drag through to it.
  if (hooks->file_drag) gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return hooks->file_drag;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* hooks = static_cast<SurfaceHooks*>(data);
  hooks->file_drag = false;
  // The targets are read again rather than trusting the flag, which was just cleared.
  if (!has_paths(context)) return FALSE;
  // Ends the drag as failed and without asking the source to delete its data; GTK expects this
  // call from whoever claims the drop.
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  static_cast<SurfaceHooks*>(data)->file_drag = false;
}

// TRUE in this handler and the next ones marks the signal as handled, which keeps WebKit's
// default, such as a prompt or chooser of its own, from following.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
  webkit_authentication_request_cancel(request);
  return TRUE;
}

gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer) {
  webkit_file_chooser_request_cancel(request);
  return TRUE;
}

// Handled without a dialog: the page gets the answer of one left unanswered.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

// Connected to the web context, not the view, because WebKit announces downloads there. The
// context serves this one view, so no other surface's downloads are touched.
void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// The overlay over the main web view, made on first use.
GtkOverlay* overlay_of(WebKitWebView* main_view) {
  GtkWidget* main_widget = GTK_WIDGET(main_view);
  GtkWidget* parent = gtk_widget_get_parent(main_widget);
  if (parent == nullptr) return nullptr;
  const gchar* parent_name = gtk_widget_get_name(parent);
  // From the second open on, the main view's parent is the overlay made earlier. Without this
  // check each open would wrap the view in one more overlay.
  if (parent_name != nullptr && std::string_view(parent_name) == kOverlayName) {
    return GTK_IS_OVERLAY(parent) ? GTK_OVERLAY(parent) : nullptr;
  }
  GtkWidget* overlay = gtk_overlay_new();
  gtk_widget_set_name(overlay, std::string(kOverlayName).c_str());
  gtk_widget_set_hexpand(overlay, TRUE);
  gtk_widget_set_vexpand(overlay, TRUE);
  // Removing a widget from its container drops the container's reference, which may be the last
  // one. This extra reference keeps the main web view alive until the overlay holds it.
  g_object_ref(main_widget);
  gtk_container_remove(GTK_CONTAINER(parent), main_widget);
  gtk_container_add(GTK_CONTAINER(overlay), main_widget);
  g_object_unref(main_widget);
  if (GTK_IS_BOX(parent)) {
    gtk_box_pack_start(GTK_BOX(parent), overlay, TRUE, TRUE, 0);
  } else {
    gtk_container_add(GTK_CONTAINER(parent), overlay);
  }
  gtk_widget_show(overlay);
  return GTK_OVERLAY(overlay);
}

// The overlay's fixed layer, made on first use; it passes input on to the
// main web view wherever no surface lies.
GtkFixed* fixed_layer_of(GtkOverlay* overlay) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
  GtkFixed* found = nullptr;
  for (GList* item = children; item != nullptr && found == nullptr; item = item->next) {
    if (GTK_IS_FIXED(item->data)) found = GTK_FIXED(item->data);
  }
  // Frees only the list; the widgets in it still belong to the overlay.
  g_list_free(children);
  if (found != nullptr) return found;
  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_hexpand(fixed, TRUE);
  gtk_widget_set_vexpand(fixed, TRUE);
  gtk_overlay_add_overlay(overlay, fixed);
  // Without pass-through this layer, which covers the whole window area of the main view, would
  // swallow its clicks.
  gtk_overlay_set_overlay_pass_through(overlay, fixed, TRUE);
  gtk_widget_show(fixed);
  return GTK_FIXED(fixed);
}

WebKitWebContext* profile_context(const std::filesystem::path& folder) {
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", folder.c_str(),
                                                                      "base-cache-directory", folder.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager. The context itself goes to the caller, and
  // `~BuiltView` releases it.
  g_object_unref(manager);
  return context;
}

// Each connection passes `hooks`, even where the handler ignores it: the destructor finds the
// handlers to disconnect by that pointer, so one connected with other data would stay behind.
void connect_builder_handlers(WebKitWebView* view, WebKitWebContext* context, SurfaceHooks* hooks) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), hooks);
  g_signal_connect(view, "create", G_CALLBACK(on_create), hooks);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), hooks);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), hooks);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), hooks);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), hooks);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), hooks);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download), hooks);
}

}  // namespace

int pixels(double value) {
  // Must come first: NaN fails both range checks below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  // Clamped before the cast, since converting a double outside the int range is undefined. For
  // example 2.5 gives 3, -2.5 gives -3 and 3e9 gives 2147483647.
  if (rounded <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (rounded >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(rounded);
}

BuiltView::BuiltView(WebKitWebView* view, WebKitWebContext* profile, WebKitWebContext* ephemeral,
                     std::unique_ptr<SurfaceHooks> hooks)
    : view_(view), profile_context_(profile), ephemeral_context_(ephemeral), hooks_(std::move(hooks)) {}

// The order matters. Disconnecting first keeps signals raised during destruction from reaching the
// hooks; destroying the widget takes it out of the fixed layer; the reference held here keeps
// `view_` valid until the unref that follows.
BuiltView::~BuiltView() {
  g_signal_handlers_disconnect_by_data(view_, hooks_.get());
  g_signal_handlers_disconnect_by_data(ephemeral_context_, hooks_.get());
  gtk_widget_destroy(GTK_WIDGET(view_));
  g_object_unref(view_);
  g_object_unref(ephemeral_context_);
  g_object_unref(profile_context_);
}

platform::BrowserEventHandler BuiltView::events() const { return hooks_->events; }

// Call it once, before the first load. On false nothing has been changed or connected, and the
// view should not be used.
bool BuiltView::harden() {
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  if (settings == nullptr) return false;
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  SurfaceHooks* hooks = hooks_.get();
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), hooks);
  g_signal_connect(view_, "authenticate", G_CALLBACK(on_authenticate), hooks);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(on_file_chooser), hooks);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), hooks);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), hooks);
  return true;
}

std::unique_ptr<BuiltView> build(platform::MainWindow& window, BuildRequest request) {
  WebKitWebView* main_view = window.native_web_view();
  // Every early return comes before the contexts and the view are created, so there is nothing to
  // release on these paths.
  if (main_view == nullptr) return nullptr;
  GtkOverlay* overlay = overlay_of(main_view);
  if (overlay == nullptr) return nullptr;
  GtkFixed* fixed = fixed_layer_of(overlay);
  WebKitWebContext* profile = profile_context(request.profile_folder);
  // Incognito: a fresh context of its own, whose data lives in memory only.
  WebKitWebContext* ephemeral = webkit_web_context_new_ephemeral();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ephemeral, nullptr));
  // A new widget carries a floating reference. Sinking it makes it ours; otherwise the fixed layer
  // would take it over and the unref in `~BuiltView` would be one too many.
  g_object_ref_sink(view);
  auto hooks = std::make_unique<SurfaceHooks>(request.surface_id, request.open_token, std::move(request.handler));
  connect_builder_handlers(view, ephemeral, hooks.get());
  // The view is never shown here, so it stays hidden until the caller shows it; no load is started
  // either.
  gtk_fixed_put(fixed, GTK_WIDGET(view), pixels(request.bounds.x), pixels(request.bounds.y));
  gtk_widget_set_size_request(GTK_WIDGET(view), pixels(request.bounds.width), pixels(request.bounds.height));
  return std::make_unique<BuiltView>(view, profile, ephemeral, std::move(hooks));
}

}  // namespace vz::app::shell::browser_surface_policy
