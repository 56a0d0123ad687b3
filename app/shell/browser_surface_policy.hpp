#pragma once

// The native view of one isolated browser surface and what it may do. Each
// surface is an incognito WebKit view of its own (no cookies, storage or
// caches shared with the main web view or another surface), laid in a fixed
// layer over the main web view, with a web context rooted in its throw-away
// profile folder, no message handler and no custom scheme. `harden` turns
// media capture, WebRTC and the developer tools off and refuses every
// permission, credential prompt, file chooser, script dialog and context
// menu; the builder's handlers admit only navigations that pass
// `validate_browser_navigation` and that the browser service accepts, deny
// new windows, refuse downloads and file drops, and report page loads and
// titles to the surface's event handler; each finished load also queues the
// return of Design Mode to the new page.
//
// Main thread only.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <webkit2/webkit2.h>

#include "libs/core/uuid.hpp"
#include "platform/browser/browser_integration.hpp"

namespace vz::app::shell::browser_surface_policy {

inline constexpr std::string_view kOverlayName = "velmora-isolated-browser-overlay";

struct BuildRequest {
  core::Uuid surface_id;
  core::Uuid open_token;
  platform::BrowserSurfaceBounds bounds;
  std::filesystem::path profile_folder;
  platform::BrowserEventHandler handler;
};

// The hooks of one view: the handlers' state, disconnected when dropped.
class SurfaceHooks;

// A built, hidden view in the fixed layer, with the contexts it holds.
// Dropping it disconnects the hooks, destroys the view and releases both
// contexts.
class BuiltView {
 public:
  BuiltView(WebKitWebView* view, WebKitWebContext* profile_context, WebKitWebContext* ephemeral_context,
            std::unique_ptr<SurfaceHooks> hooks);
  ~BuiltView();
  BuiltView(const BuiltView&) = delete;
  BuiltView& operator=(const BuiltView&) = delete;

  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  // Connects the hardening handlers; false when the view has no settings.
  bool harden();
  // The surface's event handler.
  platform::BrowserEventHandler events() const;

 private:
  WebKitWebView* view_;
  WebKitWebContext* profile_context_;
  WebKitWebContext* ephemeral_context_;
  std::unique_ptr<SurfaceHooks> hooks_;
};

// The view, placed hidden at the request's bounds in the main window's fixed
// layer (made on first use); none when the window has no main web view or a
// foreign widget wears the overlay's name.
std::unique_ptr<BuiltView> build(platform::MainWindow& window, BuildRequest request);

// Rounded half away from zero and kept within the signed 32-bit range; not
// a number is 0.
int pixels(double value);

}  // namespace vz::app::shell::browser_surface_policy
