#pragma once

// The notification centre: the application's inbox of agent activity.
// Chat runs, task execution and the terminals' agent hooks report each run
// that finished or waits for the user; the centre files it in the ledger,
// rings the bell and asks the desktop for a notification as the ledger
// decides, keeps the inbox and the preferences in the main database, and
// serves the window a snapshot with a revision it can long-poll.
//
// Lock rule: one asynchronous mutex guards the state. Every change, the
// write of the archive or preferences that follows it, and the snapshot
// taken after it happen under it, so the stored state follows the order of
// the changes. It is held while `set_app_active` waits for the desktop's
// answer and while writes run on the blocking pool; it is never held while
// a desktop notification is scheduled nor while a poll waits. Loading the
// stored state runs without it and is checked again under it.
//
// Every operation hydrates first: the first one after start-up loads the
// stored inbox (open requests of the previous run come back abandoned and
// read, old records are pruned). A failed load leaves the centre unloaded
// and is the operation's error; the next one tries again.
//
// Threads: every operation runs on the task runtime and may be called from
// any task. The centre owns its pending-banner tasks and the tasks it
// starts for focus changes and activations; `stop` cancels and joins them,
// and the destructor cancels what still runs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/hooks/terminal_notification_hooks.hpp"
#include "domain/app_error.hpp"
#include "domain/notification/notification.hpp"
#include "domain/notification/notification_banner.hpp"
#include "domain/notification/notification_snapshot.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/notifications/system_notifications.hpp"

namespace vz::notifications {

// The preferences a window changes; an empty member leaves that one as it is.
struct NotificationPreferencePatch {
  std::optional<bool> os_notifications_enabled = std::nullopt;
  std::optional<bool> finish_sound_enabled = std::nullopt;
  std::optional<bool> input_requests_enabled = std::nullopt;
  friend bool operator==(const NotificationPreferencePatch&, const NotificationPreferencePatch&) = default;
};

template <typename T>
using NotificationResult = std::expected<T, domain::AppError>;
using SnapshotResult = NotificationResult<domain::NotificationSnapshot>;

// What asking for permission answers while no desktop notification service
// runs (no portal on the session bus): nothing can be shown on the desktop,
// and the inbox goes on without it.
inline constexpr domain::CommandError kNoDesktopNotifications{
    "notifications_unavailable",
    "No desktop notification service is running, so Velmora cannot show banners on the desktop. Velmora's inbox "
    "still lists every notification."};

// The desktop's answer, as the centre keeps it.
domain::NotificationAuthorization to_domain(platform::NotificationAuthorization authorization);

// A click on a desktop notification: the record it showed and whether the
// window is to open the record's target.
using NotificationActivationHandler = std::function<void(const core::Uuid& record_id, bool open)>;

class NotificationService : public std::enable_shared_from_this<NotificationService> {
 public:
  struct Options {
    persistence::PersistenceService persistence;
    std::shared_ptr<platform::SystemNotifications> system;
    std::shared_ptr<platform::NotificationBell> bell;
    std::shared_ptr<const core::Clock> clock;
    boost::asio::any_io_executor executor;
    core::BlockingPool* blocking = nullptr;  // outlives the centre
  };

  // `new` of the centre: an unloaded inbox, the default preferences, the
  // permission not determined, revision 0.
  static std::shared_ptr<NotificationService> create(Options options);
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  // Loads the stored state once per process (every operation calls it).
  boost::asio::awaitable<NotificationResult<void>> hydrate();

  // Files one run event; a storage failure comes back after the change was
  // made in memory.
  boost::asio::awaitable<NotificationResult<domain::NotificationIngestEffects>> ingest(domain::AgentRunEvent event);
  boost::asio::awaitable<SnapshotResult> snapshot();
  // At once when the revision is not `since_revision` or `wait` is zero;
  // else after the next change or when `wait` has passed on the clock.
  boost::asio::awaitable<SnapshotResult> poll_wait(std::uint64_t since_revision, std::chrono::milliseconds wait);
  boost::asio::awaitable<SnapshotResult> report_attention(domain::NotificationShellAttention attention);
  boost::asio::awaitable<SnapshotResult> mark_read(core::Uuid record_id);
  boost::asio::awaitable<SnapshotResult> mark_reviewed(std::unordered_set<core::Uuid> record_ids);
  boost::asio::awaitable<SnapshotResult> mark_all_read();
  // Runs in a task of its own and waits for it.
  boost::asio::awaitable<SnapshotResult> set_preferences(NotificationPreferencePatch patch);
  // Asks the desktop for permission and records the answer;
  // kNoDesktopNotifications while the desktop has no notification service.
  boost::asio::awaitable<std::expected<domain::NotificationSnapshot, domain::CommandFailure>> request_authorization();
  // Reads the permission again (the stored value when the desktop cannot
  // answer); raises the revision even when nothing changed.
  boost::asio::awaitable<SnapshotResult> refresh_authorization();
  // The window's focus changes apply in the order they were made, however
  // their tasks are scheduled: a change is numbered when this is called.
  boost::asio::awaitable<NotificationResult<void>> set_app_active(bool active);
  boost::asio::awaitable<NotificationResult<void>> receive_response(core::Uuid record_id, bool open);
  // A desktop notification that files no record; true exactly when one was
  // scheduled (never while the permission is not determined or denied).
  boost::asio::awaitable<bool> post_notice(std::string title, std::string body);
  // The desktop's notification settings, opened on the blocking pool; false
  // when the desktop cannot open them or the blocking task failed.
  boost::asio::awaitable<bool> open_system_settings();

  // Fire and forget, for the window's focus changes and the activation
  // handler: the operation runs as a task of the centre, its error dropped.
  void start_set_app_active(bool active);
  NotificationActivationHandler activation_handler();

  const std::shared_ptr<platform::SystemNotifications>& system_notifications() const { return system_; }
  const std::shared_ptr<platform::NotificationBell>& bell() const { return bell_; }
  const core::Clock& clock() const { return *clock_; }
  boost::asio::any_io_executor executor() const { return executor_; }

  // The agent hooks' and task execution's port: `ingest`, true on success.
  std::shared_ptr<agents::AgentRunEventSink> event_sink();

  // Cancels and joins the centre's tasks (quit).
  boost::asio::awaitable<void> stop();

  struct State;

 private:
  explicit NotificationService(Options options);

  boost::asio::awaitable<SnapshotResult> mark(std::function<std::vector<core::Uuid>(domain::NotificationLedger&)> how);
  boost::asio::awaitable<SnapshotResult> save_preferences(NotificationPreferencePatch patch);
  boost::asio::awaitable<SnapshotResult> authorization_step(bool granted);
  // Applies the window's focus change numbered `change`, unless a later one
  // was applied already.
  boost::asio::awaitable<NotificationResult<void>> apply_app_active(bool active, std::uint64_t change);
  void start(boost::asio::awaitable<void> task, std::string_view name);

  persistence::PersistenceService persistence_;
  std::shared_ptr<platform::SystemNotifications> system_;
  std::shared_ptr<platform::NotificationBell> bell_;
  std::shared_ptr<const core::Clock> clock_;
  boost::asio::any_io_executor executor_;
  core::BlockingPool* blocking_;
  std::shared_ptr<State> state_;
};

}  // namespace vz::notifications
