#pragma once

// Isolated browser surfaces inside the main window: the
// `BrowserIntegration` contract. Every operation is carried out on the GUI
// main thread and completes when that thread has answered; callers await it
// from the task runtime and never block the main thread.

#include <expected>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "libs/core/platform_error.hpp"
#include "libs/core/uuid.hpp"
#include "platform/browser_navigation.hpp"

// The toolkit's types, declared here so that this header does not pull GTK in.
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace vz::platform {

// The main window and its web view. Only touched on the GUI main thread.
struct MainWindowHandle {
  GtkWindow* window = nullptr;
  WebKitWebView* web_view = nullptr;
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
  BrowserSurfaceBounds bounds;
};

using BrowserResult = std::expected<void, core::PlatformError>;

class BrowserIntegration {
 public:
  virtual ~BrowserIntegration() = default;

  virtual boost::asio::awaitable<BrowserResult> open_isolated(MainWindowHandle window, BrowserOpenRequest request,
                                                              core::Uuid surface) = 0;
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

}  // namespace vz::platform
