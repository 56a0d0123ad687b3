/*
 * Hosts isolated browser views inside the main window and drives them from coroutines. Each
 * request is posted to the main thread, where a step borrows the one registry of surfaces, acts on
 * WebKit and answers through a channel. An open takes two steps, registering a hidden view and
 * then starting its first load, with a lease that undoes the work if the open is given up. A
 * follower then polls the address until the surface is gone. Surfaces are matched by id plus a
 * token fresh for every open, so late work cannot touch a successor with the same id.
 */
#include "app/shell/browser_surface.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <utility>

#include "app/shell/app_handle.hpp"
#include "app/shell/browser_surface_policy.hpp"
#include "app/shell/browser_surface_profiles.hpp"
#include "app/shell/main_thread.hpp"
#include "browser/design_mode/design_mode.hpp"
#include "browser/surface_presentation.hpp"
#include "libs/core/async/channel.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/log.hpp"
#include "platform/browser/browser_navigation.hpp"

namespace vz::app::shell::browser_surface {
namespace {

namespace policy = browser_surface_policy;
using platform::BrowserResult;
using Step = std::function<BrowserResult()>;

// The pause before each address reading, so a change no other caller reports is noticed after
// roughly a quarter of a second.
constexpr std::chrono::milliseconds kFollowEvery{250};
// Counts failures in a row. Eight of them, each after a 250 ms pause, end the follower after about
// 2 seconds plus the time the posts took; one success starts the count again.
constexpr int kMaxFollowFailures = 8;
// The longest a failed open waits for its own clean-up before it answers the caller.
constexpr std::chrono::seconds kAbortBound{1};

BrowserResult unavailable() { return std::unexpected(core::PlatformError::Unavailable); }
BrowserResult invalid() { return std::unexpected(core::PlatformError::InvalidRequest); }

bool valid_bounds(const platform::BrowserSurfaceBounds& bounds) { return vz::browser::validate(bounds).has_value(); }
bool valid_address(const boost::urls::url& url) {
  return platform::validate_browser_navigation(url.buffer()).has_value();
}

struct HostedWebView {
  platform::MainWindowHandle window;
  std::unique_ptr<policy::BuiltView> view;
  std::unique_ptr<SurfaceProfile> profile;
  // Made anew for every open. Work that outlives a step carries it along and compares it, because
  // the id alone may by then belong to a later surface.
  core::Uuid open_token;
  // The zoom last given to the view; place() compares against it to skip needless changes.
  double zoom = 1.0;
  // False between the two steps of an open. Until it is set, with_live refuses the surface and no
  // address is reported for it.
  bool load_started = false;
  // Survives page loads, which is how rearm_design_mode knows to evaluate the picker again on a
  // new page.
  bool design_mode_armed = false;

  // The hooks and the view go first, the profile folder last.
  ~HostedWebView() {
    // The resets are spelled out because members are destroyed in reverse order of declaration,
    // which would take the profile away before the view that was built on its folder.
    view.reset();
    window.reset();
    profile.reset();
  }
};

// Main thread only. Never freed: the process ends with it.
struct RawBrowserHost {
  std::map<core::Uuid, std::unique_ptr<HostedWebView>> surfaces;
  // A plain bool is enough, since it guards against re-entry on the main thread and not against
  // other threads.
  bool in_use = false;
};

RawBrowserHost& raw_host() {
  static auto* host = new RawBrowserHost;
  return *host;
}

// The registry for one step; empty while another step holds it.
class Borrowed {
 public:
  // A second borrow can be attempted when a GTK or WebKit call inside a step calls back into this
  // code. It comes out empty, so the nested step gives up instead of changing the map under the
  // outer step's iterators and references.
  Borrowed() : held_(!raw_host().in_use) {
    if (held_) raw_host().in_use = true;
  }
  ~Borrowed() {
    // Only the borrow that set the flag clears it; an empty one ending inside a step must leave
    // the outer hold in place.
    if (held_) raw_host().in_use = false;
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  explicit operator bool() const { return held_; }
  // Does not look at held_, so test the object as a bool before going through it.
  RawBrowserHost* operator->() const { return &raw_host(); }

 private:
  bool held_;
};

// Needs the view still alive and in its parent, so callers run it before they hide or destroy the
// view. Otherwise keyboard input could stay with a view the user no longer sees.
void release_focus_to_shell(HostedWebView& hosted) {
  GtkWidget* parent = gtk_widget_get_parent(hosted.view->widget());
  GdkWindow* parent_window = parent != nullptr ? gtk_widget_get_window(parent) : nullptr;
  // Window-level focus moves to the parent's GDK window first, then widget focus goes to the main
  // web view below. The 0 is GDK's current-time value.
  if (parent_window != nullptr) gdk_window_focus(parent_window, 0);
  WebKitWebView* main_view = hosted.window ? hosted.window->native_web_view() : nullptr;
  if (main_view == nullptr) {
    core::log_warn("browser.shell_refocus_failed");
    return;
  }
  gtk_widget_grab_focus(GTK_WIDGET(main_view));
}

// Gives focus back, hides the view and drops the entry (and its profile).
void drop(RawBrowserHost& host, std::map<core::Uuid, std::unique_ptr<HostedWebView>>::iterator entry) {
  // Ownership leaves the map before the erase, which would otherwise destroy the view at once. The
  // registry no longer lists the surface while the view is still there to give up focus and be
  // hidden.
  std::unique_ptr<HostedWebView> hosted = std::move(entry->second);
  host.surfaces.erase(entry);
  release_focus_to_shell(*hosted);
  gtk_widget_hide(hosted->view->widget());
  hosted.reset();
}

// Succeeds without doing anything when the id is unknown or now carries another token. It can
// therefore run twice for one open, and cannot remove a surface opened by someone else.
BrowserResult abort_open(const core::Uuid& id, const core::Uuid& token) {
  Borrowed host;
  if (!host) return unavailable();
  if (id.is_nil() || token.is_nil()) return invalid();
  auto entry = host->surfaces.find(id);
  if (entry == host->surfaces.end() || entry->second->open_token != token) return {};
  drop(raw_host(), entry);
  return {};
}

// The caller must already hold the registry. False means the surface is gone or was replaced, and
// tells the follower to stop; true means keep going, even if there was no address to report.
bool sync_address_locked(const core::Uuid& id, const core::Uuid& token) {
  auto entry = raw_host().surfaces.find(id);
  if (entry == raw_host().surfaces.end() || entry->second->open_token != token) return false;
  HostedWebView& hosted = *entry->second;
  if (!hosted.load_started) return true;
  const gchar* uri = webkit_web_view_get_uri(hosted.view->view());
  // A view without an address yields null, which is validated as an empty string. An address that
  // does not pass is left unreported, and the follower simply tries again later.
  std::optional<boost::urls::url> url = platform::validate_browser_navigation(uri != nullptr ? uri : "");
  if (!url) return true;
  // The handler lives in the view's hooks; a copy keeps it while it runs.
  platform::BrowserEventHandler events = hosted.view->events();
  // Runs while the registry is borrowed, so a handler that directly ran another step from here
  // would find it busy.
  if (events) (void)events(platform::surface_event::AddressObserved{*url});
  return true;
}

// Runs `act` on a registered surface whose first load has started.
BrowserResult with_live(const core::Uuid& id, const std::function<BrowserResult(HostedWebView&)>& act) {
  Borrowed host;
  if (!host) return unavailable();
  if (id.is_nil()) return invalid();
  auto entry = host->surfaces.find(id);
  if (entry == host->surfaces.end() || !entry->second->load_started) return unavailable();
  return act(*entry->second);
}

// Closes the channel when its last shared owner goes away. A posted task that is destroyed without
// answering thus wakes the waiting coroutine instead of leaving it suspended.
template <typename R>
struct ReplyCloser {
  explicit ReplyCloser(std::shared_ptr<core::Channel<R>> channel) : reply(std::move(channel)) {}
  ReplyCloser(const ReplyCloser&) = delete;
  ReplyCloser& operator=(const ReplyCloser&) = delete;
  ~ReplyCloser() { reply->close(); }
  std::shared_ptr<core::Channel<R>> reply;
};

// Posts `step` to the main thread and awaits its answer; none when the post
// failed or the step was dropped unrun.
template <typename R>
boost::asio::awaitable<std::optional<R>> dispatch_to_main(platform::MainWindowHandle window, std::function<R()> step) {
  // Room for one answer is enough, so the main thread can leave it and move on without waiting for
  // the reader.
  auto reply = std::make_shared<core::Channel<R>>(1);
  auto closer = std::make_shared<ReplyCloser<R>>(reply);
  const bool posted =
      window->post_to_main_thread([closer, step = std::move(step)] { (void)closer->reply->try_send(step()); });
  // Gives up the coroutine's own share, leaving the posted task as the sole owner. If this share
  // were kept, a task dropped unrun would not close the channel and the wait below would not end.
  closer.reset();
  if (!posted) co_return std::nullopt;
  co_return co_await reply->recv();
}

// Folds a missing answer into unavailable, so callers need not tell a failed post from a step that
// could not act.
boost::asio::awaitable<BrowserResult> on_main(platform::MainWindowHandle window, Step step) {
  auto answering = dispatch_to_main<BrowserResult>(std::move(window), std::move(step));
  std::optional<BrowserResult> answer = co_await std::move(answering);
  co_return answer.value_or(unavailable());
}

// The answer of a main-thread step that finishes later, from a callback of
// the main loop.
using Reply = std::function<void(BrowserResult)>;

// Posts `step` to the main thread and awaits the answer it hands to its
// reply; unavailable when the post failed or the reply was dropped unused.
boost::asio::awaitable<BrowserResult> on_main_answering(platform::MainWindowHandle window,
                                                        std::function<void(Reply)> step) {
  auto reply = std::make_shared<core::Channel<BrowserResult>>(1);
  auto closer = std::make_shared<ReplyCloser<BrowserResult>>(reply);
  const bool posted = window->post_to_main_thread([closer, step = std::move(step)] {
    // The closer moves on into the reply, so the channel stays open after `step` returns and for
    // as long as any copy of the reply lives. A callback may answer later, and dropping every copy
    // still ends the wait.
    step([closer](BrowserResult answer) { (void)closer->reply->try_send(answer); });
  });
  closer.reset();
  if (!posted) co_return unavailable();
  std::optional<BrowserResult> answer = co_await reply->recv();
  co_return answer.value_or(unavailable());
}

// ---------------------------------------------------------------------------
// Design Mode.

// Main thread: evaluates `script` in the page's own script world; `done`
// learns whether it ran to its end.
void evaluate_in_page(WebKitWebView* view, std::string_view script, std::function<void(bool)> done) {
  // The C callback can carry just one pointer, so the function goes to the heap and is taken back
  // into a unique_ptr there, which frees it after the call.
  auto* waiting = new std::function<void(bool)>(std::move(done));
  // The length is passed explicitly because a string_view need not end in a null character.
  webkit_web_view_evaluate_javascript(
      view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // A script that throws gives no value but an error. The value itself is discarded; having
        // one is the sign of success.
        const bool ran = value != nullptr;
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        (*done)(ran);
      },
      waiting);
}

// Main thread: marks the surface armed once the picker runs in its page,
// unless it was closed or replaced meanwhile.
BrowserResult arm(const core::Uuid& id, const core::Uuid& token) {
  // Borrows afresh, because this runs from the evaluation's callback, after the borrow of the step
  // that began it has ended.
  Borrowed host;
  if (!host) return unavailable();
  auto entry = host->surfaces.find(id);
  // The surface may have been closed and its id opened again while the script ran. The token then
  // differs, and the new surface is not marked for a picker it never received.
  if (entry == host->surfaces.end() || entry->second->open_token != token) return unavailable();
  entry->second->design_mode_armed = true;
  return {};
}

// Main thread. On: the picker is evaluated and the surface armed only when
// that succeeded. Off: the surface is disarmed first, then the picker is
// stopped.
void switch_design_mode(const core::Uuid& id, bool enabled, Reply reply) {
  // The view and token are copied out so that the borrow inside with_live is over before the
  // evaluation starts. arm() can then take its own.
  WebKitWebView* view = nullptr;
  core::Uuid token;
  BrowserResult checked = with_live(id, [&](HostedWebView& hosted) {
    // Cleared before the picker is stopped, so that a page finishing its load in between does not
    // bring the picker back. The flag stays off even if the stop script fails.
    if (!enabled) hosted.design_mode_armed = false;
    view = hosted.view->view();
    token = hosted.open_token;
    return BrowserResult();
  });
  if (!checked) {
    reply(checked);
    return;
  }
  if (!enabled) {
    evaluate_in_page(view, vz::browser::design_mode::stop_snippet(),
                     [reply](bool ran) { reply(ran ? BrowserResult() : unavailable()); });
    return;
  }
  // Captures the id and token rather than the surface, which may no longer exist when the callback
  // runs.
  evaluate_in_page(view, vz::browser::design_mode::source(), [id, token, reply](bool ran) {
    reply(ran ? arm(id, token) : unavailable());
  });
}

// Main thread: brings the picker back on the page a surface just finished
// loading, while its Design Mode is on.
void rearm_design_mode(const core::Uuid& id) {
  // A busy registry means this re-arm is skipped, not queued; a later finished load gives the next
  // chance.
  Borrowed host;
  if (!host || id.is_nil()) return;
  auto entry = host->surfaces.find(id);
  if (entry == host->surfaces.end() || !entry->second->load_started || !entry->second->design_mode_armed) return;
  // Failure is only logged and the armed flag stays set, so the next finished load tries again.
  evaluate_in_page(entry->second->view->view(), vz::browser::design_mode::source(), [](bool ran) {
    if (!ran) core::log_warn("browser.design_mode_rearm_failed");
  });
}

// ---------------------------------------------------------------------------
// The open.

struct OpenPlan {
  // What one open carries from step to step. Each posted step has its own copy, since it may run
  // after the coroutine that made it is gone.
  platform::MainWindowHandle window;
  platform::BrowserOpenRequest request;
  core::Uuid open_token;
  // Shared by all copies of the plan, so setting it once reaches steps already queued. Atomic
  // because it is set off the main thread and read on it.
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::filesystem::path profile_root;
};

// Main thread: the hidden, hardened view with a fresh profile, registered
// but not loading yet.
BrowserResult prepare_open(const OpenPlan& plan, platform::BrowserEventHandler handler) {
  Borrowed host;
  if (!host) return unavailable();
  const platform::BrowserOpenRequest& request = plan.request;
  if (request.surface_id.is_nil() || !valid_bounds(request.bounds) || !valid_address(request.url)) return invalid();
  // A taken id is refused rather than replaced. The clean-up that follows this failure carries the
  // new token, so it leaves the existing surface alone.
  if (host->surfaces.contains(request.surface_id)) return invalid();
  if (*plan.cancelled) return unavailable();
  // Declared before the view, so that on an early return below the view is destroyed first and its
  // profile afterwards.
  std::unique_ptr<SurfaceProfile> profile = fresh_surface_profile(plan.profile_root);
  if (!profile) return unavailable();
  std::unique_ptr<policy::BuiltView> view = policy::build(*plan.window, {.surface_id = request.surface_id,
                                                                         .open_token = plan.open_token,
                                                                         .bounds = request.bounds,
                                                                         .profile_folder = profile->folder(),
                                                                         .handler = std::move(handler)});
  if (!view) return unavailable();
  webkit_web_view_set_zoom_level(view->view(), request.bounds.zoom);
  // The flag is read again because building the view takes time in which the open may have been
  // given up.
  if (!view->harden() || *plan.cancelled) return unavailable();
  auto hosted = std::make_unique<HostedWebView>();
  hosted->window = plan.window;
  hosted->view = std::move(view);
  hosted->profile = std::move(profile);
  hosted->open_token = plan.open_token;
  hosted->zoom = request.bounds.zoom;
  // Registration comes last, so a failure at any point above leaves no entry behind.
  host->surfaces.emplace(request.surface_id, std::move(hosted));
  return {};
}

// Main thread: the first load of the surface this open prepared.
BrowserResult load_first(const OpenPlan& plan) {
  // Looks everything up again, because other main-thread work may have run since prepare_open: a
  // close removes the entry, and a reopened id has another token. A surface that is already
  // loading is refused as well.
  Borrowed host;
  if (!host) return unavailable();
  auto entry = host->surfaces.find(plan.request.surface_id);
  if (entry == host->surfaces.end() || entry->second->open_token != plan.open_token || *plan.cancelled ||
      entry->second->load_started) {
    return unavailable();
  }
  // From here on the surface counts as live for with_live and for address reports.
  entry->second->load_started = true;
  webkit_web_view_load_uri(entry->second->view->view(), std::string(plan.request.url.buffer()).c_str());
  return {};
}

// Held while an open is in flight: given up while armed, it cancels the
// open's main-thread steps and removes what they registered.
class PreparedSurfaceLease {
 public:
  // Copies what it needs from the plan, so it can still clean up while the coroutine that owns
  // both is being destroyed.
  explicit PreparedSurfaceLease(const OpenPlan& plan)
      : window_(plan.window), cancelled_(plan.cancelled), id_(plan.request.surface_id), token_(plan.open_token) {}
  ~PreparedSurfaceLease() {
    if (!armed_) return;
    // Set before the post, so steps still queued ahead of the clean-up refuse to register or load
    // anything.
    cancelled_->store(true);
    (void)window_->post_to_main_thread([id = id_, token = token_] { (void)abort_open(id, token); });
  }
  PreparedSurfaceLease(const PreparedSurfaceLease&) = delete;
  PreparedSurfaceLease& operator=(const PreparedSurfaceLease&) = delete;
  // Called once the first load has started or the clean-up is confirmed; in both cases there is
  // nothing left to undo.
  void disarm() { armed_ = false; }

 private:
  platform::MainWindowHandle window_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  core::Uuid id_;
  core::Uuid token_;
  bool armed_ = true;
};

// Re-reads the surface's address every 250 ms until it is gone.
boost::asio::awaitable<void> follow_address_changes(platform::MainWindowHandle window, core::Uuid id, core::Uuid token,
                                                    std::shared_ptr<const core::Clock> clock) {
  int failures = 0;
  while (failures < kMaxFollowFailures) {
    co_await clock->sleep_for(kFollowEvery);
    // The answer has two layers: no outer value means the step never ran, and no inner value means
    // the registry was busy. Both count as failures, whereas an inner false means the surface is
    // gone and ends the loop at once.
    auto syncing = dispatch_to_main<std::optional<bool>>(window, [id, token]() -> std::optional<bool> {
      Borrowed host;
      if (!host) return std::nullopt;
      return sync_address_locked(id, token);
    });
    std::optional<std::optional<bool>> answer = co_await std::move(syncing);
    if (!answer || !*answer) {
      ++failures;
      continue;
    }
    if (!**answer) co_return;
    // Only an unbroken run of failures ends the loop, so an occasional busy registry does no harm.
    failures = 0;
  }
}

// Turns each request into a main-thread step and awaits its answer. Arguments that can be checked
// without the registry are mostly refused before anything is posted.
class NativeBrowserIntegration final : public platform::BrowserIntegration {
 public:
  NativeBrowserIntegration(ProfileRoot root, NativeBrowserOptions options)
      : root_(std::move(root)), options_(std::move(options)), followers_(options_.executor) {}

  boost::asio::awaitable<BrowserResult> open_isolated(platform::MainWindowHandle window,
                                                      platform::BrowserOpenRequest request,
                                                      platform::BrowserEventHandler handler) override {
    if (request.surface_id.is_nil() || !valid_bounds(request.bounds) || !valid_address(request.url)) {
      co_return invalid();
    }
    OpenPlan plan{.window = window,
                  .request = std::move(request),
                  .open_token = core::Uuid::v4(),
                  .cancelled = std::make_shared<std::atomic<bool>>(false),
                  .profile_root = root_.path()};
    // Stands before the first wait, so an open whose coroutine is destroyed at any later point is
    // still cleaned up.
    PreparedSurfaceLease lease(plan);
    if (options_.blocking != nullptr) start_deferred_profile_retry(*options_.blocking);
    auto preparing = on_main(window, [plan, handler = std::move(handler)] { return prepare_open(plan, handler); });
    // Returns with the lease still armed. The abort it posts finds nothing under this token if the
    // view was never registered, and then does nothing.
    if (BrowserResult prepared = co_await std::move(preparing); !prepared) co_return prepared;
    auto loading = on_main(window, [plan] { return load_first(plan); });
    if (BrowserResult loaded = co_await std::move(loading); loaded) {
      lease.disarm();
      // Started only after a successful load and owned by the task set, so following goes on after
      // this call has returned.
      followers_.start(follow_address_changes(window, plan.request.surface_id, plan.open_token, options_.clock),
                       "browser-address-follower");
      co_return loaded;
    }
    // Stops queued steps of this open from going further while the abort below is on its way.
    plan.cancelled->store(true);
    auto aborting = on_main(window, [plan] { return abort_open(plan.request.surface_id, plan.open_token); });
    auto bounded = core::with_timeout(*options_.clock, kAbortBound, std::move(aborting));
    std::optional<BrowserResult> aborted = co_await std::move(bounded);
    // If the abort timed out or found the registry busy, the lease stays armed and posts another
    // one as it ends. Repeating it is harmless because the token has to match.
    if (aborted && *aborted) lease.disarm();
    co_return unavailable();
  }

  boost::asio::awaitable<BrowserResult> load_url(platform::MainWindowHandle window, core::Uuid surface,
                                                 boost::urls::url url) override {
    if (surface.is_nil() || !valid_address(url)) co_return invalid();
    // The outer lambda holds copies because it runs later on the main thread. The inner one may
    // refer to them, since with_live calls it before returning.
    auto acting = on_main(window, [surface, url] {
      return with_live(surface, [&url](HostedWebView& hosted) {
        webkit_web_view_load_uri(hosted.view->view(), std::string(url.buffer()).c_str());
        return BrowserResult();
      });
    });
    co_return co_await std::move(acting);
  }

  boost::asio::awaitable<BrowserResult> stop(platform::MainWindowHandle window, core::Uuid surface) override {
    if (surface.is_nil()) co_return invalid();
    auto acting = on_main(window, [surface] {
      return with_live(surface, [](HostedWebView& hosted) {
        webkit_web_view_stop_loading(hosted.view->view());
        return BrowserResult();
      });
    });
    co_return co_await std::move(acting);
  }

  boost::asio::awaitable<BrowserResult> reload(platform::MainWindowHandle window, core::Uuid surface) override {
    if (surface.is_nil()) co_return invalid();
    auto acting = on_main(window, [surface] {
      return with_live(surface, [](HostedWebView& hosted) {
        webkit_web_view_reload(hosted.view->view());
        return BrowserResult();
      });
    });
    co_return co_await std::move(acting);
  }

  boost::asio::awaitable<BrowserResult> set_bounds(platform::MainWindowHandle window, core::Uuid surface,
                                                   platform::BrowserSurfaceBounds bounds) override {
    if (surface.is_nil() || !valid_bounds(bounds)) co_return invalid();
    auto acting = on_main(window, [surface, bounds] {
      return with_live(surface, [&bounds](HostedWebView& hosted) { return place(hosted, bounds); });
    });
    co_return co_await std::move(acting);
  }

  boost::asio::awaitable<BrowserResult> set_visible(platform::MainWindowHandle window, core::Uuid surface,
                                                    bool visible) override {
    if (surface.is_nil()) co_return invalid();
    auto acting = on_main(window, [surface, visible] {
      return with_live(surface, [visible](HostedWebView& hosted) {
        if (visible) {
          gtk_widget_show(hosted.view->widget());
        } else {
          // Focus leaves before the view is hidden, so that typing goes to the shell straight
          // away.
          release_focus_to_shell(hosted);
          gtk_widget_hide(hosted.view->widget());
        }
        return BrowserResult();
      });
    });
    co_return co_await std::move(acting);
  }

  boost::asio::awaitable<BrowserResult> close(platform::MainWindowHandle window, core::Uuid surface) override {
    // Does not use with_live, so a surface that is registered but not loading yet can be closed
    // too; its open then fails in load_first. Closing an unknown id succeeds, which makes a
    // repeated close harmless.
    auto acting = on_main(window, [surface]() -> BrowserResult {
      Borrowed host;
      if (!host) return unavailable();
      if (surface.is_nil()) return invalid();
      if (auto entry = host->surfaces.find(surface); entry != host->surfaces.end()) drop(raw_host(), entry);
      return {};
    });
    co_return co_await std::move(acting);
  }

  boost::asio::awaitable<BrowserResult> set_design_mode(platform::MainWindowHandle window, core::Uuid surface,
                                                        bool enabled) override {
    if (surface.is_nil()) co_return invalid();
    // Evaluating a script ends in a later callback, so the answer comes through a reply instead of
    // the step's return value.
    auto acting = on_main_answering(window, [surface, enabled](Reply reply) {
      switch_design_mode(surface, enabled, std::move(reply));
    });
    co_return co_await std::move(acting);
  }

 private:
  static BrowserResult place(HostedWebView& hosted, const platform::BrowserSurfaceBounds& bounds) {
    if (!valid_bounds(bounds)) return invalid();
    // A view opened at zoom 1.0 gets no zoom call for new bounds that also say 1.0; a change to
    // 1.5 is applied once and remembered.
    if (std::isnan(hosted.zoom) || bounds.zoom != hosted.zoom) {
      webkit_web_view_set_zoom_level(hosted.view->view(), bounds.zoom);
      hosted.zoom = bounds.zoom;
    }
    GtkWidget* widget = hosted.view->widget();
    GtkWidget* parent = gtk_widget_get_parent(widget);
    // Positions only make sense inside a GtkFixed. Under any other parent the request fails,
    // although a new zoom has by then been applied.
    if (parent == nullptr || !GTK_IS_FIXED(parent)) return unavailable();
    gtk_fixed_move(GTK_FIXED(parent), widget, policy::pixels(bounds.x), policy::pixels(bounds.y));
    gtk_widget_set_size_request(widget, policy::pixels(bounds.width), policy::pixels(bounds.height));
    // GTK takes a new size request of a hidden widget without measuring it
    // again: the presentation hides the view before it moves it, and the
    // view would show again at its old size.
    gtk_widget_queue_resize(widget);
    return {};
  }

  ProfileRoot root_;
  NativeBrowserOptions options_;
  // Must stay declared after options_, whose executor it is constructed from. It is also destroyed
  // before the options.
  core::TaskSet followers_;
};

// ---------------------------------------------------------------------------
// The shell's main window as the browser pane sees it.

class ShellMainWindow final : public platform::MainWindow {
 public:
  // Shares ownership of the window but keeps a bare pointer to the application handle, which has
  // to outlive this object.
  ShellMainWindow(std::shared_ptr<Window> window, AppHandle& app) : window_(std::move(window)), app_(&app) {}

  std::string label() const override { return window_->label(); }
  std::vector<std::string> webview_labels() const override { return window_->webview_labels(); }
  std::optional<double> scale_factor() const override {
    // Every call measures anew, so a scale and a size asked for one after the other may come from
    // different moments.
    auto metrics = measure();
    if (!metrics) return std::nullopt;
    return metrics->first;
  }
  std::optional<platform::PhysicalSize> inner_size() const override {
    auto metrics = measure();
    if (!metrics) return std::nullopt;
    return metrics->second;
  }
  bool hide() override { return window_->hide(); }
  bool destroy() override { return window_->destroy(); }
  bool post_to_main_thread(std::function<void()> task) override { return app_->run_on_main_thread(std::move(task)); }
  GtkWindow* native_window() const override {
    // Null off the main thread too, because native_web_view gives no view there.
    WebKitWebView* view = native_web_view();
    GtkWidget* top = view != nullptr ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
    return top != nullptr && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  }
  WebKitWebView* native_web_view() const override {
    WebKitWebView* found = nullptr;
    // The pointer is borrowed, not owned; use it at once on the main thread and do not store it.
    if (on_main_thread()) window_->with_webview([&found](NativeWebView& view) { found = &view; });
    return found;
  }

 private:
  using Metrics = std::pair<double, platform::PhysicalSize>;

  // Main thread: the window's scale factor and its content size in physical
  // pixels.
  static std::optional<Metrics> metrics_of(Window& window) {
    GtkWindow* top = nullptr;
    window.with_webview([&top](NativeWebView& view) {
      GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(&view));
      if (toplevel != nullptr && GTK_IS_WINDOW(toplevel)) top = GTK_WINDOW(toplevel);
    });
    if (top == nullptr) return std::nullopt;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(top));
    int width = 0;
    int height = 0;
    gtk_window_get_size(top, &width, &height);
    if (scale <= 0 || width < 0 || height < 0) return std::nullopt;
    // GTK reports the size in logical pixels, so it is multiplied by the scale: a window of 800 by
    // 600 at scale 2 gives 1600 by 1200.
    return Metrics{scale, platform::PhysicalSize{static_cast<std::uint32_t>(width * scale),
                                                 static_cast<std::uint32_t>(height * scale)}};
  }
  // Read on the main thread, waited for at most 2 seconds from elsewhere.
  std::optional<Metrics> measure() const {
    // On the main thread the value is read directly, since waiting for a posted task would block
    // the very loop that has to run it.
    if (on_main_thread()) return metrics_of(*window_);
    // Shared with the task, so that one running after the time limit still has a promise to fill.
    // As this side keeps the promise alive as well, a task dropped unrun costs the full 2 seconds.
    auto answer = std::make_shared<std::promise<std::optional<Metrics>>>();
    auto future = answer->get_future();
    if (!app_->run_on_main_thread([window = window_, answer] { answer->set_value(metrics_of(*window)); })) {
      return std::nullopt;
    }
    if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  std::shared_ptr<Window> window_;
  AppHandle* app_;
};

class ShellBrowserWindows final : public platform::BrowserWindows {
 public:
  explicit ShellBrowserWindows(AppHandle& app) : app_(&app) {}
  // Gives null for a label the application does not know, and otherwise a new wrapper around the
  // shared window on each call.
  platform::MainWindowHandle webview_window(std::string_view webview_label) override {
    std::shared_ptr<Window> window = app_->webview_window(webview_label);
    if (!window) return nullptr;
    return std::make_shared<ShellMainWindow>(std::move(window), *app_);
  }

 private:
  AppHandle* app_;
};

}  // namespace

// When the registry is busy the reading is skipped rather than retried; the follower picks the
// address up on a later round.
void sync_address_unless_busy(const core::Uuid& surface_id, const core::Uuid& open_token) {
  Borrowed host;
  if (host) (void)sync_address_locked(surface_id, open_token);
}

// False means a step was holding the registry and no surface was removed, so the caller has to
// take the result into account.
bool reset_native_browser_surfaces_for_renderer_navigation() {
  Borrowed host;
  if (!host) return false;
  for (auto& [id, hosted] : host->surfaces) {
    release_focus_to_shell(*hosted);
    gtk_widget_hide(hosted->view->widget());
  }
  // The surfaces leave the registry before any is destroyed, so whatever runs during their
  // destruction sees an empty map. The clear after the move is needed because a moved-from map has
  // no guaranteed content.
  std::map<core::Uuid, std::unique_ptr<HostedWebView>> dropped = std::move(host->surfaces);
  host->surfaces.clear();
  dropped.clear();
  return true;
}

void post_design_mode_rearm(const core::Uuid& surface_id) {
  // Queued behind the load that finished, never run inside its handler.
  auto* id = new core::Uuid(surface_id);
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        rearm_design_mode(*static_cast<core::Uuid*>(data));
        return G_SOURCE_REMOVE;
      },
      id, [](gpointer data) { delete static_cast<core::Uuid*>(data); });
}

// Reads without borrowing, so it also answers while a step holds the registry; like the rest of
// the registry it belongs to the main thread.
std::size_t registered_surface_count() { return raw_host().surfaces.size(); }

// An unknown id reads as not armed.
bool design_mode_armed(const core::Uuid& surface_id) {
  auto entry = raw_host().surfaces.find(surface_id);
  return entry != raw_host().surfaces.end() && entry->second->design_mode_armed;
}

std::optional<platform::NativeBrowser> make_native_browser(const std::filesystem::path& profile_root,
                                                           NativeBrowserOptions options) {
  // Without a usable profile root there is no browser at all, so no surface is ever opened without
  // a place for its profile.
  std::optional<ProfileRoot> root = ProfileRoot::open(profile_root);
  if (!root) return std::nullopt;
  return platform::NativeBrowser{
      .integration = std::make_shared<NativeBrowserIntegration>(std::move(*root), std::move(options)),
      .reset_surfaces_on_main = [] { return reset_native_browser_surfaces_for_renderer_navigation(); }};
}

// The result keeps a pointer to `app`, as do the windows it hands out, so the handle must outlive
// them all.
std::shared_ptr<platform::BrowserWindows> make_shell_browser_windows(AppHandle& app) {
  return std::make_shared<ShellBrowserWindows>(app);
}

}  // namespace vz::app::shell::browser_surface
