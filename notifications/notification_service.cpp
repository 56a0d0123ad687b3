/*
 * Turns agent run events, focus reports, read marks and desktop clicks into changes of one shared
 * in-memory state, and answers with snapshots of it. An operation on the inbox first awaits
 * `hydrate`, then takes the mutex, changes the ledger or the settings, raises the revision, stores
 * what has to last and builds the answer with `view`. Raising the revision wakes `poll_wait`,
 * whose next snapshot queues for the same mutex and so sees the change only once its holder is
 * done. Banners take a side path: `ingest` spawns a task per banner, which checks the record again
 * before it asks the desktop to show it, while `forget_banners` withdraws banners whose records
 * changed.
 */
#include "notifications/notification_service.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/async/watch.hpp"
#include "persistence/connection.hpp"
#include "persistence/notifications/notification_store.hpp"

namespace vz::notifications {

using domain::AppError;
using domain::NotificationAuthorization;
using domain::NotificationSnapshot;

// Maps name to name, so the two enumerations need not share numeric values.
domain::NotificationAuthorization to_domain(platform::NotificationAuthorization authorization) {
  switch (authorization) {
    case platform::NotificationAuthorization::NotDetermined:
      return NotificationAuthorization::NotDetermined;
    case platform::NotificationAuthorization::Denied:
      return NotificationAuthorization::Denied;
    case platform::NotificationAuthorization::Authorized:
      return NotificationAuthorization::Authorized;
    case platform::NotificationAuthorization::Provisional:
      return NotificationAuthorization::Provisional;
  }
  // Reached only by a value outside the named ones. It then counts as not yet permitted, which
  // makes `post_notice` refuse.
  return NotificationAuthorization::NotDetermined;
}

// Everything below `mutex` is guarded by it; the change signal and the task
// set bring their own locking.
struct NotificationService::State {
  explicit State(const boost::asio::any_io_executor& executor) : tasks(executor) {}

  // Guards are held across `co_await`, for instance during a store. `hydrate` takes this mutex
  // itself, so operations await it before they lock.
  core::AsyncMutex mutex;
  // Wakes every poller; its version moves on every revision raise.
  core::Watch<std::monostate> changed;
  // Holds what `start` launches. Banner tasks are kept apart in `banners`, so `stop` has to deal
  // with both.
  core::TaskSet tasks;

  domain::NotificationLedger ledger;
  // Set by `hydrate` alone, from the first notice of the loaded archive. A store that fails later
  // is returned as that operation's error and leaves this unchanged.
  std::optional<std::string> persistence_error;
  // One entry per record at most. An entry outlives its finished task until `forget_banners` drops
  // it, a new banner for the record replaces it or `stop` takes the map.
  std::unordered_map<core::Uuid, core::TaskHandle> banners;  // pending-banner tasks by record
  // Loading raises it to at least 1, so a first poll with 0 is answered at once.
  std::uint64_t revision = 0;
  domain::NotificationPreferences preferences;
  // Set once the archive and the preferences are both in place; a failed load leaves it false.
  bool hydrated = false;
  // The window's focus changes, numbered as they happen (the counter is
  // atomic: it is taken before the mutex), and the last one applied: each
  // change waits for the archive on its own, so they may reach the mutex out
  // of order, and one older than the one applied is dropped.
  std::atomic<std::uint64_t> app_active_changes{0};
  // 0 means that none was applied, as numbering starts at 1.
  std::uint64_t app_active_applied = 0;
  bool archive_read_only = false;
  // Refuses a preference change with an error, whereas a read-only archive lets the inbox go on
  // changing in memory.
  bool preferences_read_only = false;
  std::optional<core::Uuid> open_record_id;  // handed out by the next view only
  NotificationAuthorization authorization = NotificationAuthorization::NotDetermined;

  // Call it with the mutex held. It comes before the store in the operations here, so a change
  // stays visible to pollers even if storing it fails.
  void raise_revision() {
    // Stops at the maximum, as wrapping to 0 would make a newer state look older. The signal below
    // is still sent then, so waiting polls wake.
    if (revision < std::numeric_limits<std::uint64_t>::max()) ++revision;
    changed.set({});
  }

  // Needs the mutex, and is not const because it hands out `open_record_id`. After a click on
  // record R, the next view carries R, whichever operation built it, and the one after that
  // carries none.
  NotificationSnapshot view() {
    NotificationSnapshot snapshot;
    snapshot.revision = revision;
    snapshot.records.reserve(ledger.records.size());
    for (const domain::AppNotificationRecord& record : ledger.records) {
      // Asked once and used for both the copied record and the count, so the two cannot disagree.
      const bool waiting = record.is_open_input_request();
      snapshot.records.push_back(domain::NotificationSnapshotRecord::of(record, waiting));
      // Independent of the count below: an unread record that also waits for input adds one to
      // both.
      if (!record.is_read) ++snapshot.unread_count;
      if (waiting) ++snapshot.open_input_request_count;
    }
    snapshot.authorization = authorization;
    snapshot.preferences = preferences;
    snapshot.persistence_error = persistence_error;
    snapshot.archive_read_only = archive_read_only;
    // Reads and clears in one step, so that the window is told to open a record only once.
    snapshot.open_record_id = std::exchange(open_record_id, std::nullopt);
    return snapshot;
  }

  // Under the lock: drops the pending banners of `ids` (a task still waiting
  // is cancelled) and withdraws their desktop notifications in one call.
  void forget_banners(const std::vector<core::Uuid>& ids, platform::SystemNotifications& system) {
    // Nothing changed, so the desktop is not called.
    if (ids.empty()) return;
    std::vector<std::string> names;
    names.reserve(ids.size());
    for (const core::Uuid& id : ids) {
      // Does nothing for an id without a task. Its name is still passed on below, because the
      // banner may belong to a record whose task is long finished.
      banners.erase(id);
      names.push_back(id.to_string());
    }
    // The names are the record ids as text, the same form `apply_effects` schedules under; both
    // places must keep to it.
    system.remove(std::move(names));
  }

  // A record that is gone and one that was read both give false, so one test covers both reasons
  // to skip a banner.
  bool record_unread(const core::Uuid& id) const {
    return std::ranges::any_of(ledger.records, [&](const auto& record) { return record.id == id && !record.is_read; });
  }
};

namespace {

using State = NotificationService::State;

// A clock set before 1970 gives a negative time, which becomes 0: -5 turns into 0, while 5 stays
// 5.
std::int64_t now_ms(const core::Clock& clock) { return std::max<std::int64_t>(0, clock.now_unix_ms()); }

// The desktop's permission after asking it again; none when it cannot
// answer (the caller keeps what it had).
boost::asio::awaitable<std::optional<NotificationAuthorization>> refreshed(platform::SystemNotifications& system) {
  auto refreshing = system.refresh();
  const auto answer = co_await std::move(refreshing);
  if (!answer) co_return std::nullopt;
  co_return to_domain(*answer);
}

// Under the lock: stores every record, unless the archive is a newer
// build's (then the inbox changes in memory only).
boost::asio::awaitable<NotificationResult<void>> persist_archive(const State& state,
                                                                 const persistence::PersistenceService& persistence) {
  // Reports success with nothing written, so callers carry on as after a real store.
  if (state.archive_read_only) co_return NotificationResult<void>{};
  // The records are passed from the live ledger; the caller's guard keeps them unchanged until the
  // write is over.
  auto storing = persistence::save_notification_archive(persistence, state.ledger.records);
  co_return co_await std::move(storing);
}

// The pending-banner task: shows the desktop notification unless the record
// was read or went away meanwhile. Scheduling runs without the lock and its
// outcome is not looked at.
boost::asio::awaitable<void> apply_effects(std::weak_ptr<State> weak, std::shared_ptr<platform::SystemNotifications> system,
                                           domain::NotificationBanner banner) {
  {
    // The state holds this task's handle, so the task holds the state only weakly and briefly.
    // `state` is declared before `guard`, so the mutex is released before the state can go away.
    auto state = weak.lock();
    if (!state) co_return;
    auto guard = co_await state->mutex.lock();
    // `ingest` keeps the mutex until its store has ended, so this check runs after the record was
    // filed and stored, or after storing it failed.
    if (!state->record_unread(banner.record_id)) co_return;
  }
  // Using the record id as the name lets `forget_banners` find and withdraw this notification
  // later.
  auto scheduling = system->schedule(platform::SystemNotificationRequest{
      .id = banner.record_id.to_string(), .title = std::move(banner.title), .body = std::move(banner.body)});
  (void)co_await std::move(scheduling);
}

// Takes the slot and the work by value, so the coroutine's own frame keeps both alive while it
// runs as a separate task.
template <typename T>
boost::asio::awaitable<void> fill(std::shared_ptr<std::optional<T>> out, boost::asio::awaitable<T> work) {
  *out = co_await std::move(work);
}

// Runs `work` as a task of its own and waits for it; none when the task
// threw or was cancelled.
template <typename T>
boost::asio::awaitable<std::optional<T>> run_as_task(const boost::asio::any_io_executor& executor,
                                                     boost::asio::awaitable<T> work, std::string name) {
  // Shared with the task, so the slot stays valid even if this coroutine goes away before the task
  // ends.
  auto out = std::make_shared<std::optional<T>>();
  core::TaskHandle task = core::spawn(executor, fill(out, std::move(work)), {.name = name, .on_failure = {}});
  const core::TaskOutcome outcome = co_await task.join();
  // Only a completed task has surely filled the slot; otherwise the caller gets none and picks the
  // error itself.
  if (outcome != core::TaskOutcome::Completed) co_return std::nullopt;
  co_return std::move(*out);
}

// Turns an operation with a result into the plain `void` task that `start` takes. A returned error
// is discarded here, but an exception still passes through.
template <typename T>
boost::asio::awaitable<void> dropping(boost::asio::awaitable<T> work) {
  (void)co_await std::move(work);
}

// The agent hooks' and task execution's port onto `ingest`.
class EventSink final : public agents::AgentRunEventSink {
 public:
  // Holds the service strongly, so it lives at least as long as the sink. The activation handler
  // holds it weakly instead.
  explicit EventSink(std::shared_ptr<NotificationService> service) : service_(std::move(service)) {}
  boost::asio::awaitable<bool> ingest(domain::AgentRunEvent event) override {
    auto ingesting = service_->ingest(std::move(event));
    auto filed = co_await std::move(ingesting);
    // False also covers an event that was filed in memory but could not be stored.
    co_return filed.has_value();
  }

 private:
  std::shared_ptr<NotificationService> service_;
};

}  // namespace

// Members are initialised in the order the class declares them. `executor_` has to stay declared
// before `state_`, which is built from it.
NotificationService::NotificationService(Options options)
    : persistence_(std::move(options.persistence)),
      system_(std::move(options.system)),
      bell_(std::move(options.bell)),
      clock_(std::move(options.clock)),
      executor_(std::move(options.executor)),
      blocking_(options.blocking),
      state_(std::make_shared<State>(executor_)) {}

// The constructor is private, so `make_shared` cannot reach it. The service has to be owned by a
// `shared_ptr`, or `shared_from_this` in `event_sink` would throw.
std::shared_ptr<NotificationService> NotificationService::create(Options options) {
  return std::shared_ptr<NotificationService>(new NotificationService(std::move(options)));
}

NotificationService::~NotificationService() = default;

void NotificationService::start(boost::asio::awaitable<void> task, std::string_view name) {
  state_->tasks.start(std::move(task), name);
}

boost::asio::awaitable<NotificationResult<void>> NotificationService::hydrate() {
  // A reference of its own keeps the state and its mutex alive while this coroutine is suspended.
  auto state = state_;
  {
    auto guard = co_await state->mutex.lock();
    if (state->hydrated) co_return NotificationResult<void>{};
  }
  // The store settles the open requests as abandoned and read and prunes at
  // this time.
  const std::int64_t now = now_ms(*clock_);
  // Goes through `write` because loading also settles and prunes what is stored. `now` is captured
  // by value, so the closure does not depend on this frame.
  auto loading_archive = persistence_.write(
      [now](persistence::Connection& writer) { return persistence::load_notification_archive(writer, now); });
  auto archive = co_await std::move(loading_archive);
  if (!archive) co_return std::unexpected(std::move(archive.error()));
  // The state is touched only after both loads succeeded, so a failure here discards the loaded
  // archive and the next operation loads both again.
  auto loading_preferences = persistence::load_notification_preferences(persistence_);
  auto preferences = co_await std::move(loading_preferences);
  if (!preferences) co_return std::unexpected(std::move(preferences.error()));
  {
    auto guard = co_await state->mutex.lock();
    // Two early operations may both load. If A installs its copy and files an event before B gets
    // here, B has to drop its own copy, or it would overwrite A's ledger and lose the event.
    if (state->hydrated) co_return NotificationResult<void>{};
    // Also resets the attention context. Nothing is lost, as the methods that set it wait for
    // hydration first.
    state->ledger = domain::NotificationLedger{};
    state->ledger.records = std::move(archive->value);
    state->archive_read_only = archive->read_only;
    state->preferences = preferences->value;
    state->preferences_read_only = preferences->read_only;
    if (!archive->notices.empty()) state->persistence_error = std::string(archive->notices.front().message);
    // A first value, available without waiting; the refresh below replaces it if the desktop
    // answers.
    state->authorization = to_domain(system_->authorization());
    state->hydrated = true;
    state->raise_revision();
  }
  // Asked after the guard is released and `hydrated` is set, so other operations can already use
  // the loaded inbox while the desktop is slow.
  auto refreshing = refreshed(*system_);
  const auto answer = co_await std::move(refreshing);
  if (answer) {
    auto guard = co_await state->mutex.lock();
    state->authorization = *answer;
    // With no other change in between, a first load ends at revision 2 if the desktop answered and
    // at 1 if it did not.
    state->raise_revision();
  }
  co_return NotificationResult<void>{};
}

boost::asio::awaitable<NotificationResult<domain::NotificationIngestEffects>> NotificationService::ingest(
    domain::AgentRunEvent event) {
  auto hydrating = hydrate();
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) co_return std::unexpected(std::move(hydrated.error()));
  auto state = state_;
  // Taken before waiting for the mutex, so time spent behind another operation's store does not
  // shift it.
  const std::int64_t now = now_ms(*clock_);
  auto guard = co_await state->mutex.lock();
  // Built under the mutex, so the event is judged by the preferences and the permission in force
  // when it is filed.
  const auto policy = domain::NotificationDeliveryPolicy::from(state->preferences, state->authorization);
  domain::NotificationIngestEffects effects = state->ledger.ingest(std::move(event), policy, now);
  // Must come before the new banner is entered below: if its record is among the changed ids, the
  // reverse order would drop the new task at once.
  state->forget_banners(effects.changed_ids, *system_);
  if (effects.play_sound) bell_->play();
  if (effects.banner) {
    // The banner is copied because `effects` is still returned to the caller. The task cannot pass
    // its own lock until this method releases the mutex.
    state->banners[effects.banner->record_id] =
        core::spawn(executor_, apply_effects(state, system_, *effects.banner), {.name = "notification.banner", .on_failure = {}});
  }
  state->raise_revision();
  auto persisting = persist_archive(*state, persistence_);
  auto stored = co_await std::move(persisting);
  // The ledger change, the sound and the banner task are not undone; the error says only that the
  // archive was not written.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return effects;
}

boost::asio::awaitable<SnapshotResult> NotificationService::snapshot() {
  auto hydrating = hydrate();
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) co_return std::unexpected(std::move(hydrated.error()));
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  co_return state->view();
}

boost::asio::awaitable<SnapshotResult> NotificationService::poll_wait(std::uint64_t since_revision,
                                                                      std::chrono::milliseconds wait) {
  auto state = state_;
  // Registered before the revision is read: a change from here on ends the
  // wait below at once.
  const std::uint64_t seen = state->changed.snapshot().version;
  auto taking = snapshot();
  auto first = co_await std::move(taking);
  if (!first) co_return first;
  // A snapshot that hands out an activated record is the one answer that
  // carries it, so it is never dropped for a later one.
  if (first->revision != since_revision || wait.count() <= 0 || first->open_record_id) co_return first;
  // The result is ignored because a change and a timeout lead to the same step. With revision 7
  // and `since_revision` 7, a change answers with 8, while a quiet wait answers with 7 again.
  auto waiting = core::with_timeout(*clock_, wait, state->changed.changed(seen));
  (void)co_await std::move(waiting);
  auto again = snapshot();
  co_return co_await std::move(again);
}

boost::asio::awaitable<SnapshotResult> NotificationService::report_attention(
    domain::NotificationShellAttention attention) {
  auto hydrating = hydrate();
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) co_return std::unexpected(std::move(hydrated.error()));
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  auto visible = attention.visible_targets();
  auto focused = attention.focused_target();
  domain::NotificationAttentionContext& context = state->ledger.attention;
  // A repeated report raises no revision, so it does not wake the pollers.
  if (visible == context.visible && focused == context.focused) co_return state->view();
  // The old focus is kept to tell a move to another target from a report in which only the visible
  // set changed.
  const std::optional<domain::NotificationTarget> previous = std::exchange(context.focused, focused);
  context.visible = std::move(visible);
  bool records_changed = false;
  // While the application is in the background the new context is recorded, but no record counts
  // as seen.
  if (context.app_active && focused) {
    // Marks the target's records read only on arrival there; staying on it while other targets
    // appear or vanish does not.
    if (focused != previous) {
      const std::vector<core::Uuid> read = state->ledger.mark_read_target(*focused);
      state->forget_banners(read, *system_);
      records_changed = !read.empty();
    }
    // Runs for an unchanged focus too, so a change of the visible set alone can settle requests
    // for the focused target.
    const auto attended = state->ledger.resolve_input_requests_attending(*focused);
    state->forget_banners(attended.changed_ids, *system_);
    records_changed = records_changed || !attended.changed_ids.empty();
  }
  state->raise_revision();
  // Attention itself is not stored, only records are, so a report that touched none of them needs
  // no write.
  if (records_changed) {
    auto persisting = persist_archive(*state, persistence_);
    auto stored = co_await std::move(persisting);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }
  co_return state->view();
}

boost::asio::awaitable<SnapshotResult> NotificationService::mark(
    std::function<std::vector<core::Uuid>(domain::NotificationLedger&)> how) {
  auto hydrating = hydrate();
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) co_return std::unexpected(std::move(hydrated.error()));
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  // `how` runs under the mutex and returns the ids it changed, so it must not call back into the
  // service. Their banners are withdrawn even if the store below fails.
  state->forget_banners(how(state->ledger), *system_);
  // Raised and stored also when nothing changed, so the window always sees
  // its mark answered with a new revision.
  state->raise_revision();
  auto persisting = persist_archive(*state, persistence_);
  auto stored = co_await std::move(persisting);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return state->view();
}

// Not a coroutine itself. `mark` takes the callable by value, so the captured id lives in that
// coroutine's frame until it is used.
boost::asio::awaitable<SnapshotResult> NotificationService::mark_read(core::Uuid record_id) {
  return mark([record_id](domain::NotificationLedger& ledger) { return ledger.mark_read(record_id); });
}

boost::asio::awaitable<SnapshotResult> NotificationService::mark_reviewed(std::unordered_set<core::Uuid> record_ids) {
  return mark([ids = std::move(record_ids)](domain::NotificationLedger& ledger) { return ledger.mark_reviewed(ids); });
}

boost::asio::awaitable<SnapshotResult> NotificationService::mark_all_read() {
  return mark([](domain::NotificationLedger& ledger) { return ledger.mark_all_read(); });
}

boost::asio::awaitable<SnapshotResult> NotificationService::set_preferences(NotificationPreferencePatch patch) {
  auto running = run_as_task(executor_, save_preferences(patch), "notification.save_preferences");
  auto saved = co_await std::move(running);
  // None means that the task threw or was cancelled. A refusal or a failed store arrives inside
  // `saved` and is passed on as it is.
  if (!saved) co_return std::unexpected(AppError::background_task());
  co_return std::move(*saved);
}

boost::asio::awaitable<SnapshotResult> NotificationService::save_preferences(NotificationPreferencePatch patch) {
  auto hydrating = hydrate();
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) co_return std::unexpected(std::move(hydrated.error()));
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  // Refused before anything is changed, so the preferences in memory still match the stored ones.
  if (state->preferences_read_only) co_return std::unexpected(AppError::unsupported_schema());
  domain::NotificationPreferences& preferences = state->preferences;
  // A patch holding only `finish_sound_enabled` = false turns the sound off and leaves the other
  // two as they were.
  if (patch.os_notifications_enabled) preferences.os_notifications_enabled = *patch.os_notifications_enabled;
  if (patch.finish_sound_enabled) preferences.finish_sound_enabled = *patch.finish_sound_enabled;
  if (patch.input_requests_enabled) preferences.input_requests_enabled = *patch.input_requests_enabled;
  state->raise_revision();
  auto storing = persistence::save_notification_preferences(persistence_, preferences);
  auto stored = co_await std::move(storing);
  // The new preferences stay in force in memory after a failed store, and the raised revision
  // shows them to pollers.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return state->view();
}

boost::asio::awaitable<std::expected<domain::NotificationSnapshot, domain::CommandFailure>>
NotificationService::request_authorization() {
  auto hydrating = hydrate();
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) co_return std::unexpected(std::move(hydrated.error()));
  // Awaited without the mutex, so the inbox keeps working however long the desktop takes to
  // answer.
  auto asking = system_->request_authorization();
  const auto granted = co_await std::move(asking);
  // No service to ask is the desktop's state, not a failure of ours.
  if (!granted && granted.error() == core::PlatformError::Unavailable) {
    co_return std::unexpected(kNoDesktopNotifications);
  }
  if (!granted) co_return std::unexpected(AppError::background_task());
  auto running = run_as_task(executor_, authorization_step(*granted), "notification.authorization_step");
  auto stepped = co_await std::move(running);
  if (!stepped) co_return std::unexpected(AppError::background_task());
  co_return std::move(*stepped);
}

// Does not hydrate, so it relies on its caller having done so; otherwise it would store default
// preferences over the saved ones.
boost::asio::awaitable<SnapshotResult> NotificationService::authorization_step(bool granted) {
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  // Read from the desktop rather than derived from `granted`, which cannot tell a provisional
  // permission from a full one.
  state->authorization = to_domain(system_->authorization());
  // A grant also switches desktop notifications on and stores that. A refusal leaves the
  // preference alone, and read-only preferences are not touched even after a grant.
  if (granted && !state->preferences_read_only) {
    state->preferences.os_notifications_enabled = true;
    state->raise_revision();
    auto storing = persistence::save_notification_preferences(persistence_, state->preferences);
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return state->view();
  }
  // Only the permission changed on this path, and it is not stored, so no write follows.
  state->raise_revision();
  co_return state->view();
}

boost::asio::awaitable<SnapshotResult> NotificationService::refresh_authorization() {
  auto hydrating = hydrate();
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) co_return std::unexpected(std::move(hydrated.error()));
  auto refreshing = refreshed(*system_);
  const auto answer = co_await std::move(refreshing);
  // Without an answer this falls back to the adapter's current value, while `hydrate` and
  // `apply_app_active` keep the one in the state.
  const NotificationAuthorization authorization = answer ? *answer : to_domain(system_->authorization());
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  state->authorization = authorization;
  state->raise_revision();
  co_return state->view();
}

boost::asio::awaitable<NotificationResult<void>> NotificationService::set_app_active(bool active) {
  // This is a plain function so that the number is taken at the call; a coroutine body would take
  // it only once its task ran. Relaxed order is enough, since only the counter's own sequence
  // matters. The first change gets 0 + 1 = 1.
  return apply_app_active(active, state_->app_active_changes.fetch_add(1, std::memory_order_relaxed) + 1);
}

boost::asio::awaitable<NotificationResult<void>> NotificationService::apply_app_active(bool active,
                                                                                      std::uint64_t change) {
  auto hydrating = hydrate();
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) co_return std::unexpected(std::move(hydrated.error()));
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  // If the window gains focus as change 1 and loses it as change 2, and 2 gets here first, 1 is
  // dropped because 1 < 2 and the application stays inactive.
  if (change < state->app_active_applied) co_return NotificationResult<void>{};
  state->app_active_applied = change;
  state->ledger.attention.app_active = active;
  // Only gaining focus asks the desktop again, which picks up a permission changed while the user
  // was elsewhere.
  if (active) {
    // Held across the desktop's answer so that no event is filed against a
    // permission about to change.
    auto refreshing = refreshed(*system_);
    const auto answer = co_await std::move(refreshing);
    if (answer) state->authorization = *answer;
  }
  state->raise_revision();
  co_return NotificationResult<void>{};
}

boost::asio::awaitable<NotificationResult<void>> NotificationService::receive_response(core::Uuid record_id,
                                                                                       bool open) {
  auto hydrating = hydrate();
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) co_return std::unexpected(std::move(hydrated.error()));
  auto state = state_;
  auto guard = co_await state->mutex.lock();
  state->forget_banners(state->ledger.mark_read(record_id), *system_);
  // Holds one record: a second click before any view replaces the first.
  if (open) state->open_record_id = record_id;
  // Raised even if the record was already read, since pollers have to wake to collect the record
  // to open.
  state->raise_revision();
  auto persisting = persist_archive(*state, persistence_);
  co_return co_await std::move(persisting);
}

boost::asio::awaitable<bool> NotificationService::post_notice(std::string title, std::string body) {
  auto hydrating = hydrate();
  auto hydrated = co_await std::move(hydrating);
  if (!hydrated) co_return false;
  NotificationAuthorization authorization = NotificationAuthorization::NotDetermined;
  {
    auto state = state_;
    auto guard = co_await state->mutex.lock();
    // Copied out so that the mutex is free again before the desktop is asked to schedule.
    authorization = state->authorization;
  }
  if (authorization == NotificationAuthorization::NotDetermined ||
      authorization == NotificationAuthorization::Denied) {
    co_return false;
  }
  // A fresh random id ties the notice to no record, so later read marks do not withdraw it.
  auto scheduling = system_->schedule(platform::SystemNotificationRequest{
      .id = core::Uuid::v4().to_string(), .title = std::move(title), .body = std::move(body)});
  auto scheduled = co_await std::move(scheduling);
  co_return scheduled.has_value();
}

boost::asio::awaitable<bool> NotificationService::open_system_settings() {
  // The closure owns a reference to the adapter, which therefore lives until the job on the pool
  // has finished.
  auto body = [system = system_] { return system->open_system_settings(); };
  auto opening = core::run_blocking(*blocking_, std::move(body));
  auto opened = co_await std::move(opening);
  // The first test is whether the job ran, the second what the desktop said.
  co_return opened && *opened;
}

void NotificationService::start_set_app_active(bool active) {
  // `set_app_active` is called right here, so focus changes are numbered in the order of these
  // calls, before their tasks are scheduled.
  start(dropping(set_app_active(active)), "notification.set_app_active");
}

NotificationActivationHandler NotificationService::activation_handler() {
  // Weak: the handler lives in the desktop adapter that the centre holds.
  return [weak = weak_from_this()](const core::Uuid& record_id, bool open) {
    // A click that arrives after the centre is gone does nothing.
    if (auto service = weak.lock()) {
      service->start(dropping(service->receive_response(record_id, open)), "notification.receive_response");
    }
  };
}

std::shared_ptr<agents::AgentRunEventSink> NotificationService::event_sink() {
  return std::make_shared<EventSink>(shared_from_this());
}

boost::asio::awaitable<void> NotificationService::stop() {
  auto state = state_;
  std::unordered_map<core::Uuid, core::TaskHandle> banners;
  {
    auto guard = co_await state->mutex.lock();
    // Moved out so that cancelling and joining happen without the mutex. A banner task takes the
    // same mutex, and joining it while holding that could leave the two waiting for each other.
    banners = std::move(state->banners);
    // A moved-from map is valid but its content is unspecified; clearing makes it surely empty.
    state->banners.clear();
  }
  for (auto& [id, task] : banners) {
    task.cancel();
    co_await task.join();
  }
  // Covers the tasks launched through `start`, which are not in the banner map.
  auto stopping = state->tasks.stop();
  co_await std::move(stopping);
}

}  // namespace vz::notifications
