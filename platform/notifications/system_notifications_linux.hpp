#pragma once

// Desktop notifications of this desktop: the XDG desktop portal's
// notification interface on the session bus. The portal has no permission
// query, so a live portal connection counts as permission granted.
//
// A long-lived task of the adapter, the portal listener, keeps that
// connection: it connects, asks the bus to start the portal (a D-Bus
// activatable service that nothing may have started yet), resolves the
// portal's current owner on the bus, subscribes to that owner's
// "ActionInvoked" signals, publishes the connection (from then on the
// adapter is connected), and waits until the connection is invalidated by a
// failed call or the signal stream ends (the portal left the bus, or the bus
// connection closed). Then it clears the connection, pauses 2 s and starts
// again, for as long as the adapter lives. A failed attempt (not a live one
// that ended) warns "notification.portal_listener_unavailable", once until
// a connection has been made again.
//
// Only the signals of the portal's current owner count: a signal that any
// other client of the session bus sends under the portal's path and
// interface is never seen, so no client can forge a click.
//
// A click ("ActionInvoked" with the action "open" and a UUID id) brings the
// main window forward through `raise_main_window`, which posts its requests
// and does not wait, and then fires the activation slot with the id.
//
// Lock rule: the listener state's lock is held only to read, publish or
// clear the connection, never across a bus call; calls run on a shared
// handle to the connection, so several may be in flight at once. A failed
// call invalidates the very connection it used: a late failure on an older
// connection never tears down a newer one.
//
// Threads: every asynchronous slot and the listener run on the task
// runtime. `authorization` and `open_system_settings` never wait. The
// listener and the tasks of `remove` belong to the adapter: `stop` cancels
// them, `join` waits for their end, and dropping the adapter cancels them.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "platform/notifications/system_notifications.hpp"

namespace vz::platform {

// Where a click on a desktop notification goes: the record id it showed
// and whether the window is to open it. Set once the notification centre
// is built; until then a click only raises the window.
class NotificationActivationSlot {
 public:
  using Handler = std::function<void(const core::Uuid& record_id, bool open)>;

  // Replaces the handler; the old one is released.
  void set_handler(Handler handler);
  // Calls the handler, outside the slot's lock (it may replace itself).
  // Without a handler nothing happens.
  void fire(const core::Uuid& record_id, bool open) const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Handler> handler_;
};

// The limits of the portal's calls and the listener's pause.
struct PortalTimings {
  std::chrono::milliseconds connect{10'000};    // the connection and the portal's owner together
  std::chrono::milliseconds subscribe{10'000};  // the signal subscription
  std::chrono::milliseconds add{10'000};        // each "AddNotification"
  std::chrono::milliseconds remove{10'000};     // each "RemoveNotification"
  std::chrono::milliseconds pause{2'000};       // between two listener attempts
};

struct PortalOptions {
  boost::asio::any_io_executor executor;
  std::shared_ptr<const core::Clock> clock;
  core::BlockingPool* blocking = nullptr;  // outlives the adapter
  // The bus at this address instead of the session bus of the environment.
  std::optional<std::string> bus_address = std::nullopt;
  // Posts unminimize, show and focus of the main window (when there is
  // one) and returns at once; none raises nothing.
  std::function<void()> raise_main_window = nullptr;
  std::shared_ptr<NotificationActivationSlot> slot = nullptr;
};

class NativeSystemNotifications final : public SystemNotifications {
 public:
  // Starts the listener; the adapter starts disconnected.
  static std::shared_ptr<NativeSystemNotifications> create(PortalOptions options);
  // Other limits: defined in test builds only, since the bus's own waits
  // run on real time.
  static std::shared_ptr<NativeSystemNotifications> create(PortalOptions options, PortalTimings timings);
  ~NativeSystemNotifications() override;
  NativeSystemNotifications(const NativeSystemNotifications&) = delete;
  NativeSystemNotifications& operator=(const NativeSystemNotifications&) = delete;

  // Authorized exactly while connected; NotDetermined while disconnected
  // or while the state's lock is held at that moment.
  NotificationAuthorization authorization() const override;
  // Authorized while a connection is published; Unavailable otherwise.
  boost::asio::awaitable<std::expected<NotificationAuthorization, core::PlatformError>> refresh() override;
  // No prompt exists: granted exactly when `refresh` answers authorized.
  boost::asio::awaitable<std::expected<bool, core::PlatformError>> request_authorization() override;
  // Unavailable while disconnected (nothing sent); OperationFailed when the
  // portal failed or did not answer in time (the connection is then
  // invalidated and the listener reconnects).
  boost::asio::awaitable<std::expected<void, core::PlatformError>> schedule(
      SystemNotificationRequest notification) override;
  // In a task of the adapter, in order, up to the first failure (which
  // invalidates the connection and warns "notification.portal_remove_failed").
  void remove(std::vector<std::string> ids) override;
  // This desktop has no notification settings page: always false.
  bool open_system_settings() override;

  // Cancels the listener and the removals (any thread, repeatable).
  void stop();
  // Waits until they have ended; nothing starts afterwards.
  boost::asio::awaitable<void> join();

  struct ListenerState;

 private:
  NativeSystemNotifications(PortalOptions options, PortalTimings timings);

  PortalOptions options_;
  PortalTimings timings_;
  std::shared_ptr<ListenerState> state_;
  core::TaskSet tasks_;
};

}  // namespace vz::platform
