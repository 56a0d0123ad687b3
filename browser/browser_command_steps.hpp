#pragma once

// The steps the browser surface commands share: the common checks that
// admit a mutating command, metadata changes that wake the surface's
// readers, and the surface view as a command answers it. For the command
// bodies only.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "browser/browser_error.hpp"
#include "browser/browser_service.hpp"
#include "browser/browser_surface.hpp"
#include "browser/surface_presentation.hpp"
#include "domain/app_error.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/try.hpp"
#include "libs/core/uuid.hpp"
#include "platform/browser/browser_integration.hpp"

namespace vz::chat {
class ChatService;
}

namespace vz::browser::command_steps {

inline constexpr domain::CommandError kNewerSchema{"unsupported_schema",
                                                   "This state was written by a newer Velmora build."};
inline constexpr domain::CommandError kUnconfirmed{"invalid_request",
                                                   "Opening a remote page requires builder confirmation."};
inline constexpr domain::CommandError kWaitInvalid{"invalid_request", "The browser surface wait is invalid."};

template <typename T>
using Answer = std::expected<T, domain::CommandError>;
using Step = std::expected<void, BrowserError>;

inline std::unexpected<domain::CommandError> refuse(BrowserError error) {
  return std::unexpected(to_command_error(error));
}

// The request's document and the pane's workspace and thread, as the common
// checks read them.
struct Sender {
  std::string caller;
  core::Uuid token;
  std::optional<core::Uuid> thread_id;
  core::Uuid workspace_id;
  bool check_thread = true;  // a close skips the thread check
};

template <typename Request>
Sender sender_of(std::string caller, const Request& request) {
  return {.caller = std::move(caller),
          .token = request.browser_document_token,
          .thread_id = request.target.thread_id,
          .workspace_id = request.target.workspace_id};
}

// What a mutating command holds once it is admitted.
struct Admitted {
  platform::MainWindowHandle window;
  std::uint64_t epoch = 0;
  core::AsyncMutex::Guard operation;
};

// The main window, the thread (when there is one and the sender asks for
// it), the document, the operation lock and the document again.
boost::asio::awaitable<Answer<Admitted>> admit(std::shared_ptr<BrowserService> service,
                                               std::shared_ptr<platform::BrowserWindows> windows,
                                               std::shared_ptr<chat::ChatService> chat, Sender sender);

// Runs `change` on the locked metadata.
template <typename Change>
auto with_metadata(const BrowserSurface& surface, Change change) -> decltype(change(std::declval<BrowserMetadata&>())) {
  auto locked = surface.metadata->lock();
  if (!locked) return kUnavailable;
  return change(**locked);
}

// Runs a metadata change that answers whether the revision moved, and wakes
// the surface's readers when it did.
template <typename Change>
Step record(const BrowserSurface& surface, Change change) {
  auto changed = VZ_TRY(with_metadata(surface, change));
  if (changed) surface.updates->notify_all();
  return {};
}

// Forgets the history entry a back or forward step was about to load.
void clear_pending_target(const BrowserSurface& surface);

// INFO `event` with the owner's ids and the surface's.
void log_surface(std::string_view event, const BrowserSurfaceOwner& owner, const core::Uuid& surface_id);

Answer<BrowserSurfaceView> view_of(const BrowserSurface& surface);

}  // namespace vz::browser::command_steps
