#pragma once

// The browser surface commands of the main window. Each checks its request
// in a fixed order and answers the first refusal:
//   1. the schema version (1), then for a create the builder's confirmation;
//   2. the caller: the main window's own web view, in a window that hosts
//      nothing else (a read only looks at the caller's label);
//   3. for a pane inside a chat thread, that the thread belongs to the
//      pane's workspace (close skips it: a thread may be gone by then);
//   4. the front-end document that sent it is the current one, whose epoch
//      is kept and compared again after every awaited native step;
//   5. the operation lock, held by every command but the read until it
//      answers, so that changes of surfaces never interleave.
//
//   create_browser_surface   opens a hidden surface for a pane, or places
//                            the pane's existing one again (hidden, without
//                            loading the new address)
//   read_browser_surface     the surface's view, after waiting at most
//                            `waitMs` for a revision other than
//                            `afterRevision`
//   navigate_browser_surface loads an address the pane typed
//   control_browser_surface  back, forward, reload, stop, Design Mode on and
//                            off, and opening the page in the user's browser
//   update_browser_surface_presentation
//                            moves the surface and shows or hides it
//   close_browser_surface    closes the native view, then forgets it
//
// Every body runs on the task runtime; the native steps run on the main
// thread through the service's integration.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "browser/browser_requests.hpp"
#include "browser/browser_service.hpp"
#include "browser/surface_presentation.hpp"
#include "domain/app_error.hpp"
#include "domain/command_caller.hpp"
#include "libs/core/clock.hpp"

namespace vz::chat {
class ChatService;
}
namespace vz::platform {
class SystemBrowser;
}

namespace vz::browser {

inline constexpr std::uint64_t kMaxBrowserWaitMs = 1'000;

template <typename T>
using BrowserAnswer = boost::asio::awaitable<std::expected<T, domain::CommandError>>;

BrowserAnswer<BrowserSurfaceView> create_browser_surface_body(domain::CommandCaller caller,
                                                              std::shared_ptr<BrowserService> service,
                                                              std::shared_ptr<platform::BrowserWindows> windows,
                                                              std::shared_ptr<chat::ChatService> chat,
                                                              CreateBrowserSurfaceRequest request);

BrowserAnswer<BrowserSurfaceView> read_browser_surface_body(domain::CommandCaller caller,
                                                            std::shared_ptr<BrowserService> service,
                                                            std::shared_ptr<chat::ChatService> chat,
                                                            std::shared_ptr<const core::Clock> clock,
                                                            ReadBrowserSurfaceRequest request);

BrowserAnswer<BrowserSurfaceView> navigate_browser_surface_body(domain::CommandCaller caller,
                                                                std::shared_ptr<BrowserService> service,
                                                                std::shared_ptr<platform::BrowserWindows> windows,
                                                                std::shared_ptr<chat::ChatService> chat,
                                                                NavigateBrowserSurfaceRequest request);

BrowserAnswer<BrowserSurfaceView> control_browser_surface_body(domain::CommandCaller caller,
                                                               std::shared_ptr<BrowserService> service,
                                                               std::shared_ptr<platform::BrowserWindows> windows,
                                                               std::shared_ptr<chat::ChatService> chat,
                                                               std::shared_ptr<platform::SystemBrowser> system_browser,
                                                               ControlBrowserSurfaceRequest request);

BrowserAnswer<BrowserSurfaceView> update_browser_surface_presentation_body(
    domain::CommandCaller caller, std::shared_ptr<BrowserService> service,
    std::shared_ptr<platform::BrowserWindows> windows, std::shared_ptr<chat::ChatService> chat,
    UpdateBrowserSurfacePresentationRequest request);

BrowserAnswer<BrowserSurfaceClosed> close_browser_surface_body(domain::CommandCaller caller,
                                                               std::shared_ptr<BrowserService> service,
                                                               std::shared_ptr<platform::BrowserWindows> windows,
                                                               CloseBrowserSurfaceRequest request);

}  // namespace vz::browser
