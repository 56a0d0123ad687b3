#pragma once

// A browser surface's place on screen, and its metadata kept in step with
// the native view:
//   - bounds, checked and clipped to the main window;
//   - the presentation sequence: every change passes through a hidden state
//     (hide, move, show), and the metadata says visible only once the native
//     view was shown, so the view is never left shown while the metadata
//     says hidden;
//   - the handler that turns the native view's events into metadata changes
//     and wakes the readers of the next revision;
//   - the surface view the browser commands answer with.
//
// The presentation runs as a task under the browser commands' operation
// lock; the event handler is called on the main thread. The metadata lock
// serialises the two, and neither holds it across a wait.

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "browser/browser_error.hpp"
#include "browser/browser_service.hpp"
#include "browser/browser_surface.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "platform/browser/browser_integration.hpp"

namespace vz::browser {

using platform::BrowserSurfaceBounds;

inline constexpr double kMinBrowserZoom = 0.25;
inline constexpr double kMaxBrowserZoom = 1.0;
inline constexpr double kMaxBrowserCoordinate = 32'768;

// Zoom 0.25 to 1, x and y 0 to 32,768, width and height 1 to 32,768, all
// finite; InvalidRequest otherwise.
std::expected<BrowserSurfaceBounds, BrowserError> validate(const BrowserSurfaceBounds& bounds);

// Width and height cut to the main window's logical size; InvalidRequest
// when the bounds start outside it, Unavailable when the window's metrics
// cannot be read.
std::expected<BrowserSurfaceBounds, BrowserError> clamp_bounds(const platform::MainWindow& window,
                                                               const BrowserSurfaceBounds& bounds);

// The metadata's `visible`, waking the surface's readers on a new revision.
std::expected<void, BrowserError> set_surface_visibility(const BrowserSurface& surface, bool visible);

// Hides the surface, moves it to `bounds`, and shows it again when
// `visible`; Unavailable as soon as the document of (token, epoch) is gone.
boost::asio::awaitable<std::expected<void, BrowserError>> update_surface_presentation(
    const BrowserService& service, platform::MainWindowHandle window, core::Uuid token, std::uint64_t epoch,
    BrowserSurfaceBounds bounds, BrowserSurface surface, bool visible);

// The handler of a native surface's events. It keeps the metadata and the
// signal alive as long as the native side holds it.
platform::BrowserEventHandler surface_event_handler_with_updates(SharedMetadata metadata,
                                                                 std::shared_ptr<SurfaceUpdates> updates);

struct BrowserSurfaceView {
  std::uint32_t schema_version = 1;
  core::Uuid surface_id;
  core::Uuid descriptor_id;
  std::uint64_t revision = 0;
  std::string display_url;
  std::string transport_security;
  std::string title;
  bool loading = false;
  bool can_go_back = false;
  bool can_go_forward = false;
  bool visible = false;
  bool design_mode = false;

  friend bool operator==(const BrowserSurfaceView&, const BrowserSurfaceView&) = default;
};

VZ_DESCRIBED(BrowserSurfaceView);

std::expected<BrowserSurfaceView, BrowserError> surface_view(const core::Uuid& descriptor_id,
                                                             const core::Uuid& surface_id,
                                                             const BrowserSurface& surface);
// The view's JSON object, members in their fixed order.
core::Json to_json(const BrowserSurfaceView& view);

}  // namespace vz::browser
