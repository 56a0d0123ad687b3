#pragma once

// The native isolated browser surfaces of the desktop shell: the
// `BrowserIntegration` whose views live on the GTK main thread, laid over
// the main web view (browser_surface_policy.hpp builds them).
//
// Every operation posts its step to the main thread and awaits the answer;
// there the open surfaces are kept in one registry that a step takes for
// itself (a callback re-entering it meanwhile is answered Unavailable).
// An open prepares the view hidden with a fresh profile, then starts its
// first load; an open given up midway is undone on the main thread (within a
// second when its load failed). Every open surface's address is read again
// every 250 ms and reported to its event handler until the surface is gone,
// the main thread stops answering 8 times in a row, or another open took its
// place. Hiding or closing a view gives keyboard focus back to the main web
// view. Design Mode evaluates the picker's page script in a surface's page
// and, while it is on, again after every load the surface finishes.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "platform/browser/browser_integration.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::app::shell {
class AppHandle;
}

namespace vz::app::shell::browser_surface {

struct NativeBrowserOptions {
  boost::asio::any_io_executor executor;  // where the address followers run
  std::shared_ptr<const core::Clock> clock;
  core::BlockingPool* blocking = nullptr;  // retries the deferred profile deletions
};

// The integration over `profile_root` (absolute, an existing folder), after
// sweeping what an earlier run left there; none when the root is unusable.
std::optional<platform::NativeBrowser> make_native_browser(const std::filesystem::path& profile_root,
                                                           NativeBrowserOptions options);

// Main thread: hides and drops every surface, giving focus back to the main
// web view; false when the registry is in use.
bool reset_native_browser_surfaces_for_renderer_navigation();

// Main thread: reports the surface's address again, unless the registry is
// in use or the surface is gone or was replaced.
void sync_address_unless_busy(const core::Uuid& surface_id, const core::Uuid& open_token);

// Main thread: queues the return of Design Mode to the page the surface
// finished loading; it is evaluated there again while the surface is armed.
void post_design_mode_rearm(const core::Uuid& surface_id);

// Main thread: how many surfaces are registered.
std::size_t registered_surface_count();

// Main thread: whether the surface is registered with Design Mode on.
bool design_mode_armed(const core::Uuid& surface_id);

// The windows of the running shell, as the browser commands see them.
std::shared_ptr<platform::BrowserWindows> make_shell_browser_windows(AppHandle& app);

}  // namespace vz::app::shell::browser_surface
