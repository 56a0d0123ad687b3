#pragma once

// Internal to the shell: the GTK window with its web view. Included only by
// the shell's own sources (it pulls in GTK and WebKit).

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include <webkit2/webkit2.h>

#include "app/shell/app_handle.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/shell/window_state.hpp"

namespace vz::app::shell {

class ShellWindow;

// The answer channel of one page call. Sent once, on the main thread; one
// that is dropped unsent answers with a generic failure so the page's
// promise always settles.
class ScriptReply {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~ScriptReply();
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;

  void send(const std::string& text);
  // The text, with the Base64 text lifted out of it beside it when it has one.
  void send(BridgeMessage message);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

// What a window reports to the shell that owns it. Main thread.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual void window_call(ShellWindow& window, std::string text, std::shared_ptr<ScriptReply> reply) = 0;
  // The longest call text (in UTF-8 bytes) that window_call may be handed.
  virtual std::size_t max_call_bytes() const = 0;
  virtual void window_page_load(ShellWindow& window, std::string url, PageLoadPhase phase) = 0;
  virtual void window_event(ShellWindow& window, WindowEvent& event) = 0;
  virtual void window_geometry(ShellWindow& window, const WindowGeometry& geometry) = 0;
  virtual void window_destroyed(ShellWindow& window) = 0;
  // The user followed a web link that the window itself will not open.
  virtual void window_external_link(ShellWindow& window, std::string url) = 0;
  // The dialogs that answer the page's alert() and confirm(); nullptr to
  // leave them to the web view.
  virtual Dialogs* script_dialogs() = 0;
};

struct ShellWindowOptions {
  std::string page_url;
  // User scripts are injected into pages of this origin only, and the web
  // view never leaves it.
  std::string origin;
  std::string bridge_script;
  std::span<const std::uint8_t> icon_rgba;  // 32x32, may be empty
  std::optional<WindowGeometry> restored;
  // The web view can be driven by a WebDriver session of the web context.
  bool automation = false;
};

// Lets WebDriver sessions drive web views of `context`. Every session asks
// for its browsing context through `main_view`, which answers the main
// window's web view (creating the window when it does not exist yet) or
// nullptr. Main thread; the callback lives as long as the context.
void allow_automation(WebKitWebContext* context, const std::string& name, const std::array<unsigned, 3>& version,
                      std::function<WebKitWebView*()> main_view);

// The text of a page's call, or nullopt when the message is no string or is
// longer than `max_bytes` of UTF-8. The string's length is read first: every
// UTF-16 unit becomes at least one byte, so a string of more units than
// `max_bytes` is refused without being copied out of the page's heap (a
// page can post hundreds of MiB, and the copy runs on the main thread).
std::optional<std::string> read_call_text(JSCValue* value, std::size_t max_bytes);

class ShellWindow final : public Window, public std::enable_shared_from_this<ShellWindow> {
 public:
  // Main thread.
  static std::shared_ptr<ShellWindow> create(WindowHost& host, GtkApplication* application,
                                             WebKitWebContext* web_context, const web::WindowConfig& config,
                                             const ShellWindowOptions& options);
  ~ShellWindow() override;

  const std::string& label() const override { return config_.label; }
  std::vector<std::string> webview_labels() const override { return {config_.label}; }
  bool unminimize() override;
  bool show() override;
  bool set_focus() override;
  bool hide() override;
  bool close() override;
  bool destroy() override;
  bool minimize() override;
  bool toggle_maximize() override;
  bool start_dragging() override;
  bool request_attention(bool wanted) override;
  std::optional<bool> is_maximized() const override;
  bool ring_bell() override;
  std::optional<ScreenRect> outer_frame() const override;
  std::optional<std::vector<ScreenRect>> monitors() const override;
  bool center() override;
  bool with_webview(std::function<void(NativeWebView&)> body) override;

  // Main thread only.
  const web::WindowConfig& config() const { return config_; }
  WebKitWebView* webview() const { return webview_; }
  std::string page_url() const;
  std::set<std::string>& listened_events() { return listened_events_; }
  // Closes the window at once, without the close request (shell exit).
  void destroy_now();
  // Puts the application's menu bar above the web view (the window has no
  // decorations of its own, so the bar is part of its content).
  void set_menu_bar(GtkWidget* bar);
  GtkWidget* menu_bar() const { return menu_bar_; }

 private:
  ShellWindow(WindowHost& host, web::WindowConfig config);
  bool request(std::function<void(ShellWindow&, GtkWindow*)> action);
  void build(GtkApplication* application, WebKitWebContext* web_context, const ShellWindowOptions& options);
  void connect_signals();
  void place(const ShellWindowOptions& options);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
  static void on_webview_close(WebKitWebView*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self);
  void report_geometry();
  void report_drop(std::vector<std::filesystem::path> paths);

  WindowHost* host_;
  web::WindowConfig config_;
  GtkWidget* window_ = nullptr;
  GtkWidget* content_box_ = nullptr;  // the menu bar, if any, above the web view
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::atomic<bool> gone_{false};
  bool maximized_ = false;
  std::string origin_;
  std::set<std::string> listened_events_;
  // The files of the drag in progress, as its data arrived, and whether
  // its drop came before the data.
  GdkDragContext* drag_context_ = nullptr;
  std::vector<std::filesystem::path> drag_paths_;
  bool drop_pending_ = false;
};

}  // namespace vz::app::shell
