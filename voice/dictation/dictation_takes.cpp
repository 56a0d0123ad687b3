// The dictation controller's takes: the start of a take, looking one up,
// cancelling it, the cancel of everything at sign-out or quit, and the
// pending permission request.
//
// A start, in order: the session is valid; the start gate; the admission
// under the state lock (the same take again, a take still running, a
// pending permission request, a recent request id); the settings of the
// signed-in user; the local engine in local mode; no recovery needed; the
// microphone permission (5 s); the microphone; the session once more; the
// install under the state lock, which fails when `cancel_all` ran since the
// admission; the take's task.

#include <algorithm>
#include <limits>

#include "libs/core/async/deadline.hpp"
#include "libs/core/try.hpp"
#include "platform/notifications/system_notifications.hpp"
#include "voice/dictation/dictation_controller.hpp"

namespace vz::voice {

namespace {

// A null take counts as not in progress, and so does one that is done or failed, although it may
// still sit in `state_.active` with its transcript.
bool take_in_progress(const std::shared_ptr<Take>& take) { return take && !terminal(take->snapshot().phase); }

}  // namespace

// Taking the controller and the control out of `other` turns its later `release` into a no-op; the
// request id is merely copied, as it is used only together with a controller.
PermissionGuard::PermissionGuard(PermissionGuard&& other) noexcept
    : controller_(std::exchange(other.controller_, nullptr)),
      control_(std::move(other.control_)),
      request_id_(other.request_id_) {}

PermissionGuard& PermissionGuard::operator=(PermissionGuard&& other) noexcept {
  if (this != &other) {
    // The request this guard held is let go first; overwritten unreleased, it would stay pending
    // in the controller and keep refusing takes.
    release();
    controller_ = std::exchange(other.controller_, nullptr);
    control_ = std::move(other.control_);
    request_id_ = other.request_id_;
  }
  return *this;
}

// Cancels the control before the controller forgets the request. Both handles end up null, so a
// second call does nothing.
void PermissionGuard::release() {
  if (control_) control_->cancel();
  if (auto* controller = std::exchange(controller_, nullptr)) controller->forget_permission(request_id_);
  control_.reset();
}

void DictationController::with_native_cues(std::shared_ptr<platform::NotificationBell> bell) {
  // Without a bell the cues stay as they were.
  if (!bell) return;
  // One shared bell for the three cues: each posts its ring to the main
  // thread and returns at once.
  auto ring = [bell] { bell->play(); };
  cues_ = DictationCues{.begin = ring, .sent = ring, .error = ring};
}

// Answers a start in one of three ways: the snapshot of the same request, a refusal, or the
// generation to install under. With take A running, A again gets A's snapshot and B gets
// `kFinishActiveTake`. Once A is done, B passes; once B has replaced it, A is found among the
// recent ids and gets `kTakeEnded`.
DictationResult<DictationController::Admission> DictationController::admit(const std::string& owner,
                                                                           const core::Uuid& request_id) {
  std::lock_guard lock(mutex_);
  if (state_.active) {
    Snapshot snapshot = state_.active->snapshot();
    // The owner must match too: another session using the same id never sees this snapshot, and
    // once the take has ended it is refused through the recent ids.
    if (snapshot.request_id == request_id && state_.active->owner() == owner) {
      return Admission{.existing = std::move(snapshot)};
    }
    if (!terminal(snapshot.phase)) return std::unexpected(kFinishActiveTake);
  }
  if (state_.pending_permission ||
      std::ranges::find(state_.recent_request_ids, request_id) != state_.recent_request_ids.end()) {
    return std::unexpected(kTakeEnded);
  }
  // The lock ends here, so the generation goes along for `install` to compare.
  return Admission{.existing = std::nullopt, .generation = state_.generation};
}

// The outer result is empty when the wait ran out, the inner one when the backend failed; both
// read as dictation being unavailable, while a permission not granted has its own sentence.
boost::asio::awaitable<DictationResult<std::uint64_t>> DictationController::microphone(
    std::optional<std::string> device_id) {
  auto asking = core::with_timeout(*clock_, kBackendWait, capture_->permission());
  auto permission = co_await std::move(asking);
  if (!permission || !*permission) co_return std::unexpected(kDictationUnavailable);
  if (**permission != platform::MicrophonePermission::Granted) co_return std::unexpected(kEnableMicrophone);
  auto choosing = selected_device(std::move(device_id));
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(chosen.error());
  // The choice itself succeeded but left no usable device, for example when Bluetooth microphones
  // are the only ones.
  if (!*chosen) co_return std::unexpected(kNoSafeMicrophone);
  co_return **chosen;
}

// The first obstacle met is the one reported: settings that read as local mode and also need
// recovery give the engine's refusal first if the engine is not ready.
boost::asio::awaitable<DictationResult<DictationController::Prepared>> DictationController::prepare(
    std::optional<std::string> settings_owner) {
  Prepared prepared;
  prepared.settings_owner = settings_owner.value_or(std::string());
  auto resolving = resolved_settings(prepared.settings_owner);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  if (resolved->settings.mode == domain::DictationMode::Local) {
    auto required = local_->require(resolved->settings.local_engine);
    if (!required) co_return std::unexpected(required.error());
  }
  if (resolved->needs_recovery) co_return std::unexpected(kSettingsNeedRecovery);
  auto choosing = microphone(resolved->settings.device_id);
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(chosen.error());
  // Moved only now, since the microphone choice above still reads the device id from these
  // settings.
  prepared.settings = std::move(resolved->settings);
  prepared.endpoint_id = *chosen;
  co_return prepared;
}

// Checks again what may have changed since `admit` let go of the lock. The request id is recorded
// here and not at admission, so a start that failed on the way can be repeated with the same id.
DictationResult<void> DictationController::install(const std::shared_ptr<Take>& take, std::uint64_t generation) {
  // Declared before the lock, hence destroyed after it: if this is the last reference, the old
  // take is torn down with the mutex free.
  std::shared_ptr<Take> previous;
  std::lock_guard lock(mutex_);
  if (state_.generation != generation || state_.pending_permission) return std::unexpected(kTakeEnded);
  state_.recent_request_ids.push_back(take->snapshot().request_id);
  while (state_.recent_request_ids.size() > kRecentRequestIds) state_.recent_request_ids.pop_front();
  previous = std::exchange(state_.active, take);
  // A finished take's task waits for exactly this; the cancel ends it and discards a transcript
  // nobody has read.
  if (previous) previous->cancel();
  return {};
}

// The gate is held until the coroutine returns, so two starts never prepare at once and the second
// sees the first one's take. `cancel_all` does not wait for the gate, which is why the generation
// is compared as well.
boost::asio::awaitable<DictationResult<Snapshot>> DictationController::start(std::string owner, core::Uuid request_id,
                                                                             std::shared_ptr<TakeAuthority> authority) {
  auto asking = authority->valid();
  if (!co_await std::move(asking)) co_return std::unexpected(kTakeEnded);
  auto locking = start_gate_.lock();
  core::AsyncMutex::Guard gate = co_await std::move(locking);
  auto admitted = admit(owner, request_id);
  if (!admitted) co_return std::unexpected(admitted.error());
  if (admitted->existing) co_return std::move(*admitted->existing);
  auto preparing = prepare(authority->user_id());
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());
  // Preparing may have waited seconds for the permission, time enough for the session to end.
  auto asking_again = authority->valid();
  if (!co_await std::move(asking_again)) co_return std::unexpected(kTakeEnded);
  // The authority moves into the take here, so the user id and the second validity check have to
  // come earlier.
  auto take = std::make_shared<Take>(std::move(owner), request_id, std::move(authority));
  auto installed = install(take, admitted->generation);
  if (!installed) co_return std::unexpected(installed.error());
  const bool cues = prepared->settings.cues_enabled;
  // Taken before the task runs, which may be at once on another thread.
  Snapshot first = take->snapshot();
  takes_.start(drive(TakeTask{.parts = {.persistence = persistence_,
                                        .capture = capture_,
                                        .transcriber = transcriber_,
                                        .local = local_,
                                        .clock = clock_},
                              .cues = cues ? cues_ : std::nullopt,
                              .take = take,
                              .settings = std::move(prepared->settings),
                              .endpoint_id = prepared->endpoint_id,
                              .settings_owner = std::move(prepared->settings_owner)}),
               "dictation.take");
  co_return first;
}

// No take, another owner and another request id all give the same refusal, so a caller learns
// nothing about a take that is not its own.
DictationResult<std::shared_ptr<Take>> DictationController::take(const std::string& owner,
                                                                 const core::Uuid& request_id) {
  std::lock_guard lock(mutex_);
  const std::shared_ptr<Take>& active = state_.active;
  if (!active || active->owner() != owner || active->snapshot().request_id != request_id) {
    return std::unexpected(kTakeEnded);
  }
  return active;
}

DictationResult<void> DictationController::cancel(const std::string& owner, const core::Uuid& request_id) {
  {
    std::lock_guard lock(mutex_);
    // Only the control is cancelled; the entry stays, and goes on refusing takes, until its guard
    // releases it.
    const auto& pending = state_.pending_permission;
    if (pending && pending->owner == owner && pending->request_id == request_id) {
      pending->control->cancel();
      return {};
    }
  }
  // `take` locks the mutex itself, so the block above has to close first.
  auto found = VZ_TRY(take(owner, request_id));
  found->cancel();
  return {};
}

void DictationController::cancel_all() {
  // Let go of the take (and with it, perhaps, its session lease) only after
  // the lock.
  std::shared_ptr<Take> active;
  std::optional<PendingPermission> pending;
  std::lock_guard lock(mutex_);
  // Makes a start that is between admission and install fail there. The counter stops at its
  // maximum instead of wrapping to a number used before.
  if (state_.generation < std::numeric_limits<std::uint64_t>::max()) ++state_.generation;
  active = std::exchange(state_.active, nullptr);
  if (active) active->cancel();
  pending = std::exchange(state_.pending_permission, std::nullopt);
  if (pending) pending->control->cancel();
}

boost::asio::awaitable<void> DictationController::shut_down() {
  // The cancel goes first because the task of a finished take stays alive until its take is
  // cancelled.
  cancel_all();
  auto stopping = takes_.stop();
  co_await std::move(stopping);
}

DictationResult<void> DictationController::ensure_no_active_voice_operation() {
  std::lock_guard lock(mutex_);
  if (state_.pending_permission || take_in_progress(state_.active)) return std::unexpected(kFinishVoiceOperation);
  return {};
}

// The control is shared: the pending entry lets `cancel` and `cancel_all` reach it, and the
// returned guard cancels it on release.
DictationResult<PermissionGuard> DictationController::hold_permission(
    std::string owner, core::Uuid request_id, std::shared_ptr<platform::VoicePermissionControl> control) {
  std::lock_guard lock(mutex_);
  if (state_.pending_permission || take_in_progress(state_.active)) return std::unexpected(kFinishVoiceOperationFirst);
  state_.pending_permission =
      PendingPermission{.owner = std::move(owner), .control = control, .request_id = request_id};
  return PermissionGuard(this, std::move(control), request_id);
}

void DictationController::forget_permission(const core::Uuid& request_id) {
  std::lock_guard lock(mutex_);
  // The id is compared because `cancel_all` may have dropped this guard's request and a newer one
  // may be pending by now.
  if (state_.pending_permission && state_.pending_permission->request_id == request_id) {
    state_.pending_permission.reset();
  }
}

}  // namespace vz::voice
