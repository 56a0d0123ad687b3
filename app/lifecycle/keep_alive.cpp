/*
 * Holds or releases an idle-sleep lease on a thread of its own and answers what the stored
 * keep-alive preference says. `ResourceLease::send` puts messages in a shared queue, and
 * `run_lane` takes them out in order, so it alone touches the lease. `shutdown` sends a release
 * and then a barrier, waits a bounded time for the reply and closes the queue; the destructor
 * closes it if still open and joins the thread. Where both locks are needed, the lease's mutex is
 * taken before the queue's.
 */
#include "app/lifecycle/keep_alive.hpp"

#include <condition_variable>
#include <deque>
#include <system_error>

#include <pthread.h>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "persistence/shell/keep_alive_preference.hpp"
#include "platform/desktop/idle_sleep_prevention.hpp"

namespace vz::app {

// The lane channel: messages in the order sent, closed when its one sending
// end goes.
struct LaneQueue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<LaneMessage> messages;  // guarded by mutex
  bool closed = false;               // guarded by mutex

  void close() {
    {
      // The flag changes under the mutex, so the lane cannot check it, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(mutex);
      closed = true;
    }
    arrived.notify_all();
  }
  // The next message, or none once the channel is closed and drained.
  std::optional<LaneMessage> next() {
    std::unique_lock lock(mutex);
    // Closing does not discard messages. With a release and a barrier queued before the close,
    // both are still delivered, and the call after them returns none.
    arrived.wait(lock, [this] { return closed || !messages.empty(); });
    if (messages.empty()) return std::nullopt;
    LaneMessage message = std::move(messages.front());
    messages.pop_front();
    return message;
  }
};

struct MacKeepAliveChoiceState {
  bool enabled = false;
  std::promise<void> released;
  // The future becomes ready when the last owner of the choice lets go. Nothing else may set this
  // promise, because a second `set_value` throws.
  ~MacKeepAliveChoiceState() { released.set_value(); }
};

namespace {

namespace codec = core::codec;

constexpr auto kKeepAliveView = codec::record<KeepAliveView>(
    "KeepAliveView", codec::field("schemaVersion", &KeepAliveView::schema_version),
    codec::field("supported", &KeepAliveView::supported), codec::field("enabled", &KeepAliveView::enabled),
    codec::field("readOnly", &KeepAliveView::read_only));

// The lane: whether the lease is held, changed only by the messages.
void run_lane(const std::shared_ptr<LaneQueue>& queue, platform::IdleSleepPrevention& prevention) {
  bool held = false;
  while (std::optional<LaneMessage> message = queue->next()) {
    if (auto* hold = std::get_if<LaneMessage::Hold>(&message->value)) {
      // Only a change reaches the platform: the holds true, true, false give one acquire and one
      // release.
      if (hold->held && !held) {
        if (!prevention.acquire()) core::log_warn("keep_alive.lease_acquire_failed");
      } else if (!hold->held && held) {
        prevention.release();
      }
      held = hold->held;
    } else {
      // A reply whose receiver is gone is simply dropped.
      std::get<LaneMessage::Barrier>(message->value).reply.set_value();
    }
  }
}

std::thread start_named_lane(std::function<void()> loop) {
  return std::thread([loop = std::move(loop)] {
    // The thread names itself. The name has 15 characters, the most Linux accepts; a longer one
    // would be refused and leave the thread unnamed.
    pthread_setname_np(pthread_self(), "vzen-keep-awake");
    loop();
  });
}

}  // namespace

VZ_DESCRIBE(kKeepAliveView)

bool ResourceLease::send(LaneMessage message) {
  // Keeps `queue_` from being taken away by a shutdown until the notification below is done.
  std::lock_guard lock(mutex_);
  // There is no queue when the lane could not start or after shutdown. False tells the caller that
  // no one will handle the message.
  if (!queue_) return false;
  {
    std::lock_guard queued(queue_->mutex);
    if (queue_->closed) return false;
    queue_->messages.push_back(std::move(message));
  }
  queue_->arrived.notify_one();
  return true;
}

std::string status_line(std::uint64_t count) {
  if (count == 0) return "No agents running";
  if (count == 1) return "1 agent running";
  return std::to_string(count) + " agents running";
}

std::pair<MacKeepAliveChoice, std::future<void>> mac_keep_alive_choice(bool enabled) {
  auto state = std::make_shared<MacKeepAliveChoiceState>();
  state->enabled = enabled;
  // The future is taken before the state is handed over, since the caller sees only the choice and
  // this future.
  std::future<void> released = state->released.get_future();
  return {std::move(state), std::move(released)};
}

std::shared_ptr<KeepAliveService> KeepAliveService::create(persistence::PersistenceService persistence,
                                                           Options options) {
  std::shared_ptr<KeepAliveService> service(new KeepAliveService(std::move(persistence)));
  auto prevention = options.prevention ? std::move(options.prevention) : platform::native_idle_sleep_prevention();
  auto start = options.start_lane ? std::move(options.start_lane) : start_named_lane;
  auto queue = std::make_shared<LaneQueue>();
  try {
    // The thread holds its own references to the queue and the prevention. The lease gets the
    // queue only after a successful start, so after a failed one `send` returns false and the
    // preference can still be read.
    service->lane_ = start([queue, prevention] { run_lane(queue, *prevention); });
    service->lease_.queue_ = std::move(queue);
  } catch (const std::system_error&) {
    core::log_warn("keep_alive.lease_unavailable");
  }
  return service;
}

KeepAliveService::~KeepAliveService() {
  {
    // The queue must be closed before the join, or the lane would wait for messages for good.
    // After `shutdown` the pointer is already null and this step does nothing.
    std::lock_guard lock(lease_.mutex_);
    if (lease_.queue_) std::exchange(lease_.queue_, nullptr)->close();
  }
  if (lane_.joinable()) lane_.join();
}

boost::asio::awaitable<std::expected<KeepAliveView, domain::AppError>> KeepAliveService::view() {
  auto held = co_await preference_mutex_.lock();
  auto loading = persistence::load_keep_alive_preference(persistence_);
  auto stored = co_await std::move(loading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // An unreadable preference is shown as off and read-only, even if `enabled` came back true with
  // it.
  co_return KeepAliveView{.schema_version = 1,
                          .supported = false,
                          .enabled = stored->enabled && !stored->unreadable,
                          .read_only = stored->unreadable};
}

void KeepAliveService::apply(KeepAliveUpdate update) {
  switch (update) {
    case KeepAliveUpdate::StatusRefresh: {
      std::lock_guard lock(presentation_mutex_);
      // There is no status item to show the line in.
      (void)status_line(running_agents_);
      core::log_warn("keep_alive.status_item_failed");
      restore_pending_ = false;
      return;
    }
    case KeepAliveUpdate::DockRestore:
      core::log_warn("keep_alive.dock_restore_failed");
      return;
    case KeepAliveUpdate::None:
      return;
  }
}

bool KeepAliveService::take_restore_pending() {
  std::lock_guard lock(presentation_mutex_);
  // Reads and clears under one lock, so a pending restore is handed to one caller only.
  return std::exchange(restore_pending_, false);
}

void KeepAliveService::shutdown() {
  (void)lease_.send(LaneMessage{LaneMessage::Hold{false}});
  std::promise<void> reply;
  std::future<void> answered = reply.get_future();
  // The queue keeps its order, so the reply means the release before it has been handled. If the
  // send fails there is no lane to answer, and waiting would only use up the time limit.
  if (lease_.send(LaneMessage{LaneMessage::Barrier{std::move(reply)}})) {
    (void)answered.wait_for(kKeepAliveShutdownBound);
  }
  std::lock_guard lock(lease_.mutex_);
  // Later sends now return false, while messages already queued are still drained. The thread is
  // joined in the destructor, not here.
  if (lease_.queue_) std::exchange(lease_.queue_, nullptr)->close();
}

// The choice is dropped at once, which makes its future ready if this was the last copy.
void KeepAliveService::adopt_mac_choice(MacKeepAliveChoice choice) { choice.reset(); }

boost::asio::awaitable<std::expected<KeepAliveView, domain::AppError>> keep_alive_status_body(
    std::shared_ptr<KeepAliveService> service) {
  // The by-value `service` lives in this coroutine's frame and keeps the object alive until the
  // view is answered.
  auto viewing = service->view();
  co_return co_await std::move(viewing);
}

}  // namespace vz::app
