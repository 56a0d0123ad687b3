// The commands that act on a committed surface: navigate, the toolbar's
// controls and the presentation.

#include <optional>
#include <string>
#include <utility>

#include "browser/browser_command_steps.hpp"
#include "browser/browser_commands.hpp"
#include "libs/core/try.hpp"
#include "platform/browser/browser_navigation.hpp"
#include "platform/browser/system_browser.hpp"

namespace vz::browser {
namespace {

namespace steps = command_steps;
using steps::Answer;
using steps::Step;

// The surface a control or navigation acts on, and where.
struct Acting {
  // The coroutines below take this struct by value, so each frame keeps the service and its share
  // of the surface's record alive while it is suspended.
  std::shared_ptr<BrowserService> service;
  platform::MainWindowHandle window;
  core::Uuid token;
  std::uint64_t epoch = 0;
  BrowserSurface surface;

  // True while the document that sent the request is still the one in use. It says nothing about
  // whether the surface is still registered. The steps below ask again after a native call,
  // because a renderer navigation can come in while they are suspended.
  bool current() const { return service->ensure_document(token, epoch).has_value(); }
  platform::BrowserIntegration& native() const { return service->integration(); }
};

// The view's load reports so far, once `check` passed on the metadata.
template <typename Check>
std::expected<std::uint64_t, BrowserError> reports_after(const BrowserSurface& surface, Check check) {
  // The check and the count happen in one visit to the metadata, so the count belongs to the same
  // state that passed. When `check` fails, its error is returned and no count is given.
  return steps::with_metadata(surface, [&check](BrowserMetadata& m) -> std::expected<std::uint64_t, BrowserError> {
    VZ_TRY(check(m));
    return m.load_reports;
  });
}

// Loads `url` natively and records it; the metadata stays as it was when
// the load fails. `reports` is the view's count of load reports before the
// load was issued.
boost::asio::awaitable<Step> load_and_accept(Acting acting, boost::urls::url url, std::uint64_t reports) {
  // Asked before the load as well, so that nothing is issued for a document that has already gone.
  if (!acting.current()) co_return kUnavailable;
  auto loading = acting.native().load_url(acting.window, acting.surface.id, url);
  platform::BrowserResult loaded = co_await std::move(loading);
  // A document that changed during the load gets the same answer as a failed load. The view may
  // have loaded the page by then, but the record is not touched.
  if (!acting.current() || !loaded) co_return kUnavailable;
  // The earlier count goes along so that the metadata can compare it with its own. With 4 taken
  // before the load and 5 now, one report came in while the load was under way.
  co_return steps::record(acting.surface,
                          [&url, reports](BrowserMetadata& m) { return m.accept_issued_navigation(url, reports); });
}

boost::asio::awaitable<Step> step_history(Acting acting, BrowserNavigationAction action) {
  using Target = std::optional<std::pair<boost::urls::url, std::uint64_t>>;
  // Three outcomes: an error, no value when there is no entry to go to, or the address with the
  // count of load reports. Address and count are taken in one visit, before the load is issued.
  auto target =
      steps::with_metadata(acting.surface, [action](BrowserMetadata& m) -> std::expected<Target, BrowserError> {
        std::optional<boost::urls::url> entry = m.navigation_target(action);
        if (!entry) return std::nullopt;
        // An address that could not be recorded is refused before the native side hears of it. The
        // pending target has to be cleared here, because this path returns before the cleanup that
        // follows a failed load.
        if (auto recordable = m.ensure_accept_navigation(*entry); !recordable) {
          m.pending_history_target.reset();
          return std::unexpected(recordable.error());
        }
        return std::pair{std::move(*entry), m.load_reports};
      });
  if (!target) co_return std::unexpected(target.error());
  // At either end of the history nothing happens.
  if (!*target) co_return Step();
  // `acting` is copied, not moved, because its surface is needed again when the load fails. The
  // address can be moved, as nothing reads it later.
  auto loading = load_and_accept(acting, std::move((*target)->first), (*target)->second);
  Step loaded = co_await std::move(loading);
  // Covers each way the load can fail, a changed document included, so no pending target is left
  // behind by a step that did not happen.
  if (!loaded) steps::clear_pending_target(acting.surface);
  co_return loaded;
}

boost::asio::awaitable<Step> reload(Acting acting) {
  // An error from `ensure_loading` ends the reload here, before the page is touched. Otherwise the
  // count of load reports is kept for the record made after the native call.
  auto reports = reports_after(acting.surface, [](BrowserMetadata& m) { return m.ensure_loading(true); });
  if (!reports) co_return std::unexpected(reports.error());
  if (!acting.current()) co_return kUnavailable;
  auto reloading = acting.native().reload(acting.window, acting.surface.id);
  platform::BrowserResult reloaded = co_await std::move(reloading);
  // As with a load, the metadata changes only when the native call succeeded and the document is
  // still the same.
  if (!acting.current() || !reloaded) co_return kUnavailable;
  co_return steps::record(acting.surface,
                          [before = *reports](BrowserMetadata& m) { return m.accept_issued_reload(before); });
}

boost::asio::awaitable<Step> stop(Acting acting) {
  auto stopping = acting.native().stop(acting.window, acting.surface.id);
  platform::BrowserResult stopped = co_await std::move(stopping);
  // The loading mark is cleared only after a native stop that succeeded for a document that is
  // still current. Otherwise the metadata stays as it was and no reader is woken.
  if (!stopped || !acting.current()) co_return kUnavailable;
  // The result is kept and looked at only after the readers are woken, so they wake even when the
  // change is refused.
  auto changed = steps::with_metadata(acting.surface, [](BrowserMetadata& m) { return m.set_loading(false); });
  // A stop always wakes the readers, changed or not.
  acting.surface.updates->notify_all();
  if (!changed) co_return std::unexpected(changed.error());
  co_return Step();
}

// A failed stop is still recorded as off; a failed start changes nothing.
boost::asio::awaitable<Step> design_mode(Acting acting, bool on) {
  // Asks first whether the switch is allowed, so a refused one never reaches the native side. `ok`
  // is itself a Step and is returned with its error.
  if (auto ok = steps::with_metadata(acting.surface, [on](BrowserMetadata& m) { return m.ensure_design_mode(on); });
      !ok) {
    co_return ok;
  }
  if (!acting.current()) co_return kUnavailable;
  auto switching = acting.native().set_design_mode(acting.window, acting.surface.id, on);
  platform::BrowserResult switched = co_await std::move(switching);
  // Comes before the recording, so not even a failed stop is recorded once the document has
  // changed.
  if (!acting.current()) co_return kUnavailable;
  // With `on` false this holds whatever the native side answered. With `on` true it needs a
  // successful switch.
  if (switched || !on) {
    if (auto kept = steps::record(acting.surface, [on](BrowserMetadata& m) { return m.set_design_mode(on); }); !kept) {
      co_return kept;
    }
  }
  // A failed stop arrives here after it was recorded as off, so the caller still gets an error
  // although the metadata has changed.
  if (!switched) co_return kUnavailable;
  co_return Step();
}

// The page as it is, in the user's own browser; the surface is unchanged.
boost::asio::awaitable<Step> open_external(Acting acting, std::shared_ptr<platform::SystemBrowser> system_browser) {
  // Copies the address out of the metadata, so nothing refers into the shared record during the
  // await below.
  auto address = steps::with_metadata(
      acting.surface,
      [](BrowserMetadata& m) -> std::expected<std::string, BrowserError> { return std::string(m.url.buffer()); });
  if (!address) co_return std::unexpected(address.error());
  auto opening = system_browser->open_system_browser(std::move(*address));
  auto opened = co_await std::move(opening);
  // The page may already be open in the user's browser when this answers unavailable, because the
  // document can change while the call runs.
  if (!opened || !acting.current()) co_return kUnavailable;
  co_return Step();
}

boost::asio::awaitable<Step> act(Acting acting, BrowserNavigationAction action,
                                 std::shared_ptr<platform::SystemBrowser> system_browser) {
  // Moves `acting` into the one coroutine that fits the action and passes its result on unchanged.
  switch (action) {
    case BrowserNavigationAction::Back:
    case BrowserNavigationAction::Forward: {
      auto stepping = step_history(std::move(acting), action);
      co_return co_await std::move(stepping);
    }
    case BrowserNavigationAction::Reload: {
      auto reloading = reload(std::move(acting));
      co_return co_await std::move(reloading);
    }
    case BrowserNavigationAction::Stop: {
      auto stopping = stop(std::move(acting));
      co_return co_await std::move(stopping);
    }
    case BrowserNavigationAction::StartDesignMode:
    case BrowserNavigationAction::StopDesignMode: {
      // One coroutine serves both actions; `on` is true only for StartDesignMode.
      auto switching = design_mode(std::move(acting), action == BrowserNavigationAction::StartDesignMode);
      co_return co_await std::move(switching);
    }
    case BrowserNavigationAction::OpenExternal: {
      auto opening = open_external(std::move(acting), std::move(system_browser));
      co_return co_await std::move(opening);
    }
  }
  // Reached only by a value that is none of the actions above.
  co_return kUnavailable;
}

// The common checks and the surface lookup.
template <typename Request>
boost::asio::awaitable<Answer<std::pair<Acting, core::AsyncMutex::Guard>>> find_acting(
    std::string caller, std::shared_ptr<BrowserService> service, std::shared_ptr<platform::BrowserWindows> windows,
    std::shared_ptr<chat::ChatService> chat, Request request) {
  // Admission comes before the lookup, because the lookup needs the epoch that admission answers
  // with. `service` is copied here since it is used again below.
  auto admitting =
      steps::admit(service, std::move(windows), std::move(chat), steps::sender_of(std::move(caller), request));
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(admitted.error());
  const core::Uuid token = request.browser_document_token;
  // Token and epoch come from the same admission, so a document replaced since then is refused
  // here.
  auto surface = service->authorized_surface(token, admitted->epoch, request.target.owner(), request.target.surface_id);
  if (!surface) co_return steps::refuse(surface.error());
  // The guard travels back with the surface, so the caller holds the operation until its own frame
  // ends. Dropping it here would let another operation start before this one has acted.
  co_return std::pair{Acting{.service = service,
                             .window = std::move(admitted->window),
                             .token = token,
                             .epoch = admitted->epoch,
                             .surface = std::move(*surface)},
                      std::move(admitted->operation)};
}

boost::asio::awaitable<Answer<BrowserSurfaceView>> control_surface(
    std::string caller, std::shared_ptr<BrowserService> service, std::shared_ptr<platform::BrowserWindows> windows,
    std::shared_ptr<chat::ChatService> chat, std::shared_ptr<platform::SystemBrowser> system_browser,
    ControlBrowserSurfaceRequest request) {
  // Checked before admission, so a request with a different version is answered without taking the
  // operation. A lower version gets the same answer as a higher one.
  if (request.supported_schema_version != kBrowserSchemaVersion) co_return std::unexpected(steps::kNewerSchema);
  auto finding = find_acting(std::move(caller), std::move(service), std::move(windows), std::move(chat), request);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(found.error());
  // Passes a copy and keeps `found`, which holds the guard and the surface for the answer.
  auto acting = act(found->first, request.action, std::move(system_browser));
  Step acted = co_await std::move(acting);
  if (!acted) co_return steps::refuse(acted.error());
  // The copies share one metadata record, so the view shows what the action has just recorded.
  co_return steps::view_of(found->first.surface);
}

// Admits and looks up by itself instead of through `find_acting`, so that the address check can
// stand between the two. A bad address is therefore an invalid request even when the surface is
// gone. `admitted` stays in this frame and keeps the guard until the answer is made.
boost::asio::awaitable<Answer<BrowserSurfaceView>> navigate_surface(std::string caller,
                                                                    std::shared_ptr<BrowserService> service,
                                                                    std::shared_ptr<platform::BrowserWindows> windows,
                                                                    std::shared_ptr<chat::ChatService> chat,
                                                                    NavigateBrowserSurfaceRequest request) {
  if (request.supported_schema_version != kBrowserSchemaVersion) co_return std::unexpected(steps::kNewerSchema);
  auto admitting =
      steps::admit(service, std::move(windows), std::move(chat), steps::sender_of(std::move(caller), request));
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(admitted.error());
  // The address is checked before the surface is looked up.
  std::optional<boost::urls::url> url = platform::validate_browser_navigation(request.url);
  if (!url) co_return steps::refuse(BrowserError::InvalidRequest);
  const core::Uuid token = request.browser_document_token;
  auto surface = service->authorized_surface(token, admitted->epoch, request.target.owner(), request.target.surface_id);
  if (!surface) co_return steps::refuse(surface.error());
  // The metadata may refuse the address before anything is loaded. The count is taken here too,
  // ahead of the load, as `load_and_accept` requires.
  auto reports = reports_after(*surface, [&url](BrowserMetadata& m) { return m.ensure_accept_navigation(*url); });
  if (!reports) co_return steps::refuse(reports.error());
  // Window and surface are copied, because the surface is read again for the view at the end.
  Acting acting{
      .service = service, .window = admitted->window, .token = token, .epoch = admitted->epoch, .surface = *surface};
  auto loading = load_and_accept(acting, std::move(*url), *reports);
  Step loaded = co_await std::move(loading);
  if (!loaded) co_return steps::refuse(loaded.error());
  co_return steps::view_of(*surface);
}

boost::asio::awaitable<Answer<BrowserSurfaceView>> present_surface(std::string caller,
                                                                   std::shared_ptr<BrowserService> service,
                                                                   std::shared_ptr<platform::BrowserWindows> windows,
                                                                   std::shared_ptr<chat::ChatService> chat,
                                                                   UpdateBrowserSurfacePresentationRequest request) {
  if (request.supported_schema_version != kBrowserSchemaVersion) co_return std::unexpected(steps::kNewerSchema);
  // `service` is copied and not moved, because the presentation update below still uses it.
  auto finding = find_acting(std::move(caller), service, std::move(windows), std::move(chat), request);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(found.error());
  Acting& acting = found->first;
  // The surface first: a gone surface is not found whatever its bounds.
  auto bounds = validate(request.bounds.bounds());
  if (!bounds) co_return steps::refuse(bounds.error());
  // A second check that needs the window: the bounds passed on their own above, and here they are
  // fitted to it. This can fail with an error of its own.
  auto clamped = clamp_bounds(*acting.window, *bounds);
  if (!clamped) co_return steps::refuse(clamped.error());
  auto presenting = update_surface_presentation(*service, acting.window, acting.token, acting.epoch, *clamped,
                                                acting.surface, request.visible);
  Step presented = co_await std::move(presenting);
  if (!presented) co_return steps::refuse(presented.error());
  // The update suspends, so the document is checked once more before the view is handed out.
  if (!acting.current()) co_return steps::refuse(BrowserError::Unavailable);
  co_return steps::view_of(acting.surface);
}

}  // namespace

BrowserAnswer<BrowserSurfaceView> navigate_browser_surface_body(domain::CommandCaller caller,
                                                                std::shared_ptr<BrowserService> service,
                                                                std::shared_ptr<platform::BrowserWindows> windows,
                                                                std::shared_ptr<chat::ChatService> chat,
                                                                NavigateBrowserSurfaceRequest request) {
  // The label is copied into a string that the coroutine owns, so the caller's text need not
  // outlive this call.
  return navigate_surface(std::string(caller.label), std::move(service), std::move(windows), std::move(chat),
                          std::move(request));
}

BrowserAnswer<BrowserSurfaceView> control_browser_surface_body(domain::CommandCaller caller,
                                                               std::shared_ptr<BrowserService> service,
                                                               std::shared_ptr<platform::BrowserWindows> windows,
                                                               std::shared_ptr<chat::ChatService> chat,
                                                               std::shared_ptr<platform::SystemBrowser> system_browser,
                                                               ControlBrowserSurfaceRequest request) {
  // `system_browser` is passed on for the one action that opens the page outside the application.
  return control_surface(std::string(caller.label), std::move(service), std::move(windows), std::move(chat),
                         std::move(system_browser), std::move(request));
}

BrowserAnswer<BrowserSurfaceView> update_browser_surface_presentation_body(
    domain::CommandCaller caller, std::shared_ptr<BrowserService> service,
    std::shared_ptr<platform::BrowserWindows> windows, std::shared_ptr<chat::ChatService> chat,
    UpdateBrowserSurfacePresentationRequest request) {
  // The arguments are moved into the coroutine's frame, which keeps them until the answer is
  // ready.
  return present_surface(std::string(caller.label), std::move(service), std::move(windows), std::move(chat),
                         std::move(request));
}

}  // namespace vz::browser
