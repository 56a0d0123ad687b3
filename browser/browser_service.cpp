/*
 * Guards the browser surfaces with two pieces of locked state: the current document and the
 * registry of surfaces. A caller trades its token for an epoch, then passes both to every registry
 * call, so a navigation in between is noticed at the next call. A new surface is reserved, opened
 * natively and then committed; if the commit fails, the native view is taken down again in steps
 * of growing severity. Retiring a document changes the token and empties the registry under the
 * document lock. Native resets are posted to the main thread and answered through a channel.
 */
#include "browser/browser_service.hpp"

#include <limits>
#include <utility>

#include "libs/core/async/channel.hpp"
#include "libs/core/log.hpp"

namespace vz::browser {
namespace {

// Closes the reply channel when the main-thread task is gone, whether it ran
// or was dropped unrun, so the waiter learns that no report is coming.
struct ReplyCloser {
  explicit ReplyCloser(std::shared_ptr<core::Channel<bool>> channel) : reply(std::move(channel)) {}
  ReplyCloser(const ReplyCloser&) = delete;
  ReplyCloser& operator=(const ReplyCloser&) = delete;
  ~ReplyCloser() { reply->close(); }
  std::shared_ptr<core::Channel<bool>> reply;
};

}  // namespace

// The nil check stands on its own, so a nil token is refused whatever document_token holds. A call
// made at epoch 3 fails once the epoch is 4, even if its token were to match.
bool BrowserService::DocumentState::current(const core::Uuid& token, std::uint64_t epoch) const {
  return active && !token.is_nil() && token == document_token && epoch == renderer_epoch;
}

void BrowserService::Registry::clear() {
  surfaces.clear();
  owners.clear();
  pending.clear();
}

std::expected<std::shared_ptr<BrowserService>, BrowserError> BrowserService::create(
    const std::filesystem::path& profile_root) {
  auto native = platform::make_native_browser(profile_root);
  if (!native) return kUnavailable;
  return create(std::move(*native));
}

std::shared_ptr<BrowserService> BrowserService::create(platform::NativeBrowser native) {
  return std::make_shared<BrowserService>(std::move(native.integration), std::move(native.reset_surfaces_on_main));
}

BrowserService::BrowserService(std::shared_ptr<platform::BrowserIntegration> integration,
                               NativeReset reset_native_on_main)
    : integration_(std::move(integration)),
      reset_native_on_main_(std::move(reset_native_on_main)),
      document_(DocumentState{.document_token = core::Uuid::v4()}) {}

// Both guards are locals, so the two mutexes stay held until `change` has returned; the document
// cannot be retired halfway through a change. `change` must return a type that kUnavailable
// converts to, and must not call another method that locks the document or the registry. Being
// defined here, the template can be used only within this source file.
template <typename Change>
auto BrowserService::with_current_registry(const core::Uuid& token, std::uint64_t epoch, Change change) const
    -> decltype(change(std::declval<Registry&>())) {
  auto document = document_.lock();
  if (!document || !(*document)->current(token, epoch)) return kUnavailable;
  auto registry = registry_.lock();
  if (!registry) return kUnavailable;
  return change(**registry);
}

std::expected<core::Uuid, BrowserError> BrowserService::current_document_token() const {
  auto document = document_.lock();
  if (!document || !(*document)->active || (*document)->document_token.is_nil()) return kUnavailable;
  return (*document)->document_token;
}

std::expected<void, BrowserError> BrowserService::ensure_current_document_token(const core::Uuid& token) const {
  if (!authorize_document(token)) return kUnavailable;
  return {};
}

// The epoch returned is the caller's proof for later calls: it is handed back with the token, and
// both are compared again under the lock.
std::expected<std::uint64_t, BrowserError> BrowserService::authorize_document(const core::Uuid& token) const {
  auto document = document_.lock();
  if (!document || !(*document)->active || token.is_nil() || token != (*document)->document_token) {
    return kUnavailable;
  }
  return (*document)->renderer_epoch;
}

std::expected<void, BrowserError> BrowserService::ensure_document(const core::Uuid& token, std::uint64_t epoch) const {
  auto document = document_.lock();
  if (!document || !(*document)->current(token, epoch)) return kUnavailable;
  return {};
}

// A poisoned document reads as 0, which is also the first epoch, so this value alone does not show
// that the document is usable.
std::uint64_t BrowserService::renderer_epoch() const {
  auto document = document_.lock();
  return document ? (*document)->renderer_epoch : 0;
}

std::expected<std::optional<BrowserSurface>, BrowserError> BrowserService::surface_for_owner(
    const core::Uuid& token, std::uint64_t epoch, const BrowserSurfaceOwner& owner) const {
  return with_current_registry(
      token, epoch, [&owner](Registry& registry) -> std::expected<std::optional<BrowserSurface>, BrowserError> {
        auto id = registry.owners.find(owner);
        if (id == registry.owners.end()) return std::nullopt;
        auto surface = registry.surfaces.find(id->second);
        if (surface == registry.surfaces.end()) return std::nullopt;
        // Returned by value, since a reference into the map would outlive the locks.
        return surface->second;
      });
}

std::expected<void, BrowserError> BrowserService::reserve_owner(const core::Uuid& token, std::uint64_t epoch,
                                                                const BrowserSurfaceOwner& owner) {
  return with_current_registry(token, epoch, [&owner](Registry& registry) -> std::expected<void, BrowserError> {
    // Reservations count too, so creations running side by side cannot pass the limit together.
    // With 60 committed and 3 pending the sum is 63 and one more is let in; at 64 the next is
    // refused. A commit moves an owner from one count to the other and leaves the sum alone.
    if (registry.surfaces.size() + registry.pending.size() >= kMaxBrowserSurfaces) {
      return std::unexpected(BrowserError::Limit);
    }
    if (registry.pending.contains(owner)) return std::unexpected(BrowserError::Busy);
    registry.pending.insert(owner);
    return {};
  });
}

std::expected<void, BrowserError> BrowserService::commit_surface(const core::Uuid& token, std::uint64_t epoch,
                                                                 const BrowserSurfaceOwner& owner,
                                                                 const core::Uuid& surface_id, BrowserSurface surface) {
  return with_current_registry(token, epoch, [&](Registry& registry) -> std::expected<void, BrowserError> {
    // The reservation is erased before the other checks, so a refused commit still frees the owner
    // and its place in the limit.
    const bool was_pending = registry.pending.erase(owner) == 1;
    if (!was_pending || registry.owners.contains(owner) || registry.surfaces.contains(surface_id)) {
      return kUnavailable;
    }
    registry.owners.emplace(owner, surface_id);
    registry.surfaces.emplace(surface_id, std::move(surface));
    return {};
  });
}

std::expected<void, BrowserError> BrowserService::clear_pending_if_current(const core::Uuid& token,
                                                                           std::uint64_t epoch,
                                                                           const BrowserSurfaceOwner& owner) {
  auto document = document_.lock();
  if (!document) return kUnavailable;
  // This is why with_current_registry is not used: it would answer Unavailable for a stale
  // document. Here that case is a success, because retiring the document has already emptied the
  // pending set.
  if (!(*document)->current(token, epoch)) return {};
  auto registry = registry_.lock();
  if (!registry) return kUnavailable;
  (*registry)->pending.erase(owner);
  return {};
}

std::expected<BrowserSurface, BrowserError> BrowserService::authorized_surface(const core::Uuid& token,
                                                                               std::uint64_t epoch,
                                                                               const BrowserSurfaceOwner& owner,
                                                                               const core::Uuid& surface_id) const {
  if (!owner.valid() || surface_id.is_nil()) return std::unexpected(BrowserError::InvalidRequest);
  return with_current_registry(token, epoch, [&](Registry& registry) -> std::expected<BrowserSurface, BrowserError> {
    auto found = registry.surfaces.find(surface_id);
    // An id held by another owner gets the same answer as an unknown one, so the reply does not
    // reveal that the surface exists.
    if (found == registry.surfaces.end() || found->second.owner != owner) {
      return std::unexpected(BrowserError::NotFound);
    }
    return found->second;
  });
}

std::expected<void, BrowserError> BrowserService::remove_surface(const core::Uuid& token, std::uint64_t epoch,
                                                                 const BrowserSurfaceOwner& owner,
                                                                 const core::Uuid& surface_id) {
  return with_current_registry(token, epoch, [&](Registry& registry) -> std::expected<void, BrowserError> {
    auto found = registry.surfaces.find(surface_id);
    if (found == registry.surfaces.end() || found->second.owner != owner) {
      return std::unexpected(BrowserError::NotFound);
    }
    registry.surfaces.erase(found);
    // Both maps must lose the entry together; an owner left behind would make commit_surface
    // refuse that pane's next surface.
    registry.owners.erase(owner);
    return {};
  });
}

// The document lock is held from start to end, so no other thread sees the steps in between. The
// token and the active flag change first: if the registry turns out to be poisoned, the early
// return still leaves the old document shut out.
std::expected<void, BrowserError> BrowserService::retire_document(bool next_epoch) {
  auto document = document_.lock();
  if (!document) return kUnavailable;
  // From here on no call of the old document is accepted, whatever follows.
  (*document)->document_token = core::Uuid::v4();
  (*document)->active = false;
  {
    auto registry = registry_.lock();
    if (!registry) return kUnavailable;
    (*registry)->clear();
  }
  if (!next_epoch) return {};
  // The epoch must never wrap back to a used value. At the maximum the document stays inactive,
  // with its registry already emptied.
  if ((*document)->renderer_epoch == std::numeric_limits<std::uint64_t>::max()) return kUnavailable;
  ++(*document)->renderer_epoch;
  (*document)->active = true;
  return {};
}

std::expected<void, BrowserError> BrowserService::begin_renderer_navigation() { return retire_document(true); }

std::expected<void, BrowserError> BrowserService::disable_document_and_clear_registry() {
  return retire_document(false);
}

boost::asio::awaitable<bool> BrowserService::reset_native_on_main(platform::MainWindow* window) {
  if (window == nullptr) co_return false;
  // Room for one answer lets the main thread leave its result without waiting for this coroutine
  // to receive it.
  auto reply = std::make_shared<core::Channel<bool>>(1);
  auto closer = std::make_shared<ReplyCloser>(reply);
  // The task holds its own copy of the reset function and a share of the closer, so it does not
  // touch the service and may run after the service is gone.
  const bool posted = window->post_to_main_thread([closer, reset = reset_native_on_main_] {
    bool ok = false;
    try {
      ok = reset && reset();
    } catch (const std::exception&) {
      ok = false;
    }
    closer->reply->try_send(ok);
  });
  // Gives up this coroutine's share, leaving the task as the only holder. Otherwise a task dropped
  // unrun would never close the channel, and the recv below would wait forever.
  closer.reset();
  if (!posted) co_return false;
  std::optional<bool> answer = co_await reply->recv();
  // No value means that the channel closed without a report, which counts as a failed reset.
  co_return answer.value_or(false);
}

boost::asio::awaitable<void> BrowserService::compensate_uncommitted_surface(platform::MainWindowHandle window,
                                                                            core::Uuid surface_id,
                                                                            bool disable_on_failure) {
  auto closing = integration_->close(window, surface_id);
  platform::BrowserResult closed = co_await std::move(closing);
  if (closed) co_return;
  core::log_error("browser.compensating_close_failed");
  // Without the flag there is nothing to disable, so this step counts as done. It runs before the
  // reset, so that the old document is already refused while the native views are being dropped.
  const bool disabled = !disable_on_failure || disable_document_and_clear_registry().has_value();
  auto resetting = reset_native_on_main(window.get());
  const bool reset = co_await std::move(resetting);
  // Both must have worked. A successful reset with a document that could not be disabled still
  // ends with the window destroyed.
  if (reset && disabled) co_return;
  core::log_error("browser.compensating_reset_failed");
  if (!window) co_return;
  window->hide();
  window->destroy();
}

}  // namespace vz::browser
