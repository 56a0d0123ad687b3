#pragma once

// Isolated browser surfaces inside the main window: the
// `BrowserIntegration` contract. Every operation is carried out on the GUI
// main thread and completes when that thread has answered; callers await it
// from the task runtime and never block the main thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "libs/core/platform_error.hpp"
#include "libs/core/uuid.hpp"
#include "platform/browser/browser_navigation.hpp"

// The toolkit's types, declared here so that this header does not pull GTK in.
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace vz::platform {

// The main window's inner size in physical pixels.
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The shell's main window and its main web view, as the browser pane uses
// them. Shared by handle; every method may be called from any thread unless
// it says otherwise, and requests answer only whether they were accepted.
class MainWindow {
 public:
  virtual ~MainWindow() = default;

  virtual std::string label() const = 0;
  // The labels of every web view the window hosts.
  virtual std::vector<std::string> webview_labels() const = 0;
  // Positive and finite as the shell reports it; nullopt when unreadable.
  virtual std::optional<double> scale_factor() const = 0;
  virtual std::optional<PhysicalSize> inner_size() const = 0;
  virtual bool hide() = 0;
  // Closes it without asking the window-event handler.
  virtual bool destroy() = 0;
  // Hands `task` to the GUI event loop; false once the loop is gone (the
  // task is then dropped unrun).
  virtual bool post_to_main_thread(std::function<void()> task) = 0;

  // Main thread only: the toolkit objects the surfaces are laid over.
  virtual GtkWindow* native_window() const = 0;
  virtual WebKitWebView* native_web_view() const = 0;
};

using MainWindowHandle = std::shared_ptr<MainWindow>;

// The application handle as the browser commands see it.
class BrowserWindows {
 public:
  virtual ~BrowserWindows() = default;
  // The window that hosts the web view with this label, or null.
  virtual MainWindowHandle webview_window(std::string_view webview_label) = 0;
};

// Logical pixels of the main window's content area.
struct BrowserSurfaceBounds {
  double zoom = 1.0;
  double x = 0;
  double y = 0;
  double width = 1;
  double height = 1;

  bool operator==(const BrowserSurfaceBounds&) const = default;
};

struct BrowserOpenRequest {
  boost::urls::url url;  // passed validate_browser_navigation
  core::Uuid surface_id;
  BrowserSurfaceBounds bounds;
};

// What a native surface reports to its handler. Every URL has passed
// validate_browser_navigation.
namespace surface_event {
// A navigation is about to start; it goes ahead only when the handler
// answers true.
struct NavigationStarted {
  boost::urls::url url;
};
// The load progresses; `loading` stays true until it has finished.
struct Displayed {
  boost::urls::url url;
  bool loading = false;
};
struct TitleChanged {
  std::string title;
};
// The view's current address, read again.
struct AddressObserved {
  boost::urls::url url;
};
}  // namespace surface_event

using BrowserSurfaceEvent = std::variant<surface_event::NavigationStarted, surface_event::Displayed,
                                         surface_event::TitleChanged, surface_event::AddressObserved>;

// Called on the main thread; copies share one handler.
using BrowserEventHandler = std::function<bool(const BrowserSurfaceEvent&)>;

using BrowserResult = std::expected<void, core::PlatformError>;

class BrowserIntegration {
 public:
  virtual ~BrowserIntegration() = default;

  virtual boost::asio::awaitable<BrowserResult> open_isolated(MainWindowHandle window, BrowserOpenRequest request,
                                                              BrowserEventHandler handler) = 0;
  virtual boost::asio::awaitable<BrowserResult> load_url(MainWindowHandle window, core::Uuid surface,
                                                         boost::urls::url url) = 0;
  virtual boost::asio::awaitable<BrowserResult> stop(MainWindowHandle window, core::Uuid surface) = 0;
  virtual boost::asio::awaitable<BrowserResult> reload(MainWindowHandle window, core::Uuid surface) = 0;
  virtual boost::asio::awaitable<BrowserResult> set_bounds(MainWindowHandle window, core::Uuid surface,
                                                           BrowserSurfaceBounds bounds) = 0;
  virtual boost::asio::awaitable<BrowserResult> set_visible(MainWindowHandle window, core::Uuid surface,
                                                            bool visible) = 0;
  virtual boost::asio::awaitable<BrowserResult> close(MainWindowHandle window, core::Uuid surface) = 0;
  virtual boost::asio::awaitable<BrowserResult> set_design_mode(MainWindowHandle window, core::Uuid surface,
                                                                bool enabled) = 0;
};

// The integration of this platform over `profile_root`, the folder of the
// surfaces' throw-away profiles, and the main-thread step that drops every
// native surface at once (true when it did). This build has no native
// surfaces yet: every open answers Unavailable, and there is nothing to
// reset.
struct NativeBrowser {
  std::shared_ptr<BrowserIntegration> integration;
  std::function<bool()> reset_surfaces_on_main;
};
std::expected<NativeBrowser, core::PlatformError> make_native_browser(const std::filesystem::path& profile_root);

}  // namespace vz::platform
