/*
 * Takes a browser surface through hide, move and show on the native side while its metadata record
 * follows, and folds native events back into that same record. The record is changed under its
 * lock, which is released before readers are woken or a native call is awaited. A poisoned record
 * cannot be locked: the functions then answer Unavailable and the event handler false. The
 * document is checked again after each native step, as the page may change while the coroutine is
 * suspended.
 */
#include "browser/surface_presentation.hpp"

#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "libs/core/json/json_codec.hpp"

namespace vz::browser {
namespace {

namespace codec = core::codec;
namespace event = platform::surface_event;

// The order of the fields is the order of the members in the written JSON.
constexpr auto kSurfaceView = codec::record<BrowserSurfaceView>(
    "BrowserSurfaceView", codec::field("schemaVersion", &BrowserSurfaceView::schema_version),
    codec::field("surfaceId", &BrowserSurfaceView::surface_id),
    codec::field("descriptorId", &BrowserSurfaceView::descriptor_id),
    codec::field("revision", &BrowserSurfaceView::revision),
    codec::field("displayUrl", &BrowserSurfaceView::display_url),
    codec::field("transportSecurity", &BrowserSurfaceView::transport_security),
    codec::field("title", &BrowserSurfaceView::title), codec::field("loading", &BrowserSurfaceView::loading),
    codec::field("canGoBack", &BrowserSurfaceView::can_go_back),
    codec::field("canGoForward", &BrowserSurfaceView::can_go_forward),
    codec::field("visible", &BrowserSurfaceView::visible),
    codec::field("designMode", &BrowserSurfaceView::design_mode));

bool within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

// Applies one event to the locked metadata; nothing when it is ignored.
std::optional<std::expected<bool, BrowserError>> apply_event(BrowserMetadata& metadata,
                                                             const platform::BrowserSurfaceEvent& happened) {
  // The answer has three layers: nothing for an ignored event, an error for a refused one, and
  // otherwise a bool that is true when readers have something new to see.
  return std::visit(
      [&metadata](const auto& e) -> std::optional<std::expected<bool, BrowserError>> {
        using Event = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<Event, event::NavigationStarted>) {
          return metadata.accept_navigation(e.url);
        } else if constexpr (std::is_same_v<Event, event::Displayed>) {
          // Counted before the address is reconciled, so a report that changes nothing still
          // counts.
          ++metadata.load_reports;
          return metadata.reconcile_displayed(e.url, e.loading);
        } else if constexpr (std::is_same_v<Event, event::TitleChanged>) {
          return metadata.set_title(e.title);
        } else {
          // A re-read address says nothing while a load or a back/forward
          // move is under way: the load's own events settle it.
          if (metadata.loading || metadata.pending_history_target) return std::nullopt;
          // Only the fragment moved and the current history entry is still the shown page, so that
          // entry is replaced. From b?q=1, b?q=1#part keeps the history at its length, while b?q=2
          // falls through and becomes a new entry.
          if (differs_only_in_fragment(e.url, metadata.url) &&
              same_url(metadata.history[metadata.history_index], metadata.url)) {
            return metadata.move_in_page(e.url);
          }
          // The guard above has ruled out a load under way, hence false.
          return metadata.reconcile_displayed(e.url, false);
        }
      },
      happened);
}

// The native view is hidden again after a failed show, whatever that answers.
boost::asio::awaitable<void> hide_again(const BrowserService& service, platform::MainWindowHandle window,
                                        core::Uuid surface_id, core::Uuid token, std::uint64_t epoch) {
  // Runs even when the document is gone: a show also counts as failed when the native call worked
  // but a check after it did not, and the view is then on screen.
  auto hiding = service.integration().set_visible(window, surface_id, false);
  (void)co_await std::move(hiding);
  (void)service.ensure_document(token, epoch);
}

// Step 1: the whole sequence may need two revision steps (hidden, shown).
std::expected<void, BrowserError> check_revision_room(const BrowserSurface& surface, bool show) {
  auto metadata = surface.metadata->lock();
  if (!metadata) return kUnavailable;
  // One step if there is something to hide, one more to show. At one below the maximum, a visible
  // surface can be hidden (1) but not hidden and shown (2).
  const std::uint64_t steps = ((*metadata)->visible ? 1 : 0) + (show ? 1 : 0);
  // The first test keeps the unsigned subtraction from wrapping round.
  if ((*metadata)->revision > kMaxBrowserRevision || kMaxBrowserRevision - (*metadata)->revision < steps) {
    return kUnavailable;
  }
  return {};
}

}  // namespace

std::expected<BrowserSurfaceBounds, BrowserError> validate(const BrowserSurfaceBounds& bounds) {
  if (!within(bounds.zoom, kMinBrowserZoom, kMaxBrowserZoom) || !within(bounds.x, 0, kMaxBrowserCoordinate) ||
      !within(bounds.y, 0, kMaxBrowserCoordinate) || !within(bounds.width, 1, kMaxBrowserCoordinate) ||
      !within(bounds.height, 1, kMaxBrowserCoordinate)) {
    return std::unexpected(BrowserError::InvalidRequest);
  }
  return bounds;
}

std::expected<BrowserSurfaceBounds, BrowserError> clamp_bounds(const platform::MainWindow& window,
                                                               const BrowserSurfaceBounds& bounds) {
  const std::optional<double> scale = window.scale_factor();
  const std::optional<platform::PhysicalSize> size = window.inner_size();
  if (!scale || !size) return kUnavailable;
  // The shell reports a positive, finite factor; anything else is a window
  // that cannot be measured.
  if (!std::isfinite(*scale) || *scale <= 0) return kUnavailable;
  // Physical to logical pixels: 2,000 at a factor of 2 is 1,000, so bounds at x 900 with width 400
  // are cut to 100.
  const double width = size->width / *scale;
  const double height = size->height / *scale;
  // Starting exactly on the far edge counts as outside, so the differences below stay above zero.
  if (bounds.x >= width || bounds.y >= height) return std::unexpected(BrowserError::InvalidRequest);
  BrowserSurfaceBounds clipped = bounds;
  clipped.width = std::min(bounds.width, width - bounds.x);
  clipped.height = std::min(bounds.height, height - bounds.y);
  return clipped;
}

std::expected<void, BrowserError> set_surface_visibility(const BrowserSurface& surface, bool visible) {
  std::expected<bool, BrowserError> changed = kUnavailable;
  {
    auto metadata = surface.metadata->lock();
    if (!metadata) return kUnavailable;
    changed = (*metadata)->set_visible(visible);
  }
  if (!changed) return std::unexpected(changed.error());
  // Outside the block, so a woken reader does not find the lock still held here. Setting the value
  // it already had wakes nobody.
  if (*changed) surface.updates->notify_all();
  return {};
}

// `service` is a reference used after every wait, so the caller keeps it alive until the task
// ends; the other arguments live in the coroutine's frame.
boost::asio::awaitable<std::expected<void, BrowserError>> update_surface_presentation(
    const BrowserService& service, platform::MainWindowHandle window, core::Uuid token, std::uint64_t epoch,
    BrowserSurfaceBounds bounds, BrowserSurface surface, bool visible) {
  platform::BrowserIntegration& native = service.integration();
  // Asked before anything changes: a surface without room keeps its state and gets no native call.
  if (auto room = check_revision_room(surface, visible); !room) co_return room;
  if (auto hidden = set_surface_visibility(surface, false); !hidden) co_return hidden;

  auto hiding = native.set_visible(window, surface.id, false);
  platform::BrowserResult hid = co_await std::move(hiding);
  // A native success is not enough, since the page may have navigated during the wait. No show has
  // been asked for yet, so there is nothing to undo.
  if (!hid || !service.ensure_document(token, epoch)) co_return kUnavailable;

  if (!service.ensure_document(token, epoch)) co_return kUnavailable;
  auto moving = native.set_bounds(window, surface.id, bounds);
  platform::BrowserResult moved = co_await std::move(moving);
  if (!moved || !service.ensure_document(token, epoch)) co_return kUnavailable;

  if (!visible) co_return std::expected<void, BrowserError>();

  // From here on errors are gathered in `shown` instead of returned, so that every failure reaches
  // the hide at the end.
  std::expected<void, BrowserError> shown = service.ensure_document(token, epoch);
  if (shown) {
    auto showing = native.set_visible(window, surface.id, true);
    platform::BrowserResult showed = co_await std::move(showing);
    shown = showed ? service.ensure_document(token, epoch) : kUnavailable;
  }
  // Written last; if the record was poisoned during the wait, this fails and the native view is
  // hidden again.
  if (shown) shown = set_surface_visibility(surface, true);
  if (shown) co_return shown;
  auto undoing = hide_again(service, window, surface.id, token, epoch);
  co_await std::move(undoing);
  co_return shown;
}

platform::BrowserEventHandler surface_event_handler_with_updates(SharedMetadata metadata,
                                                                 std::shared_ptr<SurfaceUpdates> updates) {
  return [metadata = std::move(metadata), updates = std::move(updates)](const platform::BrowserSurfaceEvent& happened) {
    std::optional<std::expected<bool, BrowserError>> applied;
    {
      auto locked = metadata->lock();
      if (!locked) return false;
      applied = apply_event(**locked, happened);
    }
    // The outer test is for an ignored event, the inner for a refused one; an event that was
    // applied without a change still answers true.
    if (!applied || !*applied) return false;
    if (**applied) updates->notify_all();
    return true;
  };
}

std::expected<BrowserSurfaceView, BrowserError> surface_view(const core::Uuid& descriptor_id,
                                                             const core::Uuid& surface_id,
                                                             const BrowserSurface& surface) {
  // Held until the view is built, so all its members belong to one revision.
  auto metadata = surface.metadata->lock();
  if (!metadata) return kUnavailable;
  const BrowserMetadata& m = **metadata;
  if (m.revision > kMaxBrowserRevision) return kUnavailable;
  return BrowserSurfaceView{.schema_version = 1,
                            .surface_id = surface_id,
                            .descriptor_id = descriptor_id,
                            .revision = m.revision,
                            .display_url = display_url(m.url),
                            .transport_security = std::string(name(transport_security(m.url))),
                            .title = m.title,
                            .loading = m.loading,
                            .can_go_back = m.can_go_back(),
                            .can_go_forward = m.can_go_forward(),
                            .visible = m.visible,
                            .design_mode = m.design_mode};
}

VZ_DESCRIBE(kSurfaceView)

core::Json to_json(const BrowserSurfaceView& view) { return kSurfaceView.write(view); }

}  // namespace vz::browser
