#include "routines/routine_scheduler.hpp"

#include <array>
#include <utility>

#include "chat/service/chat_service.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/log.hpp"
#include "persistence/routines/routine_run_receipts.hpp"
#include "routines/routine_service.hpp"

namespace vz::routines {

namespace asio = boost::asio;
using domain::AppErrorKind;
using domain::RoutineApplicationError;
using domain::RoutineApplicationErrorKind;

namespace {

constexpr std::string_view kOccurrenceLabel = "velmora-zenth:routine-occurrence:v1";

std::string_view persistence_code(const RoutineApplicationError& error) {
  const bool stale = error.app_error() && error.app_error()->kind() == AppErrorKind::InvalidRequest;
  return stale ? "stale_input" : "persistence";
}

}  // namespace

core::Uuid scheduled_occurrence_request_id(const core::Uuid& agent, const core::Uuid& routine,
                                           std::int64_t scheduled_for_unix_ms) {
  std::vector<std::uint8_t> input(kOccurrenceLabel.begin(), kOccurrenceLabel.end());
  input.push_back(0);
  input.insert(input.end(), agent.bytes().begin(), agent.bytes().end());
  input.insert(input.end(), routine.bytes().begin(), routine.bytes().end());
  const auto time = static_cast<std::uint64_t>(scheduled_for_unix_ms);
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(time >> shift));
  const core::Sha256Digest digest = core::sha256(core::ByteView(input));
  core::Uuid::ByteArray bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return core::Uuid(bytes);
}

std::string_view scheduler_tick_error_code(const RoutineApplicationError& error) {
  switch (error.kind()) {
    case RoutineApplicationErrorKind::App:
      return "persistence";
    case RoutineApplicationErrorKind::Routine:
      return "domain";
    case RoutineApplicationErrorKind::Conflict:
      return "conflict";
    case RoutineApplicationErrorKind::AgentBusy:
      return "busy";
    case RoutineApplicationErrorKind::RuntimeUnavailable:
      break;
  }
  return "runtime_unavailable";
}

std::string_view scheduler_skip_error_code(const RoutineApplicationError& error) {
  if (error.kind() == RoutineApplicationErrorKind::App) return persistence_code(error);
  return scheduler_tick_error_code(error);
}

bool scheduler_failure_ends_pass(const RoutineApplicationError& error) {
  if (error.kind() == RoutineApplicationErrorKind::RuntimeUnavailable) return true;
  if (error.kind() != RoutineApplicationErrorKind::App || !error.app_error()) return false;
  switch (error.app_error()->kind()) {
    case AppErrorKind::WorkspaceMissing:
    case AppErrorKind::InvalidRequest:
    case AppErrorKind::Startup:
      return false;
    case AppErrorKind::Database:
    case AppErrorKind::Serialization:
    case AppErrorKind::Filesystem:
    case AppErrorKind::PersistedDataInvalid:
    case AppErrorKind::UnsupportedSchema:
    case AppErrorKind::BackgroundTask:
    case AppErrorKind::PersistenceLock:
    case AppErrorKind::Internal:
      break;
  }
  return true;
}

struct RoutineScheduler::Inner {
  explicit Inner(Parts given) : parts(std::move(given)) {}
  // The last handle went: the task ends at its next wait.
  ~Inner() {
    running = false;
    stopping = true;
    wake->try_send(true);
    std::lock_guard lock(task_mutex);
    task.cancel();
  }

  Parts parts;
  std::atomic<std::uint64_t> stop_epoch{0};
  // Held by every stop for its whole length.
  core::AsyncMutex lifecycle_lock;
  // One permit: a notify that finds no waiter satisfies the next wait. Its
  // own handle, so that the waiting task holds it and not the scheduler.
  std::shared_ptr<core::Channel<bool>> wake = std::make_shared<core::Channel<bool>>(1);
  std::mutex task_mutex;
  core::TaskHandle task;  // guarded by task_mutex; never held across a wait
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> passes{0};
};

RoutineScheduler::RoutineScheduler(Parts parts) : inner_(std::make_shared<Inner>(std::move(parts))) {}

RoutineScheduler::~RoutineScheduler() = default;

void RoutineScheduler::start() {
  Inner& inner = *inner_;
  if (inner.stopping.load()) return;
  std::lock_guard lock(inner.task_mutex);
  if (inner.stopping.load()) return;
  if (inner.task.valid() && !inner.task.finished()) return;
  inner.running = true;
  inner.task = core::spawn(inner.parts.executor, run_loop(inner_), {.name = "routine.scheduler", .on_failure = {}});
}

bool RoutineScheduler::running() const {
  std::lock_guard lock(inner_->task_mutex);
  return inner_->task.valid() && !inner_->task.finished();
}

std::uint64_t RoutineScheduler::passes() const { return inner_->passes.load(); }

asio::awaitable<void> RoutineScheduler::run_loop(std::weak_ptr<Inner> weak) {
  std::shared_ptr<core::Channel<bool>> wake;
  std::shared_ptr<const core::Clock> clock;
  {
    auto inner = weak.lock();
    if (!inner) co_return;
    wake = inner->wake;
    clock = inner->parts.clock;
  }
  // A stop's notify left over from an earlier task is not this one's.
  (void)wake->try_recv();
  for (;;) {
    std::shared_ptr<const RoutineService> service;
    std::int64_t now = 0;
    {
      // Only between passes: the task never keeps the scheduler alive.
      auto inner = weak.lock();
      if (!inner || !inner->running.load()) co_return;
      service = inner->parts.service;
      now = inner->parts.routine_clock->now_unix_ms();
    }
    auto passing = service->run_due_at(now);
    auto passed = co_await std::move(passing);
    service.reset();
    if (!passed) {
      core::log_warn("routine.scheduler_tick_failed", {{"error", scheduler_tick_error_code(passed.error())}});
    }
    if (auto inner = weak.lock()) ++inner->passes;
    // 30 seconds from the end of the pass, or a stop's notify.
    (void)co_await core::with_timeout(*clock, kSchedulerPassInterval, wake->wait_ready());
    (void)wake->try_recv();
  }
}

asio::awaitable<void> RoutineScheduler::stop() {
  const std::shared_ptr<Inner> inner = inner_;
  const std::uint64_t epoch = inner->stop_epoch.load();
  auto locking = inner->lifecycle_lock.lock();
  core::AsyncMutex::Guard held = co_await std::move(locking);
  // A stop completed while this one waited.
  if (inner->stop_epoch.load() != epoch) co_return;
  // Whatever ends this stop (a caller's own deadline included) ends the
  // stopping state with it, so that a later start is not refused for ever.
  struct Settled {
    Inner& inner;
    ~Settled() {
      ++inner.stop_epoch;
      inner.stopping = false;
    }
  } settled{*inner};
  inner->stopping = true;
  inner->running = false;
  inner->wake->try_send(true);
  core::TaskHandle task;
  {
    std::lock_guard lock(inner->task_mutex);
    task = std::move(inner->task);
  }
  const core::Clock& clock = *inner->parts.clock;
  if (task.valid()) {
    auto ended = co_await core::with_timeout(clock, kSchedulerStopStep, task.join());
    if (!ended) {
      // Aborted at its next wait: an occurrence mid-launch is cut there.
      task.cancel();
      (void)co_await task.join();
    }
  }
  auto settling = settle_routine_turns(*inner);
  co_await std::move(settling);
}

asio::awaitable<void> RoutineScheduler::settle_routine_turns(const Inner& inner) {
  const core::Clock& clock = *inner.parts.clock;
  const RoutineService& service = *inner.parts.service;
  if (const std::shared_ptr<chat::ChatService>& chat = service.chat_runtime()) {
    (void)co_await core::with_timeout(clock, kSchedulerStopStep, chat->cancel_active_routine_turns());
    (void)co_await core::with_timeout(clock, kSchedulerStopStep, chat->drain_active_routine_turns());
  }
  // A reconcile that outlives its bound goes on on the blocking pool.
  auto reconciling = service.persistence().run(
      [](const persistence::Database& database) { return persistence::reconcile_unsettled_routine_runs(database); });
  (void)co_await core::with_timeout(clock, kSchedulerStopStep, std::move(reconciling));
}

}  // namespace vz::routines
