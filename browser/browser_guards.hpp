#pragma once

// The checks the browser commands run before they act:
//   main_window_for_browser   the command came from the front end's own main
//                             web view, and the main window hosts nothing but
//                             it; answers that window;
//   authorize_thread_browser  a pane opened inside a chat thread belongs to
//                             that thread's workspace (never an Agent's).
// Both answer the command error the command replies with unchanged.

#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/uuid.hpp"
#include "platform/browser/browser_integration.hpp"

namespace vz::chat {
class ChatService;
}

namespace vz::browser {

inline constexpr domain::CommandError kWrongSurface{"invalid_request",
                                                    "This request is not allowed from this surface."};
inline constexpr domain::CommandError kSurfaceUnavailable{"browser_unavailable",
                                                          "The isolated browser surface is unavailable."};
inline constexpr domain::CommandError kThreadUnavailable{"invalid_request", "This thread is unavailable."};
inline constexpr domain::CommandError kForeignThread{"invalid_request",
                                                     "This browser does not belong to the thread's workspace."};

// `caller_label` is the label of the web view that issued the command.
std::expected<platform::MainWindowHandle, domain::CommandError> main_window_for_browser(
    std::string_view caller_label, platform::BrowserWindows& windows);

// Succeeds at once without a thread id.
boost::asio::awaitable<std::expected<void, domain::CommandError>> authorize_thread_browser(
    chat::ChatService& chat, std::optional<core::Uuid> thread_id, core::Uuid workspace_id);

}  // namespace vz::browser
