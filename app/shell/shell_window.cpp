/*
 * Builds one GTK window around a WebKit web view and links both to a WindowHost. Signals from the
 * toolkit arrive in static callbacks that recover the ShellWindow from their data pointer and hand
 * events, page calls, geometry and outgoing links to the host. In the other direction, most window
 * operations are queued through `request`, which drops them once the window is gone. Page calls
 * are answered through ScriptReply, which also answers when nobody else did. The toolkit pointers
 * are set in `build` and cleared together in `on_destroy`, so a null pointer there means the
 * window has ended.
 */
#include "app/shell/shell_window.hpp"

#include <algorithm>

#include "app/shell/command_bridge.hpp"
#include "app/shell/main_thread.hpp"
#include "app/shell/webview_microphone_policy.hpp"
#include "libs/core/log.hpp"
#include "platform/browser/browser_navigation.hpp"

namespace vz::app::shell {
namespace {

// What the page receives when the last holder of a ScriptReply lets go of it without sending. It
// has the error shape with a code and a message, so the page's call still ends.
constexpr std::string_view kDroppedReply =
    R"({"error":{"code":"internal_error","message":"Velmora could not complete that operation."}})";

// GDK takes channels from 0 to 1 where the configuration counts to 255: 255 becomes 1.0 and 51
// becomes 0.2.
GdkRGBA to_gdk(const web::Rgba& colour) {
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
}

// Fills the window through a style provider of its own. The provider is added to this one widget's
// style context, so despite the `*` selector it does not restyle the widgets inside. Alpha is
// written as a fraction: 128 becomes 0.502.
void paint_background(GtkWidget* window, const web::Rgba& colour) {
  GtkCssProvider* provider = gtk_css_provider_new();
  char css[96];
  std::snprintf(css, sizeof css, "* { background-color: rgba(%d, %d, %d, %.3f); }", colour.red, colour.green,
                colour.blue, colour.alpha / 255.0);
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference to the provider, so ours can go.
  g_object_unref(provider);
}

// Gives a window that is about to be shown its background on the display
// side, so the display fills it at once when it maps and whenever it is
// uncovered, while the rest of the start keeps this thread; the toolkit
// draws it as usual once the event loop turns. Without this the window
// would show only then, and a paint of our own would miss whatever another
// window covered at that moment.
void give_display_background(GtkWidget* window, const GdkRGBA& background) {
  // Realizing creates the native window without mapping it; before that there is nothing to set a
  // background on.
  gtk_widget_realize(window);
  GdkWindow* native = gtk_widget_get_window(window);
  if (native == nullptr) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(native, &background);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// The menu bar stands on the window's own background, which the theme's
// text colour may not be readable on: it gets that background and a text
// colour that stands out from it (light on a dark window, dark on a light
// one). Its menus keep the theme's colours.
void paint_menu_bar(GtkWidget* bar, const web::Rgba& colour) {
  // Weighted brightness in integers: the weights add up to 1000, so the sum runs from 0 to 255000
  // and the limit lies near the middle. A background of 30, 30, 30 gives 30000, counts as dark and
  // gets text of 230; 255, 255, 0 gives 225930 and gets text of 30.
  const bool dark = 299 * colour.red + 587 * colour.green + 114 * colour.blue < 128'000;
  const int text = dark ? 230 : 30;
  // The selectors below match by this name, which keeps the rules off other widgets although they
  // are installed for the whole screen.
  gtk_widget_set_name(bar, "vz-menu-bar");
  char css[256];
  std::snprintf(css, sizeof css,
                "#vz-menu-bar { background-color: rgb(%d, %d, %d); } "
                "#vz-menu-bar > menuitem > label { color: rgb(%d, %d, %d); }",
                colour.red, colour.green, colour.blue, text, text, text);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  // Added for the screen because a provider on the bar's own style context would not reach the
  // menu items and labels inside it.
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(bar), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// Takes exactly 32 by 32 pixels of four bytes each, 4096 bytes in all; for any other length the
// window is left without this icon. The bytes are wrapped, not copied, so the caller's pixels must
// stay in place for as long as the icon is in use.
void set_icon(GtkWindow* window, std::span<const std::uint8_t> rgba) {
  if (rgba.size() != 32 * 32 * 4) return;
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  gtk_window_set_icon(window, icon);
  g_object_unref(icon);
  g_bytes_unref(bytes);
}

// The minimum is set in every case, the maximum when at least one side has one. GTK takes both
// maximum sides together, so the side without a limit gets the largest short: a maximum width of
// 800 alone becomes 800 by 32767.
void apply_size_limits(GtkWindow* window, const web::WindowConfig& config) {
  GdkGeometry hints{};
  int mask = GDK_HINT_MIN_SIZE;
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  if (config.max_width || config.max_height) {
    mask |= GDK_HINT_MAX_SIZE;
    hints.max_width = config.max_width.value_or(G_MAXSHORT);
    hints.max_height = config.max_height.value_or(G_MAXSHORT);
  }
  gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

// The local paths of a URI list; other addresses are left out.
std::vector<std::filesystem::path> file_paths(GtkSelectionData* data) {
  std::vector<std::filesystem::path> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return paths;
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    // Gives null for an address that is not a local file, which drops that entry and goes on with
    // the next. Escapes are decoded on the way, so %20 turns into a space in the path.
    if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
      paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  return paths;
}

namespace media = platform::webview_microphone;

// Decides the main web view's user-media requests at once, without asking
// the user; every other kind of request is left to the web view.
gboolean on_media_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer trusted) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
  gboolean audio = FALSE;
  gboolean video = FALSE;
  g_object_get(request, "is-for-audio-device", &audio, "is-for-video-device", &video, nullptr);
  media::MediaRequest asked{.audio = audio != FALSE,
                            .video = video != FALSE,
                            .screen = webkit_user_media_permission_is_for_display_device(
                                          WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)) != FALSE,
                            .page_uri = std::nullopt};
  // The view has no address before its first load. The field then stays empty, so the decision can
  // tell a missing page from a page with some address.
  if (const gchar* uri = webkit_web_view_get_uri(view)) asked.page_uri = std::string(uri);
  const media::MediaDecision decision = media::decide(*static_cast<const media::WebKitOrigin*>(trusted), asked);
  if (decision.allow) {
    webkit_permission_request_allow(request);
    // TRUE tells WebKit the request has been dealt with, so its default handler does not answer it
    // a second time.
    return TRUE;
  }
  core::log_warn("webkit.media_capture_denied", {{"audio", asked.audio},
                                                 {"video", asked.video},
                                                 {"screen", asked.screen},
                                                 {"trusted_page", decision.trusted_page}});
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace

namespace webview_microphone {

// Connects the permission handler before it turns media streams on, so no request can come up
// without it. The trusted origin moves to the heap and belongs to the signal connection, whose
// destroy notifier deletes it when the handler goes away. Without settings it returns false and
// changes nothing.
bool install(NativeWebView& view, platform::webview_microphone::WebKitOrigin trusted) {
  WebKitSettings* settings = webkit_web_view_get_settings(&view);
  if (settings == nullptr) return false;
  g_signal_connect_data(&view, "permission-request", G_CALLBACK(on_media_permission),
                        new media::WebKitOrigin(std::move(trusted)),
                        [](gpointer origin, GClosure*) { delete static_cast<media::WebKitOrigin*>(origin); },
                        GConnectFlags{});
  webkit_settings_set_enable_media_stream(settings, TRUE);
  return true;
}

}  // namespace webview_microphone

// Copies a page's string out of the script engine if it fits in `max_bytes` of UTF-8, and gives
// nothing for another type or a longer text. The length is checked twice: first cheaply on the
// script value, so that a huge string is refused before it is converted, then exactly on the
// converted bytes.
std::optional<std::string> read_call_text(JSCValue* value, std::size_t max_bytes) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  JSCValue* length = jsc_value_object_get_property(value, "length");
  // Script strings count UTF-16 units, and each unit takes at least one byte in UTF-8, so more
  // units than `max_bytes` can't fit. The reverse does not hold: with a limit of 10, six letters é
  // pass here as 6 units and are refused below as 12 bytes.
  const double units = length != nullptr && jsc_value_is_number(length) ? jsc_value_to_double(length) : -1.0;
  if (length != nullptr) g_object_unref(length);
  // Written as a negated comparison so that a length that is not a number fails as well, along
  // with the -1 that stands for a missing one.
  if (!(units >= 0.0) || units > static_cast<double>(max_bytes)) return std::nullopt;
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (bytes == nullptr) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::optional<std::string> text;
  // The data pointer may be null for an empty string, which is still a valid text. Passing the
  // size keeps zero characters inside the text.
  if (size <= max_bytes) text.emplace(data != nullptr ? data : "", size);
  g_bytes_unref(bytes);
  return text;
}

// WebKit lends both objects for the length of the signal, while an answer may come much later, so
// each gets a reference of its own here. The destructor gives them back.
ScriptReply::ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

// The last holder may let go on any thread, but the WebKit objects must be used and released on
// the main one. The members are therefore copied into locals first: by the time the queued work
// runs, this object may no longer exist.
ScriptReply::~ScriptReply() {
  WebKitScriptMessageReply* reply = reply_;
  JSCContext* context = context_;
  const bool sent = sent_;
  run_on_main_loop([reply, context, sent] {
    if (!sent) {
      JSCValue* value = jsc_value_new_string(context, std::string(kDroppedReply).c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

// The first answer counts and later ones are ignored, since WebKit accepts one reply per message.
// It uses the script context directly, so it must run on the main thread.
void ScriptReply::send(const std::string& text) {
  if (sent_) return;
  sent_ = true;
  JSCValue* value = jsc_value_new_string(context_, text.c_str());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
}

// A message without bytes goes out as a plain string. One with bytes becomes an array of two
// strings, the text and then the base64 data, so the page can tell the two forms apart by type.
void ScriptReply::send(BridgeMessage message) {
  if (!message.bytes_base64) {
    send(message.text);
    return;
  }
  if (sent_) return;
  sent_ = true;
  JSCValue* text = jsc_value_new_string(context_, message.text.c_str());
  JSCValue* bytes = jsc_value_new_string(context_, message.bytes_base64->c_str());
  // The arguments are pairs of type and value, ended by G_TYPE_NONE. The array keeps its own hold
  // on both strings, so all three local references are released below.
  JSCValue* value = jsc_value_new_array(context_, JSC_TYPE_VALUE, text, JSC_TYPE_VALUE, bytes, G_TYPE_NONE);
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
  g_object_unref(bytes);
  g_object_unref(text);
}

// Stores the host and a copy of the configuration and touches no toolkit object; `build` does
// that. The host is held by plain pointer and must outlive the window's signals.
ShellWindow::ShellWindow(WindowHost& host, web::WindowConfig config) : host_(&host), config_(std::move(config)) {}

ShellWindow::~ShellWindow() = default;

// Building is a second step because `request` and `on_destroy` need a shared pointer to this
// object, and none exists while the constructor runs.
std::shared_ptr<ShellWindow> ShellWindow::create(WindowHost& host, GtkApplication* application,
                                                 WebKitWebContext* web_context, const web::WindowConfig& config,
                                                 const ShellWindowOptions& options) {
  std::shared_ptr<ShellWindow> window(new ShellWindow(host, config));
  window->build(application, web_context, options);
  return window;
}

// Sets up the parts in order of dependence: the message handler and the bridge script first, then
// the web view that uses them, then the window around it. The page is loaded after the signals are
// connected, so its first navigation is already checked and its start reported.
void ShellWindow::build(GtkApplication* application, WebKitWebContext* web_context, const ShellWindowOptions& options) {
  content_ = webkit_user_content_manager_new();
  const std::string handler(kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), nullptr);
  const std::string allowed = options.origin + "/*";
  const gchar* const allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(options.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);

  origin_ = options.origin;
  // The context, the content manager and the automation flag can be set only while the view is
  // being constructed, which is why it is made with g_object_new and not configured afterwards.
  webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                          content_, "is-controlled-by-automation", options.automation, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(webview_);
  webkit_settings_set_enable_javascript(settings, config_.javascript);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  const GdkRGBA background = to_gdk(config_.background);
  // The view paints this colour itself until the page draws, so opening does not flash white.
  webkit_web_view_set_background_color(webview_, &background);

  window_ = gtk_application_window_new(application);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config_.title.c_str());
  gtk_window_set_decorated(window, config_.decorations);
  gtk_window_set_resizable(window, config_.resizable);
  gtk_window_set_deletable(window, config_.closable);
  gtk_window_set_skip_taskbar_hint(window, config_.skip_taskbar);
  gtk_window_set_keep_above(window, config_.always_on_top);
  gtk_window_set_keep_below(window, config_.always_on_bottom);
  gtk_window_set_accept_focus(window, config_.focusable);
  gtk_window_set_focus_on_map(window, config_.focused);
  if (config_.visible_on_all_workspaces) gtk_window_stick(window);
  apply_size_limits(window, config_);
  set_icon(window, options.icon_rgba);
  paint_background(window_, config_.background);
  content_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // Packed from the end of the box, leaving the start free for a menu bar that `set_menu_bar` may
  // add later.
  gtk_box_pack_end(GTK_BOX(content_box_), GTK_WIDGET(webview_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), content_box_);
  gtk_widget_show(content_box_);
  place(options);
  connect_signals();

  webkit_web_view_load_uri(webview_, options.page_url.c_str());
  gtk_widget_show(GTK_WIDGET(webview_));
  // The page loads even when the window starts hidden; `show` can then bring it up later. For a
  // visible window the background must be given before it is shown, as it has to be in place when
  // the display maps it.
  if (config_.visible) {
    give_display_background(window_, background);
    gtk_widget_show(window_);
    if (config_.focused) gtk_window_present(window);
  }
}

// Chooses between the remembered geometry and the configured one. A remembered geometry wins as a
// whole: the configured position, centring, maximized state and full screen are then not looked
// at.
void ShellWindow::place(const ShellWindowOptions& options) {
  GtkWindow* window = GTK_WINDOW(window_);
  if (options.restored) {
    gtk_window_set_default_size(window, options.restored->width, options.restored->height);
    gtk_window_move(window, options.restored->x, options.restored->y);
    // The normal size is set even for a maximized window, so there is a size to go back to when
    // the user unmaximizes it.
    if (options.restored->maximized) gtk_window_maximize(window);
    return;
  }
  gtk_window_set_default_size(window, config_.width, config_.height);
  if (config_.position) {
    gtk_window_move(window, config_.position->first, config_.position->second);
  } else {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (config_.maximized) gtk_window_maximize(window);
  if (config_.fullscreen) gtk_window_fullscreen(window);
}

// Every handler gets `this` as a plain pointer, which keeps nothing alive. `on_destroy`
// disconnects by that same pointer, so a signal added here on one of these three objects is
// cleaned up with the rest, provided it passes `this` as its data.
void ShellWindow::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(&ShellWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&ShellWindow::on_destroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&ShellWindow::on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&ShellWindow::on_focus), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&ShellWindow::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&ShellWindow::on_state), this);
  g_signal_connect(webview_, "load-changed", G_CALLBACK(&ShellWindow::on_load_changed), this);
  g_signal_connect(webview_, "script-dialog", G_CALLBACK(&ShellWindow::on_script_dialog), this);
  g_signal_connect(webview_, "close", G_CALLBACK(&ShellWindow::on_webview_close), this);
  g_signal_connect(webview_, "decide-policy", G_CALLBACK(&ShellWindow::on_decide_policy), this);
  g_signal_connect(webview_, "drag-data-received", G_CALLBACK(&ShellWindow::on_drag_data), this);
  g_signal_connect(webview_, "drag-drop", G_CALLBACK(&ShellWindow::on_drag_drop), this);
  // The part after the colons restricts the signal to messages sent to our handler name, which
  // must be the name registered in `build`.
  const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandlerName);
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(&ShellWindow::on_call), this);
}

// Lets the host object before the window closes. TRUE stops the close; FALSE lets GTK go on and
// destroy the window, which leads to `on_destroy`. The host may change the event but must leave it
// a CloseRequestedEvent, as the std::get below throws on another kind.
gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  WindowEvent event = CloseRequestedEvent{};
  self->host_->window_event(*self, event);
  return std::get<CloseRequestedEvent>(event).prevented ? TRUE : FALSE;
}

void ShellWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  // The host drops its reference below; keep the window alive until we return.
  std::shared_ptr<ShellWindow> keep = self->shared_from_this();
  // Set before the host is told, so that a `request` made from its handlers is refused.
  self->gone_ = true;
  // Disconnected while the pointers are still valid; after this no callback can meet the cleared
  // members.
  g_signal_handlers_disconnect_by_data(self->content_, self);
  g_signal_handlers_disconnect_by_data(self->webview_, self);
  g_signal_handlers_disconnect_by_data(self->window_, self);
  // This is the reference taken when `build` created the manager. The widgets have no such release
  // here because their containers, and GTK for the window, own them.
  g_object_unref(self->content_);
  self->content_ = nullptr;
  self->webview_ = nullptr;
  self->window_ = nullptr;
  self->content_box_ = nullptr;
  self->menu_bar_ = nullptr;
  // The event goes out before `window_destroyed`, so its handlers run while the host still has the
  // window.
  WindowEvent event = DestroyedEvent{};
  self->host_->window_event(*self, event);
  self->host_->window_destroyed(*self);
}

gboolean ShellWindow::on_focus(GtkWidget* widget, GdkEventFocus* focus, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  // The user is here: whatever asked for them has them.
  if (focus->in != 0) gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  WindowEvent event = FocusChangedEvent{.focused = focus->in != 0};
  self->host_->window_event(*self, event);
  return FALSE;
}

gboolean ShellWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  static_cast<ShellWindow*>(data)->report_geometry();
  return FALSE;
}

// The maximized state is taken from the event and remembered, as `report_geometry` sends the
// remembered value. It must therefore be updated before the report.
gboolean ShellWindow::on_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  self->maximized_ = (state->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  self->report_geometry();
  return FALSE;
}

// Reads position and size with the calls that match the move and default size used in `place`, so
// a reported geometry can be handed back as the restored one.
void ShellWindow::report_geometry() {
  GtkWindow* window = GTK_WINDOW(window_);
  WindowGeometry geometry;
  gtk_window_get_position(window, &geometry.x, &geometry.y);
  gtk_window_get_size(window, &geometry.width, &geometry.height);
  geometry.maximized = maximized_;
  host_->window_geometry(*this, geometry);
}

void ShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  // WebKit also reports redirects and commits in between; the host hears just the start and the
  // finish.
  if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  self->host_->window_page_load(*self, uri != nullptr ? uri : "",
                                load == WEBKIT_LOAD_STARTED ? PageLoadPhase::Started : PageLoadPhase::Finished);
}

// Turns a page message into a call for the host. The reply object is shared, so the host can keep
// it and answer after this function has returned; if every holder drops it unanswered, its
// destructor sends the failure text. TRUE tells WebKit that the reply is taken care of.
gboolean ShellWindow::on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  auto answer = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
  // A call that is no string or too long goes on empty: the header check
  // refuses it as unreadable.
  std::string text = read_call_text(value, self->host_->max_call_bytes()).value_or(std::string());
  self->host_->window_call(*self, std::move(text), std::move(answer));
  return TRUE;
}

// Shows a page's alert and confirm through the host's dialogs. Prompts and leave-page questions,
// or a host without dialogs, fall back to WebKit by returning FALSE.
gboolean ShellWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  Dialogs* dialogs = self->host_->script_dialogs();
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (dialogs == nullptr || (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM)) return FALSE;
  // The extra reference keeps the dialog open after this function returns, and the page's script
  // waits until it is closed. Each callback closes it and gives the reference back, so it must run
  // exactly once.
  webkit_script_dialog_ref(dialog);
  const std::string text = webkit_script_dialog_get_message(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT) {
    dialogs->message(MessageKind::Info, self->config_.title, text, [dialog] {
      webkit_script_dialog_close(dialog);
      webkit_script_dialog_unref(dialog);
    });
  } else {
    dialogs->confirm(self->config_.title, text, [dialog](bool confirmed) {
      // The answer has to be set before the close, which is what lets the script go on with it.
      webkit_script_dialog_confirm_set_confirmed(dialog, confirmed);
      webkit_script_dialog_close(dialog);
      webkit_script_dialog_unref(dialog);
    });
  }
  return TRUE;
}

// The page (or a WebDriver session ending) asked to close: the same path as
// the close button, so the close request is heard.
void ShellWindow::on_webview_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  if (self->window_ != nullptr) gtk_window_close(GTK_WINDOW(self->window_));
}

// Only the application origin loads here. A web link the user follows
// leaves for the system browser; every other address is refused, so no
// outside page ever runs in this web view. The two local documents a page
// may put in its own frames (about:blank and srcdoc) load nothing from
// outside and are let through.
gboolean ShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own handling
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri != nullptr ? uri : "";
  // The exception covers navigation in place. A request for a new window goes on to the refusal
  // below even for the application's own origin, since this view opens no second one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_app_origin_url(url, self->origin_) || url == "about:blank" || url == "about:srcdoc")) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  const bool followed_link =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // Both conditions are needed: a navigation started by a script is no followed link and is
  // refused, even if its address would be acceptable to the system browser.
  if (followed_link && platform::validate_browser_navigation(url)) {
    self->host_->window_external_link(*self, url);
  } else {
    core::log_warn("window.navigation_refused",
                   {{"window", self->config_.label},
                    {"kind", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new_window" : "navigation"}});
  }
  return TRUE;
}

// WebKit asks for a drag's data while it hovers and again at the drop;
// only the drop itself is reported, with the files the drag carried.
void ShellWindow::on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                               gpointer self_data) {
  auto* self = static_cast<ShellWindow*>(self_data);
  // A negative length means the data could not be fetched, unlike zero, which is an empty result.
  if (gtk_selection_data_get_length(data) < 0) return;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;  // another form of the same drag (text, HTML)
  g_strfreev(uris);
  // Remembers which drag the paths belong to. If the data came while hovering, `on_drag_drop`
  // finds the same context and reports them; if the drop came first, it left `drop_pending_` set
  // and the report is made here.
  self->drag_context_ = context;
  self->drag_paths_ = file_paths(data);
  if (self->drop_pending_) {
    // Cleared before the report so that one drop is not reported again when more data arrives.
    self->drop_pending_ = false;
    self->report_drop(std::move(self->drag_paths_));
  }
}

gboolean ShellWindow::on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  if (self->drag_context_ == context) {
    self->report_drop(std::move(self->drag_paths_));
  } else {
    // Paths left from an earlier drag must not be reported for this one.
    self->drag_paths_.clear();
    self->drop_pending_ = true;  // reported when WebKit's request for the data is answered
  }
  return FALSE;  // WebKit goes on handling the drop for the page
}

void ShellWindow::report_drop(std::vector<std::filesystem::path> paths) {
  // Forgets the drag, so the next drop has to bring data of its own before it can be reported.
  drag_context_ = nullptr;
  WindowEvent event = FileDropEvent{.paths = std::move(paths)};
  host_->window_event(*this, event);
}

// Common path of the window operations: it queues the action for the main loop and returns at
// once. True means the action was accepted, not that it ran. The weak pointer lets the window end
// while work is waiting, and the second check skips the action if it did, so an action can rely on
// a non-null window.
bool ShellWindow::request(std::function<void(ShellWindow&, GtkWindow*)> action) {
  if (gone_) return false;
  std::weak_ptr<ShellWindow> weak = weak_from_this();
  run_on_main_loop([weak, action = std::move(action)] {
    auto self = weak.lock();
    if (self && self->window_ != nullptr) action(*self, GTK_WINDOW(self->window_));
  });
  return true;
}

bool ShellWindow::unminimize() {
  return request([](ShellWindow&, GtkWindow* window) { gtk_window_deiconify(window); });
}

bool ShellWindow::show() {
  return request([](ShellWindow&, GtkWindow* window) { gtk_widget_show(GTK_WIDGET(window)); });
}

bool ShellWindow::set_focus() {
  return request([](ShellWindow&, GtkWindow* window) { gtk_window_present(window); });
}

bool ShellWindow::hide() {
  return request([](ShellWindow&, GtkWindow* window) { gtk_widget_hide(GTK_WIDGET(window)); });
}

// Goes through `on_delete`, so the host can still prevent it; `destroy` below skips that question.
bool ShellWindow::close() {
  return request([](ShellWindow&, GtkWindow* window) { gtk_window_close(window); });
}

bool ShellWindow::destroy() {
  return request([](ShellWindow& self, GtkWindow*) { self.destroy_now(); });
}

bool ShellWindow::minimize() {
  return request([](ShellWindow&, GtkWindow* window) { gtk_window_iconify(window); });
}

// The state is read when the action runs, not when it is queued, so changes made in the meantime
// are taken into account.
bool ShellWindow::toggle_maximize() {
  return request([](ShellWindow&, GtkWindow* window) {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
  });
}

// Lets the window manager move the window with the pointer, for pages that draw their own title
// bar. The drag is started for button 1 from the pointer's position on the screen. No event is at
// hand to supply a time, hence the current-time constant. Without a pointer device nothing
// happens, though the call has already returned true.
bool ShellWindow::start_dragging() {
  return request([](ShellWindow&, GtkWindow* window) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0;
    gint y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  });
}

bool ShellWindow::request_attention(bool wanted) {
  return request([wanted](ShellWindow&, GtkWindow* window) {
    // A window the user is already working in gets no hint; the same call with false clears one.
    // `on_focus` clears it too when the user arrives.
    gtk_window_set_urgency_hint(window, wanted && gtk_window_is_active(window) == FALSE ? TRUE : FALSE);
  });
}

// Acts at once instead of queuing, so it must be called on the main thread, and its result says
// whether there was a window to ring for.
bool ShellWindow::ring_bell() {
  if (window_ == nullptr) return false;
  gtk_widget_error_bell(window_);
  return true;
}

// Gives no value once the window is gone, which callers must keep apart from false.
std::optional<bool> ShellWindow::is_maximized() const {
  if (window_ == nullptr) return std::nullopt;
  return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE;
}

std::optional<ScreenRect> ShellWindow::outer_frame() const {
  // The native window exists only once the widget is realized, so a window that has not been shown
  // may have no frame to report yet.
  GdkWindow* surface = window_ != nullptr ? gtk_widget_get_window(window_) : nullptr;
  if (surface == nullptr) return std::nullopt;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(surface, &frame);
  return ScreenRect{.x = frame.x,
                    .y = frame.y,
                    .width = static_cast<std::uint32_t>(std::max(frame.width, 0)),
                    .height = static_cast<std::uint32_t>(std::max(frame.height, 0))};
}

std::optional<std::vector<ScreenRect>> ShellWindow::monitors() const {
  // Monitors can still be listed after the window is gone, through the default display. An empty
  // list means a display without monitors, no value means no display.
  GdkDisplay* display = window_ != nullptr ? gtk_widget_get_display(window_) : gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  std::vector<ScreenRect> areas;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    areas.push_back({.x = area.x,
                     .y = area.y,
                     .width = static_cast<std::uint32_t>(std::max(area.width, 0)),
                     .height = static_cast<std::uint32_t>(std::max(area.height, 0))});
  }
  return areas;
}

// Centres the window on the monitor it is on, or on the primary one if it has no native window
// yet, with the first monitor as a last resort. It uses the work area, which leaves out panels,
// unlike `monitors`, which reports whole screens.
bool ShellWindow::center() {
  return request([](ShellWindow&, GtkWindow* window) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(display, surface)
                                             : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    // For a work area of 1920 by 1050 starting at 0, 30, a window of 800 by 600 goes to 560, 255.
    // A window wider than the area gets a negative offset and sticks out evenly on both sides.
    gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  });
}

// On the main thread the body runs before this returns, and true means it ran. From another thread
// it is queued, and true means only that it was accepted; what the body captures must then live
// until it runs.
bool ShellWindow::with_webview(std::function<void(NativeWebView&)> body) {
  if (gone_) return false;
  if (on_main_thread()) {
    if (webview_ == nullptr) return false;
    body(*webview_);
    return true;
  }
  // `request` checks just the window pointer. That is enough for the web view, as `on_destroy`
  // clears both in one go.
  return request([body = std::move(body)](ShellWindow& self, GtkWindow*) { body(*self.webview_); });
}

// Empty both when the window is gone and when no page has been loaded yet.
std::string ShellWindow::page_url() const {
  const gchar* uri = webview_ != nullptr ? webkit_web_view_get_uri(webview_) : nullptr;
  return uri != nullptr ? uri : "";
}

// Takes the first bar and ignores later ones, as well as a bar that comes after the window has
// ended.
void ShellWindow::set_menu_bar(GtkWidget* bar) {
  if (content_box_ == nullptr || menu_bar_ != nullptr) return;
  menu_bar_ = bar;
  paint_menu_bar(bar, config_.background);
  gtk_box_pack_start(GTK_BOX(content_box_), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(content_box_), bar, 0);
  // The box is already shown, and widgets added later stay hidden until they are shown themselves,
  // here with their items.
  gtk_widget_show_all(bar);
}

// GTK emits the destroy signal during this call, so `on_destroy` has run and cleared the pointer
// when it returns. A second call then does nothing.
void ShellWindow::destroy_now() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

// Lets a WebDriver session drive the application. When a session starts, it is told the
// application's name and version, and when it asks for a web view it gets the existing one from
// `main_view` instead of a new one. That view must have been built with the automation option.
void allow_automation(WebKitWebContext* context, const std::string& name, const std::array<unsigned, 3>& version,
                      std::function<WebKitWebView*()> main_view) {
  struct Automation {
    std::string name;
    std::array<unsigned, 3> version;
    std::function<WebKitWebView*()> main_view;
  };
  auto* automation = new Automation{name, version, std::move(main_view)};
  // Ties the state to the context, which deletes it at its own end, so the signal handlers can use
  // it through a plain pointer.
  g_object_set_data_full(G_OBJECT(context), "vz-automation", automation,
                         [](gpointer data) { delete static_cast<Automation*>(data); });
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The handlers are C callbacks and can capture nothing, so the plus sign turns each lambda into
  // a plain function pointer and the state travels as the data argument.
  const auto on_started = +[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Automation*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->name.c_str());
    webkit_application_info_set_version(info, self->version[0], self->version[1], self->version[2]);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    const auto on_create = +[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
      return static_cast<Automation*>(data)->main_view();
    };
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create), data);
  };
  g_signal_connect(context, "automation-started", G_CALLBACK(on_started), automation);
}

}  // namespace vz::app::shell
