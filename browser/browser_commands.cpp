/*
 * Creates, reads and closes the browser surfaces of panes. Create and close first pass admit,
 * which hands them the window, the document's epoch and the operation lock; read does its own
 * checks and takes no lock, so a waiting read holds up no other command. A native step suspends
 * the coroutine, and the document can change meanwhile, so the token and epoch are checked again
 * after it. Create reserves the owner, opens the native surface and then commits it, undoing the
 * earlier steps when a later one fails before the commit. Close goes the other way: the native
 * surface first, the registration last.
 */
#include "browser/browser_commands.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "browser/browser_command_steps.hpp"
#include "browser/browser_guards.hpp"
#include "chat/service/chat_service.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "platform/browser/browser_navigation.hpp"
#include "platform/browser/system_browser.hpp"

namespace vz::browser {
namespace {

using command_steps::Answer;
using command_steps::kNewerSchema;
using command_steps::kUnconfirmed;
using command_steps::kWaitInvalid;
using command_steps::refuse;
using command_steps::Step;
using command_steps::view_of;

// ---------------------------------------------------------------------------
// Create.

struct Placement {
  // The address as validate_browser_navigation returned it, not the request's text; the metadata
  // and the native open both use this one value.
  boost::urls::url url;
  // Already checked and clamped to the main window, so later steps pass it on unchanged.
  BrowserSurfaceBounds bounds;
};

// Steps 4 to 7 after the common checks: hidden, a browser address, bounds
// in range and inside the window.
std::expected<Placement, BrowserError> placement_of(const platform::MainWindow& window,
                                                    const CreateBrowserSurfaceRequest& request) {
  // A create that asks for a visible surface is refused, not quietly turned into a hidden one.
  if (!request.owner().valid() || request.visible) return std::unexpected(BrowserError::InvalidRequest);
  std::optional<boost::urls::url> url = platform::validate_browser_navigation(request.url);
  if (!url) return std::unexpected(BrowserError::InvalidRequest);
  // The range check comes before the clamp, so bounds out of range are refused and never reach
  // clamp_bounds.
  auto bounds = VZ_TRY(validate(request.bounds.bounds()));
  auto clamped = VZ_TRY(clamp_bounds(window, bounds));
  return Placement{.url = std::move(*url), .bounds = clamped};
}

// Closes what was opened for a surface that cannot be kept.
boost::asio::awaitable<void> undo_open(std::shared_ptr<BrowserService> service, platform::MainWindowHandle window,
                                       core::Uuid surface_id, bool document_current) {
  // The flag tells the service whether the document that asked for the surface is still the
  // current one; each caller has to work it out just before this call.
  auto compensating = service->compensate_uncommitted_surface(std::move(window), surface_id, document_current);
  co_await std::move(compensating);
}

// The owner is reserved: opens the native surface and commits it, or undoes
// both.
boost::asio::awaitable<std::expected<BrowserSurface, BrowserError>> open_reserved(
    std::shared_ptr<BrowserService> service, platform::MainWindowHandle window, core::Uuid token, std::uint64_t epoch,
    BrowserSurfaceOwner owner, Placement placement) {
  // Metadata and updates sit behind shared pointers, so the event handler, the copy given to
  // commit_surface and the copy returned here all see the same state. A page event that arrives
  // while the surface is still opening is therefore not lost to the later view.
  BrowserSurface surface{.metadata = std::make_shared<Poisonable<BrowserMetadata>>(placement.url, false),
                         .updates = std::make_shared<SurfaceUpdates>(),
                         .id = core::Uuid::v4(),
                         .owner = owner};
  platform::BrowserEventHandler handler = surface_event_handler_with_updates(surface.metadata, surface.updates);
  // Starts as a failure, so a document that is no longer current skips the native open and takes
  // the same way out as an open that failed.
  platform::BrowserResult opened = std::unexpected(core::PlatformError::Unavailable);
  if (service->ensure_document(token, epoch)) {
    auto opening = service->integration().open_isolated(
        window, {.url = placement.url, .surface_id = surface.id, .bounds = placement.bounds}, std::move(handler));
    opened = co_await std::move(opening);
  }
  // No native surface has to be closed here, only the reservation is given back. Without that the
  // owner would stay pending after a failed create.
  if (!opened) {
    (void)service->clear_pending_if_current(token, epoch, owner);
    co_return kUnavailable;
  }
  // The native surface now exists, but its document went away during the open. It is closed first,
  // with the document marked as not current, and only then is the reservation cleared.
  if (!service->ensure_document(token, epoch)) {
    auto undoing = undo_open(service, window, surface.id, false);
    co_await std::move(undoing);
    (void)service->clear_pending_if_current(token, epoch, owner);
    co_return kUnavailable;
  }
  if (!service->commit_surface(token, epoch, owner, surface.id, surface)) {
    // A refused commit does not say whether the document is still current, so this is asked anew
    // for the compensation instead of being assumed.
    const bool current = service->ensure_document(token, epoch).has_value();
    auto undoing = undo_open(service, window, surface.id, current);
    co_await std::move(undoing);
    co_return kUnavailable;
  }
  if (!service->ensure_document(token, epoch)) co_return kUnavailable;
  co_return surface;
}

// The owner's surface exists already: placed again, hidden, its address
// left alone.
boost::asio::awaitable<Answer<BrowserSurfaceView>> present_again(std::shared_ptr<BrowserService> service,
                                                                 platform::MainWindowHandle window, core::Uuid token,
                                                                 std::uint64_t epoch, BrowserSurface surface,
                                                                 BrowserSurfaceBounds bounds) {
  // The last argument keeps the surface hidden: a repeated create never shows it, even if it was
  // visible before.
  auto presenting = update_surface_presentation(*service, window, token, epoch, bounds, surface, false);
  Step presented = co_await std::move(presenting);
  if (!presented) co_return refuse(presented.error());
  if (!service->ensure_document(token, epoch)) co_return refuse(BrowserError::Unavailable);
  // Built after the presentation step, so the answer reflects the new placement.
  co_return view_of(surface);
}

// Schema version and confirmation are checked before anything is awaited, so such a refusal never
// queues for the operation lock. From admit on, the lock is held across the lookup, the
// reservation, the native open and the commit, so two creates for one owner run one after the
// other and the second finds the surface of the first.
boost::asio::awaitable<Answer<BrowserSurfaceView>> create_surface(std::string caller,
                                                                  std::shared_ptr<BrowserService> service,
                                                                  std::shared_ptr<platform::BrowserWindows> windows,
                                                                  std::shared_ptr<chat::ChatService> chat,
                                                                  CreateBrowserSurfaceRequest request) {
  if (request.supported_schema_version != kBrowserSchemaVersion) co_return std::unexpected(kNewerSchema);
  if (!request.confirmed_by_builder) co_return std::unexpected(kUnconfirmed);
  const core::Uuid token = request.browser_document_token;
  auto admitting = command_steps::admit(service, windows, chat,
                                        {.caller = std::move(caller),
                                         .token = token,
                                         .thread_id = request.thread_id,
                                         .workspace_id = request.workspace_id});
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(admitted.error());
  // Checked before the owner is reserved, so a bad address or bad bounds leave nothing to undo.
  auto placement = placement_of(*admitted->window, request);
  if (!placement) co_return refuse(placement.error());
  const BrowserSurfaceOwner owner = request.owner();
  auto existing = service->surface_for_owner(token, admitted->epoch, owner);
  // The lookup has three outcomes: an error is refused here, a surface found is placed again, and
  // an empty result goes on to open a new one.
  if (!existing) co_return refuse(existing.error());
  if (*existing) {
    auto presenting = present_again(service, admitted->window, token, admitted->epoch, **existing, placement->bounds);
    co_return co_await std::move(presenting);
  }
  // The reservation has to stand before the native open, because open_reserved commits or clears
  // it for this same token, epoch and owner.
  if (auto reserved = service->reserve_owner(token, admitted->epoch, owner); !reserved) {
    co_return refuse(reserved.error());
  }
  auto opening = open_reserved(service, admitted->window, token, admitted->epoch, owner, std::move(*placement));
  auto surface = co_await std::move(opening);
  if (!surface) co_return refuse(surface.error());
  Answer<BrowserSurfaceView> view = view_of(*surface);
  // The view was taken while the lock was still held, so it shows this command's own result; the
  // log line needs no lock and is written after it.
  admitted->operation.release();
  command_steps::log_surface("browser.surface_created", owner, surface->id);
  co_return view;
}

// ---------------------------------------------------------------------------
// Read.

boost::asio::awaitable<Answer<BrowserSurfaceView>> read_surface(std::string caller,
                                                                std::shared_ptr<BrowserService> service,
                                                                std::shared_ptr<chat::ChatService> chat,
                                                                std::shared_ptr<const core::Clock> clock,
                                                                ReadBrowserSurfaceRequest request) {
  if (request.supported_schema_version != kBrowserSchemaVersion) co_return std::unexpected(kNewerSchema);
  // Both limits are inclusive: a wait of 1000 ms passes and 1001 is refused. A missing
  // after_revision is valid and means that the read does not wait.
  if (request.wait_ms > kMaxBrowserWaitMs ||
      (request.after_revision && *request.after_revision > kMaxBrowserRevision)) {
    co_return std::unexpected(kWaitInvalid);
  }
  if (!domain::CommandCaller{caller}.main_window()) co_return std::unexpected(kWrongSurface);
  if (request.target.thread_id) {
    auto authorizing = authorize_thread_browser(*chat, request.target.thread_id, request.target.workspace_id);
    auto thread = co_await std::move(authorizing);
    if (!thread) co_return std::unexpected(thread.error());
  }
  const core::Uuid token = request.browser_document_token;
  auto epoch = service->authorize_document(token);
  if (!epoch) co_return refuse(epoch.error());
  auto surface = service->authorized_surface(token, *epoch, request.target.owner(), request.target.surface_id);
  if (!surface) co_return refuse(surface.error());
  // Read before the view: a change between the two still ends the wait.
  const std::uint64_t seen = surface->updates->version();
  Answer<BrowserSurfaceView> view = view_of(*surface);
  if (!view) co_return view;
  // Waits only if the caller already has the current revision. With after_revision 7 and wait_ms
  // 500, a view at revision 8 is answered at once, while one at 7 goes on to the wait.
  if (!request.after_revision || *request.after_revision != view->revision || request.wait_ms == 0) co_return view;
  // The result is dropped because a timeout is no error: whether a change or the deadline ends the
  // wait, the steps below are the same. After a timeout the caller may simply get the revision it
  // already had.
  auto waiting =
      core::with_timeout(*clock, std::chrono::milliseconds(request.wait_ms), surface->updates->changed_since(seen));
  (void)co_await std::move(waiting);
  if (!service->ensure_document(token, *epoch)) co_return refuse(BrowserError::Unavailable);
  // The view is built a second time, since the one from before the wait lacks any change that
  // ended it.
  co_return view_of(*surface);
}

// ---------------------------------------------------------------------------
// Close.

boost::asio::awaitable<Answer<BrowserSurfaceClosed>> close_surface(std::string caller,
                                                                   std::shared_ptr<BrowserService> service,
                                                                   std::shared_ptr<platform::BrowserWindows> windows,
                                                                   CloseBrowserSurfaceRequest request) {
  if (request.supported_schema_version != kBrowserSchemaVersion) co_return std::unexpected(kNewerSchema);
  // No thread check: a pane may close its surface after its thread is gone.
  command_steps::Sender sender = command_steps::sender_of(std::move(caller), request);
  // Must be off before admit runs, because close passes a null chat service, which admit would
  // dereference for a target with a thread id.
  sender.check_thread = false;
  auto admitting = command_steps::admit(service, windows, nullptr, std::move(sender));
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(admitted.error());
  const core::Uuid token = request.browser_document_token;
  const std::uint64_t epoch = admitted->epoch;
  const BrowserSurfaceOwner owner = request.target.owner();
  auto surface = service->authorized_surface(token, epoch, owner, request.target.surface_id);
  if (!surface) co_return refuse(surface.error());
  if (!service->ensure_document(token, epoch)) co_return refuse(BrowserError::Unavailable);
  // The native close comes before remove_surface. In the reverse order, a failed close would leave
  // a native surface that no later command could find by its owner and id.
  auto closing = service->integration().close(admitted->window, surface->id);
  platform::BrowserResult closed = co_await std::move(closing);
  // A failed close keeps the surface registered, so that it can be closed
  // again.
  if (!service->ensure_document(token, epoch) || !closed) co_return refuse(BrowserError::Unavailable);
  // Reached only when the native close succeeded and the document is still current; the lock held
  // since admit keeps a create for the same owner from running between the two steps.
  if (auto removed = service->remove_surface(token, epoch, owner, surface->id); !removed) {
    co_return refuse(removed.error());
  }
  admitted->operation.release();
  command_steps::log_surface("browser.surface_closed", owner, surface->id);
  co_return BrowserSurfaceClosed{};
}

}  // namespace

// Not a coroutine itself: the label is copied into a string during the call, so the coroutine has
// its own text however long it stays suspended.
BrowserAnswer<BrowserSurfaceView> create_browser_surface_body(domain::CommandCaller caller,
                                                              std::shared_ptr<BrowserService> service,
                                                              std::shared_ptr<platform::BrowserWindows> windows,
                                                              std::shared_ptr<chat::ChatService> chat,
                                                              CreateBrowserSurfaceRequest request) {
  return create_surface(std::string(caller.label), std::move(service), std::move(windows), std::move(chat),
                        std::move(request));
}

// Takes no windows, as a read checks only the caller's label and runs no native step.
BrowserAnswer<BrowserSurfaceView> read_browser_surface_body(domain::CommandCaller caller,
                                                            std::shared_ptr<BrowserService> service,
                                                            std::shared_ptr<chat::ChatService> chat,
                                                            std::shared_ptr<const core::Clock> clock,
                                                            ReadBrowserSurfaceRequest request) {
  return read_surface(std::string(caller.label), std::move(service), std::move(chat), std::move(clock),
                      std::move(request));
}

// Takes no chat service, as closing never asks about the thread.
BrowserAnswer<BrowserSurfaceClosed> close_browser_surface_body(domain::CommandCaller caller,
                                                               std::shared_ptr<BrowserService> service,
                                                               std::shared_ptr<platform::BrowserWindows> windows,
                                                               CloseBrowserSurfaceRequest request) {
  return close_surface(std::string(caller.label), std::move(service), std::move(windows), std::move(request));
}

}  // namespace vz::browser
