#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/shell/dialogs.hpp"
#include "app/shell/path_resolver.hpp"
#include "app/shell/shell_types.hpp"
#include "libs/core/json/json.hpp"
#include "web/shell_context.hpp"

struct _WebKitWebView;

// What the application sees of the running shell: its windows, shared state,
// path resolver, dialogs and events. Start-up code and handlers work against
// these interfaces, so that they can be exercised without a display.
namespace vz::app::shell {

using NativeWebView = ::_WebKitWebView;

// One window and the web view it holds. Requests are handed to the event
// loop and answer only whether they were accepted (false once the window is
// gone). Any thread unless a method says otherwise.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual std::vector<std::string> webview_labels() const = 0;

  virtual bool unminimize() = 0;
  virtual bool show() = 0;
  virtual bool set_focus() = 0;
  virtual bool hide() = 0;
  // As if the user closed it: the window-event handler may keep it open.
  virtual bool close() = 0;
  // Closes it without asking the handler.
  virtual bool destroy() = 0;
  virtual bool minimize() = 0;
  virtual bool toggle_maximize() = 0;
  // Starts moving the window with the pointer (windows without a title bar).
  virtual bool start_dragging() = 0;
  // Asks the desktop to draw the user to the window (its urgency hint)
  // while it does not have the focus; false takes the request back. The
  // window takes it back itself when it gains the focus.
  virtual bool request_attention(bool wanted) = 0;
  // Main thread only; nullopt once the window is gone.
  virtual std::optional<bool> is_maximized() const = 0;
  // Main thread only: rings the desktop's bell on the window, as the
  // desktop's bell settings allow; false once the window is gone.
  virtual bool ring_bell() = 0;
  // Main thread only: the window's outer frame and the monitors of its
  // display; nullopt when they cannot be read.
  virtual std::optional<ScreenRect> outer_frame() const = 0;
  virtual std::optional<std::vector<ScreenRect>> monitors() const = 0;
  // Centres the window on its monitor.
  virtual bool center() = 0;

  // Runs `body` with the window's native web view: at once on the main
  // thread, else on the event loop. False when the request cannot be made.
  virtual bool with_webview(std::function<void(NativeWebView&)> body) = 0;
};

// An item of the application menu that the application made and may
// change later. Requests are handed to the event loop.
class MenuItem {
 public:
  virtual ~MenuItem() = default;
  virtual const std::string& id() const = 0;
  // Sets its text; `applied` is then called on the event loop, with false
  // when the item is gone. False (and `applied` is never called) when the
  // event loop no longer accepts work. Any thread.
  virtual bool set_text(std::string text, std::function<void(bool applied)> applied) = 0;
  // False when the event loop no longer accepts work. Any thread.
  virtual bool set_enabled(bool enabled) = 0;
};

// The toolkit's own editing items, and a separator.
enum class PredefinedMenuItem : std::uint8_t { Cut, Copy, Paste, SelectAll, Separator };

using MenuEntry = std::variant<std::shared_ptr<MenuItem>, PredefinedMenuItem>;

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
};

// The id of the item the user chose; main thread.
using MenuEventHandler = std::function<void(AppHandle&, std::string_view id)>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual const web::ShellContext& context() const = 0;
  virtual const PathResolver& path() const = 0;
  virtual Dialogs& dialogs() = 0;

  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // The window that holds the web view with this label.
  virtual std::shared_ptr<Window> webview_window(std::string_view webview_label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;

  // Main thread only: builds a window and its web view from a definition of
  // the shell configuration and shows it as the definition says.
  virtual std::expected<std::shared_ptr<Window>, ShellError> create_window(const web::WindowConfig& config) = 0;

  // Sends an event to every web view that listens to it. Any thread.
  virtual std::expected<void, ShellError> emit(std::string_view event, const core::Json& payload) = 0;
  // The same, to the web view of one window only.
  virtual std::expected<void, ShellError> emit_to(std::string_view window_label, std::string_view event,
                                                  const core::Json& payload) = 0;

  // Asks the application to end with `code` (the run-event handler may keep
  // it running). Any thread.
  virtual void exit(int code) = 0;

  // Runs `task` on the main thread (at once when already there). False when
  // the event loop no longer accepts work.
  virtual bool run_on_main_thread(std::function<void()> task) = 0;

  // The application menu, a menu bar on the main window above its web
  // view, without accelerators. Main thread. A shell without one answers
  // MenuUnavailable (the defaults here).
  virtual std::expected<std::shared_ptr<MenuItem>, ShellError> create_menu_item(std::string id, std::string text,
                                                                               bool enabled);
  virtual std::expected<void, ShellError> set_menu(std::vector<Submenu> menus);
  // Hears the items made by `create_menu_item` when the user chooses them;
  // the last handler set holds.
  virtual void on_menu_event(MenuEventHandler handler);
};

// Event names the shell accepts: non-empty, ASCII letters, digits, "-", "/",
// ":" and "_".
bool is_valid_event_name(std::string_view name);

}  // namespace vz::app::shell
