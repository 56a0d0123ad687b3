#include "platform/notifications/system_notifications_linux.hpp"

#include <utility>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/channel.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "libs/core/log.hpp"
#include "platform/desktop/private_bus.hpp"

namespace vz::platform {

// The connection the adapter counts as connected, and the listener's
// wake-up, which holds one pending signal at most.
struct NativeSystemNotifications::ListenerState {
  // The portal's notification interface on one live connection, bound to
  // the unique name that owned the portal when it was made.
  struct Proxy {
    std::shared_ptr<PrivateBus> bus;
    std::string owner;
  };
  using ProxyHandle = std::shared_ptr<Proxy>;

  core::AsyncMutex mutex;
  ProxyHandle proxy;  // under `mutex`
  core::Channel<bool> invalidated{1};

  boost::asio::awaitable<ProxyHandle> current() {
    auto guard = co_await mutex.lock();
    co_return proxy;
  }

  // Clears the published connection and wakes the listener, but only when
  // `failed` is that very connection.
  boost::asio::awaitable<void> invalidate(ProxyHandle failed) {
    auto guard = co_await mutex.lock();
    if (!proxy || proxy != failed) co_return;
    proxy.reset();
    invalidated.try_send(true);
  }
};

namespace {

using ListenerState = NativeSystemNotifications::ListenerState;
using PortalProxyHandle = ListenerState::ProxyHandle;

constexpr const char* kPortalDestination = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalNotificationInterface = "org.freedesktop.portal.Notification";

// D-Bus strings must be UTF-8; what is not becomes replacement characters.
std::string portal_text(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != FALSE) return text;
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// A record id as the portal knows it: lower-case hyphenated.
std::string portal_id(const std::string& id) {
  if (auto parsed = core::Uuid::parse(id)) return parsed->to_string();
  return portal_text(id);
}

Variant add_notification_arguments(const SystemNotificationRequest& request) {
  GVariantBuilder entries;
  g_variant_builder_init(&entries, G_VARIANT_TYPE("a{sv}"));
  const std::pair<const char*, std::string> values[] = {
      {"title", portal_text(request.title)},
      {"body", portal_text(request.body)},
      {"priority", "normal"},
      {"default-action", "open"},
  };
  for (const auto& [key, value] : values) {
    g_variant_builder_add(&entries, "{sv}", key, g_variant_new_string(value.c_str()));
  }
  return Variant(g_variant_new("(s@a{sv})", portal_id(request.id).c_str(), g_variant_builder_end(&entries)));
}

// One call of the notification interface that answers nothing; false on
// an error reply, a broken connection or no answer within `limit`.
boost::asio::awaitable<bool> portal_call(PortalProxyHandle proxy, std::shared_ptr<const core::Clock> clock,
                                         std::chrono::milliseconds limit, const char* member, Variant arguments) {
  auto calling = proxy->bus->call(MethodCall{.destination = kPortalDestination,
                                             .path = kPortalObjectPath,
                                             .interface = kPortalNotificationInterface,
                                             .member = member,
                                             .arguments = arguments.get(),
                                             .reply_type = "()"});
  auto answered = co_await core::with_timeout(*clock, limit, std::move(calling));
  co_return answered && answered->has_value();
}

boost::asio::awaitable<BusResult<std::string>> portal_owner(std::shared_ptr<PrivateBus> bus) {
  auto asking = bus->call(MethodCall{.destination = "org.freedesktop.DBus",
                                     .path = "/org/freedesktop/DBus",
                                     .interface = "org.freedesktop.DBus",
                                     .member = "GetNameOwner",
                                     .arguments = g_variant_new("(s)", kPortalDestination),
                                     .reply_type = "(s)"});
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::string(g_variant_get_string(answer->body.child(0).get(), nullptr));
}

// The portal is a D-Bus activatable service that nothing may have started
// yet, and asking for its owner never starts it: the bus is asked to start
// it by name first. Its answer is not looked at (a bus without the portal
// refuses, one where it runs says so): the owner check that follows decides.
boost::asio::awaitable<void> start_portal(std::shared_ptr<PrivateBus> bus) {
  auto starting = bus->call(MethodCall{.destination = "org.freedesktop.DBus",
                                       .path = "/org/freedesktop/DBus",
                                       .interface = "org.freedesktop.DBus",
                                       .member = "StartServiceByName",
                                       .arguments = g_variant_new("(su)", kPortalDestination, 0U),
                                       .reply_type = "(u)"});
  (void)co_await std::move(starting);
}

// A bus connection and the portal's current owner on it, the portal started
// when it can be: a bus without the portal fails here.
boost::asio::awaitable<BusResult<PortalProxyHandle>> open_portal_proxy(core::BlockingPool* pool,
                                                                       std::optional<std::string> address) {
  auto opening = PrivateBus::open(*pool, std::move(address));
  auto bus = co_await std::move(opening);
  if (!bus) co_return std::unexpected(bus.error());
  auto starting = start_portal(*bus);
  co_await std::move(starting);
  auto asking = portal_owner(*bus);
  auto owner = co_await std::move(asking);
  if (!owner) co_return std::unexpected(owner.error());
  co_return std::make_shared<ListenerState::Proxy>(ListenerState::Proxy{.bus = std::move(*bus), .owner = *owner});
}

// The owner's "ActionInvoked" signals. The owner is asked again once the
// match stands, so that an owner that left meanwhile (whose leaving the
// match would then never see) fails the subscription.
boost::asio::awaitable<BusResult<SignalStream>> subscribe_to_clicks(PortalProxyHandle proxy) {
  auto subscribing =
      proxy->bus->subscribe(proxy->owner, kPortalObjectPath, kPortalNotificationInterface, "ActionInvoked");
  auto stream = co_await std::move(subscribing);
  if (!stream) co_return std::unexpected(stream.error());
  auto asking = portal_owner(proxy->bus);
  auto owner = co_await std::move(asking);
  if (!owner) co_return std::unexpected(owner.error());
  if (*owner != proxy->owner) co_return std::unexpected(BusError{.failure = BusFailure::SenderGone, .error_name = {}});
  co_return std::move(*stream);
}

// One "ActionInvoked" (id, action, parameter): only "open" with a UUID id
// counts; the window is raised (when there is one) and the slot fired.
void activate(const Variant& body, const PortalOptions& options) {
  const std::string id = g_variant_get_string(body.child(0).get(), nullptr);
  const std::string action = g_variant_get_string(body.child(1).get(), nullptr);
  if (action != "open") return;
  const std::optional<core::Uuid> record_id = core::Uuid::parse(id);
  if (!record_id) return;
  if (options.raise_main_window) options.raise_main_window();
  if (options.slot) options.slot->fire(*record_id, true);
}

enum class AttemptEnd : std::uint8_t { Failed, Ended };

// Step 4 of an attempt: clicks until the connection is invalidated or the
// stream ends.
boost::asio::awaitable<AttemptEnd> follow_clicks(std::shared_ptr<ListenerState> state, SignalStream stream,
                                                 PortalOptions options) {
  for (;;) {
    if (state->invalidated.try_recv()) co_return AttemptEnd::Ended;
    std::optional<BusResult<Variant>> next = stream.try_next("(ssav)");
    if (!next) {
      auto woken = state->invalidated.wait_ready();
      auto ready = stream.wait_ready();
      co_await core::either(std::move(woken), std::move(ready));
      continue;
    }
    if (*next) {
      activate(**next, options);
    } else if (next->error().failure != BusFailure::WrongType) {
      co_return AttemptEnd::Ended;
    }
  }
}

// Steps 1 to 4 of one listener attempt.
boost::asio::awaitable<AttemptEnd> listen_once(std::shared_ptr<ListenerState> state, PortalOptions options,
                                               PortalTimings timings) {
  auto opening =
      core::with_timeout(*options.clock, timings.connect, open_portal_proxy(options.blocking, options.bus_address));
  auto opened = co_await std::move(opening);
  if (!opened || !*opened) co_return AttemptEnd::Failed;
  PortalProxyHandle proxy = std::move(**opened);
  auto subscribing = core::with_timeout(*options.clock, timings.subscribe, subscribe_to_clicks(proxy));
  auto subscribed = co_await std::move(subscribing);
  if (!subscribed || !*subscribed) co_return AttemptEnd::Failed;
  {
    auto guard = co_await state->mutex.lock();
    state->proxy = proxy;
  }
  auto following = follow_clicks(state, std::move(**subscribed), std::move(options));
  co_return co_await std::move(following);
}

boost::asio::awaitable<void> portal_listener(std::shared_ptr<ListenerState> state, PortalOptions options,
                                             PortalTimings timings) {
  // A desktop without the portal fails every attempt: it is said once, and
  // again only after a connection came and went.
  bool unavailable_said = false;
  for (;;) {
    auto attempt = listen_once(state, options, timings);
    const AttemptEnd end = co_await std::move(attempt);
    {
      // A wake-up left by this attempt's connection must not end the next.
      auto guard = co_await state->mutex.lock();
      state->proxy.reset();
      while (state->invalidated.try_recv()) {
      }
    }
    if (end == AttemptEnd::Ended) {
      unavailable_said = false;
    } else if (!unavailable_said) {
      core::log_warn("notification.portal_listener_unavailable");
      unavailable_said = true;
    }
    co_await options.clock->sleep_for(timings.pause);
  }
}

// Withdraws `ids` in order on the connection published now; the first
// failure invalidates it and ends the task.
boost::asio::awaitable<void> remove_notifications(std::shared_ptr<ListenerState> state,
                                                  std::shared_ptr<const core::Clock> clock,
                                                  std::chrono::milliseconds limit, std::vector<std::string> ids) {
  auto taking = state->current();
  PortalProxyHandle proxy = co_await std::move(taking);
  if (!proxy) co_return;
  for (const std::string& id : ids) {
    auto calling = portal_call(proxy, clock, limit, "RemoveNotification", Variant(g_variant_new("(s)", id.c_str())));
    if (co_await std::move(calling)) continue;
    auto invalidating = state->invalidate(proxy);
    co_await std::move(invalidating);
    core::log_warn("notification.portal_remove_failed");
    co_return;
  }
}

}  // namespace

void NotificationActivationSlot::set_handler(Handler handler) {
  auto replacement = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(mutex_);
  // The old handler is released here, under the lock; it runs nothing.
  handler_ = std::move(replacement);
}

void NotificationActivationSlot::fire(const core::Uuid& record_id, bool open) const {
  std::shared_ptr<const Handler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler && *handler) (*handler)(record_id, open);
}

NativeSystemNotifications::NativeSystemNotifications(PortalOptions options, PortalTimings timings)
    : options_(std::move(options)),
      timings_(timings),
      state_(std::make_shared<ListenerState>()),
      tasks_(options_.executor) {}

std::shared_ptr<NativeSystemNotifications> NativeSystemNotifications::create(PortalOptions options) {
  auto adapter = std::shared_ptr<NativeSystemNotifications>(new NativeSystemNotifications(std::move(options), {}));
  adapter->tasks_.start(portal_listener(adapter->state_, adapter->options_, adapter->timings_),
                        "notification.portal_listener");
  return adapter;
}

#ifdef VZ_PORTAL_TIMINGS
std::shared_ptr<NativeSystemNotifications> NativeSystemNotifications::create(PortalOptions options,
                                                                             PortalTimings timings) {
  auto adapter = std::shared_ptr<NativeSystemNotifications>(new NativeSystemNotifications(std::move(options), timings));
  adapter->tasks_.start(portal_listener(adapter->state_, adapter->options_, adapter->timings_),
                        "notification.portal_listener");
  return adapter;
}
#endif

NativeSystemNotifications::~NativeSystemNotifications() = default;

NotificationAuthorization NativeSystemNotifications::authorization() const {
  auto guard = state_->mutex.try_lock();
  if (!guard) return NotificationAuthorization::NotDetermined;
  return state_->proxy ? NotificationAuthorization::Authorized : NotificationAuthorization::NotDetermined;
}

boost::asio::awaitable<std::expected<NotificationAuthorization, core::PlatformError>>
NativeSystemNotifications::refresh() {
  auto taking = state_->current();
  auto proxy = co_await std::move(taking);
  if (!proxy) co_return std::unexpected(core::PlatformError::Unavailable);
  co_return NotificationAuthorization::Authorized;
}

boost::asio::awaitable<std::expected<bool, core::PlatformError>> NativeSystemNotifications::request_authorization() {
  auto refreshing = refresh();
  auto state = co_await std::move(refreshing);
  if (!state) co_return std::unexpected(state.error());
  co_return *state == NotificationAuthorization::Authorized || *state == NotificationAuthorization::Provisional;
}

boost::asio::awaitable<std::expected<void, core::PlatformError>> NativeSystemNotifications::schedule(
    SystemNotificationRequest notification) {
  // Copied before the first wait: the adapter may go while the call runs.
  auto state = state_;
  auto clock = options_.clock;
  const std::chrono::milliseconds limit = timings_.add;
  auto taking = state->current();
  PortalProxyHandle proxy = co_await std::move(taking);
  if (!proxy) co_return std::unexpected(core::PlatformError::Unavailable);
  auto calling = portal_call(proxy, clock, limit, "AddNotification", add_notification_arguments(notification));
  if (co_await std::move(calling)) co_return std::expected<void, core::PlatformError>{};
  auto invalidating = state->invalidate(proxy);
  co_await std::move(invalidating);
  co_return std::unexpected(core::PlatformError::OperationFailed);
}

void NativeSystemNotifications::remove(std::vector<std::string> ids) {
  if (ids.empty()) return;
  for (std::string& id : ids) id = portal_id(id);
  tasks_.start(remove_notifications(state_, options_.clock, timings_.remove, std::move(ids)),
               "notification.portal_remove");
}

bool NativeSystemNotifications::open_system_settings() { return false; }

void NativeSystemNotifications::stop() { tasks_.cancel_all(); }

boost::asio::awaitable<void> NativeSystemNotifications::join() {
  auto stopping = tasks_.stop();
  co_await std::move(stopping);
}

}  // namespace vz::platform
