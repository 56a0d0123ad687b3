/*
 * Admits a command that changes a browser surface and gives it small helpers for its later steps.
 * The answer of admit carries the window, the document's epoch and the held lock, which the
 * command keeps while it works. The other functions act on a surface the command already has.
 */
#include "browser/browser_command_steps.hpp"

#include <utility>

#include "browser/browser_guards.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/log.hpp"

namespace vz::browser::command_steps {

boost::asio::awaitable<Answer<Admitted>> admit(std::shared_ptr<BrowserService> service,
                                               std::shared_ptr<platform::BrowserWindows> windows,
                                               std::shared_ptr<chat::ChatService> chat, Sender sender) {
  auto window = main_window_for_browser(sender.caller, *windows);
  if (!window) co_return std::unexpected(window.error());
  // The chat service is touched only in this branch, so a sender with check_thread off may come
  // with a null one.
  if (sender.check_thread && sender.thread_id) {
    auto authorizing = authorize_thread_browser(*chat, sender.thread_id, sender.workspace_id);
    auto thread = co_await std::move(authorizing);
    if (!thread) co_return std::unexpected(thread.error());
  }
  auto epoch = service->authorize_document(sender.token);
  if (!epoch) co_return refuse(epoch.error());
  auto locking = service->operation_lock().lock();
  core::AsyncMutex::Guard operation = co_await std::move(locking);
  // The wait for the lock can last through another command's native step, and the document can be
  // replaced meanwhile, so the epoch taken before the wait is compared again.
  if (!service->ensure_document(sender.token, *epoch)) co_return refuse(BrowserError::Unavailable);
  co_return Admitted{.window = std::move(*window), .epoch = *epoch, .operation = std::move(operation)};
}

// Unlike record, this wakes no reader, and a failed metadata lock is dropped without telling the
// caller.
void clear_pending_target(const BrowserSurface& surface) {
  (void)with_metadata(surface, [](BrowserMetadata& m) -> Step {
    m.pending_history_target.reset();
    return {};
  });
}

void log_surface(std::string_view event, const BrowserSurfaceOwner& owner, const core::Uuid& surface_id) {
  core::log_info(event, {{"workspace_id", owner.workspace_id.to_string()},
                         {"pane_id", owner.pane_id.to_string()},
                         {"descriptor_id", owner.descriptor_id.to_string()},
                         {"surface_id", surface_id.to_string()}});
}

Answer<BrowserSurfaceView> view_of(const BrowserSurface& surface) {
  auto view = surface_view(surface.owner.descriptor_id, surface.id, surface);
  if (!view) return refuse(view.error());
  return std::move(*view);
}

}  // namespace vz::browser::command_steps
