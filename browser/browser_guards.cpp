/*
 * Decides whether a browser command may go ahead, first by the web view it came from and then by
 * the chat thread it names. The window check runs synchronously and hands back the window; the
 * thread check is a coroutine because it has to load the thread.
 */
#include "browser/browser_guards.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "chat/service/chat_service.hpp"

namespace vz::browser {
namespace {
constexpr std::string_view kMainLabel = "main";
}

std::expected<platform::MainWindowHandle, domain::CommandError> main_window_for_browser(
    std::string_view caller_label, platform::BrowserWindows& windows) {
  if (caller_label != kMainLabel) return std::unexpected(kWrongSurface);
  platform::MainWindowHandle window = windows.webview_window(kMainLabel);
  if (!window) return std::unexpected(kSurfaceUnavailable);
  // The surfaces are laid over a window that shows the main web view alone.
  const std::string own = window->label();
  const std::vector<std::string> hosted = window->webview_labels();
  // One label other than the window's own is enough to refuse; an empty list passes.
  if (std::ranges::any_of(hosted, [&own](const std::string& label) { return label != own; })) {
    return std::unexpected(kSurfaceUnavailable);
  }
  return window;
}

// The service is held by reference across the suspension, so it must outlive the awaitable.
boost::asio::awaitable<std::expected<void, domain::CommandError>> authorize_thread_browser(
    chat::ChatService& chat, std::optional<core::Uuid> thread_id, core::Uuid workspace_id) {
  if (!thread_id) co_return std::expected<void, domain::CommandError>();
  auto loading = chat.load_thread(*thread_id);
  auto thread = co_await std::move(loading);
  if (!thread) co_return std::unexpected(kThreadUnavailable);
  // The empty test precedes the dereference, so a thread without a workspace is refused.
  if (thread->profile_id || !thread->workspace_id || *thread->workspace_id != workspace_id) {
    co_return std::unexpected(kForeignThread);
  }
  co_return std::expected<void, domain::CommandError>();
}

}  // namespace vz::browser
