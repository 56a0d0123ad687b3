/*
 * Takes one spoken request at a time from microphone capture through transcription to an agent
 * draft, and reports whether the microphone can be used. The state sits in one shared object
 * behind a mutex, which is released before capture or drafting is awaited. A start asks for
 * permission and a device, lets the core decide, and hands the run to the controller's task set.
 * Reads, stops and cancels name a request id and are refused when it is no longer the current one.
 * A cancel signals the run under the lock and tells the drafting backend after releasing it.
 */
#include "voice/voice_create/voice_create_controller.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

#include "agents/commands/agent_drafting_service.hpp"
#include "libs/core/json/json_codec.hpp"
#include "voice/voice_create/voice_create_run.hpp"

namespace vz::voice {

namespace {

namespace codec = core::codec;
using ErrorKind = VoiceCreateErrorKind;
using platform::MicrophonePermission;

// One failure has two spellings: `view` is the code inside a polled view, `command` the code of a
// refused command, and both share the message. Cancelled, for instance, is "cancelled" in a view
// and "stale_request" as a refusal.
struct ErrorRow {
  std::string_view view;
  std::string_view command;
  std::string_view message;
};

// In the order of VoiceCreateErrorKind.
constexpr ErrorRow kVoiceCreateErrors[] = {
    {"busy", "busy", "Another voice-create request is already active."},
    {"microphonePermission", "microphone_permission", "Allow microphone access to create an Agent by voice."},
    {"deviceUnavailable", "device_unavailable", "No eligible microphone is available."},
    {"voiceUnavailable", "voice_unavailable", "Voice creation is not available on this installation yet."},
    {"noSpeech", "no_speech", "Nothing came back. Try speaking a little longer."},
    {"notSignedIn", "not_signed_in", "Sign in again to create an Agent by voice."},
    {"rateLimited", "rate_limited", "Voice transcription is rate limited. Try again shortly."},
    {"engineUnavailable", "unavailable", "Create with AI is temporarily unavailable."},
    {"cancelled", "stale_request", "Voice creation was cancelled."},
    {"invalidResponse", "invalid_response", "Voice creation returned an unreadable result."},
};

// The enumerator's value is the row index. A new kind needs its row at the same position, since a
// row out of place would give every later kind its neighbour's codes and message.
const ErrorRow& error_row(ErrorKind kind) { return kVoiceCreateErrors[static_cast<std::size_t>(kind)]; }

// The guidance of the availability view. The microphone check is the
// capture probe on this platform: there is no system permission prompt to
// point the user at, so the prompting and permission-required texts name
// the check instead.
constexpr std::string_view kPromptingGuidance = "Finish the microphone check.";
constexpr std::string_view kPermissionRequiredGuidance = "Choose Enable microphone to check your microphone.";
// Shown both when the permission cannot be read and when the device list fails.
constexpr std::string_view kUnavailableGuidance =
    "Native voice capture is unavailable on this installation. Typing still works without microphone access.";
constexpr std::string_view kReadyGuidance = "Microphone access is ready. Talk to the orb when you are ready.";
constexpr std::string_view kNoSafeDeviceGuidance =
    "Connect a built-in, wired, or USB microphone. Automatic mode never opens a Bluetooth microphone.";

// The quoted names are the keys in the JSON, so renaming one changes what the window reads, while
// a C++ member can be renamed freely.
constexpr auto kErrorView =
    codec::record<VoiceCreateErrorView>("VoiceCreateErrorView", codec::field("code", &VoiceCreateErrorView::code),
                                        codec::field("message", &VoiceCreateErrorView::message));
constexpr auto kDraft = codec::record<VoiceDraft>("VoiceDraft", codec::field("name", &VoiceDraft::name),
                                                  codec::field("brief", &VoiceDraft::brief));
// The nested records for `error` and `draft` are passed in by value here, so they have to be
// defined above this one.
constexpr auto kCreateView = codec::record<VoiceCreateView>(
    "VoiceCreateView", codec::field("schemaVersion", &VoiceCreateView::schema_version),
    codec::field("requestId", &VoiceCreateView::request_id), codec::field("phase", &VoiceCreateView::phase),
    codec::field("level", &VoiceCreateView::level), codec::field("transcript", &VoiceCreateView::transcript),
    codec::field("error", &VoiceCreateView::error, kErrorView), codec::field("draft", &VoiceCreateView::draft, kDraft));
constexpr auto kAvailabilityView = codec::record<VoiceInputAvailabilityView>(
    "VoiceInputAvailabilityView", codec::field("schemaVersion", &VoiceInputAvailabilityView::schema_version),
    codec::field("state", &VoiceInputAvailabilityView::state),
    codec::field("canRequestPermission", &VoiceInputAvailabilityView::can_request_permission),
    codec::field("canStart", &VoiceInputAvailabilityView::can_start),
    codec::field("guidance", &VoiceInputAvailabilityView::guidance));

// level / 1,000 as a 32-bit float, carried by the double that prints as
// that float's shortest form (0.4, not 0.4000000059604645).
double level_fraction(std::uint16_t level) {
  // Levels above kMaxInputLevel are cut to it before the division.
  const float fraction = static_cast<float>(std::min(level, kMaxInputLevel)) / 1'000.0F;
  char text[32];
  const auto printed = std::to_chars(std::begin(text), std::end(text), fraction);
  // Starts as the widened float, so there is a usable value even if the parse were to leave it
  // untouched. In the normal case 400 becomes 0.4F, prints as "0.4" and is parsed back as the
  // double 0.4.
  double value = fraction;
  std::from_chars(std::begin(text), printed.ptr, value);
  return value;
}

// Both permissions to act default to false, so a state has to ask for them by name: only
// "permissionRequired" sets can_request and only "ready" sets can_start.
VoiceInputAvailabilityView availability_view(std::string_view state, std::string_view guidance,
                                             bool can_request = false, bool can_start = false) {
  return {.schema_version = 1,
          .state = std::string(state),
          .can_request_permission = can_request,
          .can_start = can_start,
          .guidance = std::string(guidance)};
}

// True while the core still has work to fail or abandon; an idle or finished core gives false.
bool run_in_flight(VoiceCreatePhase phase) {
  return phase == VoiceCreatePhase::Starting || phase == VoiceCreatePhase::Listening ||
         phase == VoiceCreatePhase::Transcribing || phase == VoiceCreatePhase::Drafting;
}

// With the lock held: the clock check, and the core abandons what it runs.
void settle_core(VoiceCreateState& state, std::uint64_t now) {
  // Touches the core alone. Callers clear or set the active run, the level and the error
  // themselves.
  if (state.core.pass_clock(now) && state.core.phase() != VoiceCreatePhase::Idle) (void)state.core.cancel_active();
}

}  // namespace

VZ_DESCRIBE(kErrorView)
VZ_DESCRIBE(kDraft)
VZ_DESCRIBE(kCreateView)
VZ_DESCRIBE(kAvailabilityView)

std::string_view view_code(ErrorKind kind) { return error_row(kind).view; }

domain::CommandError command_error(ErrorKind kind) { return {error_row(kind).command, error_row(kind).message}; }

// Too short a recording is reported as no speech, with its advice to speak longer. TooLong and
// Invalid leave the switch and share InvalidResponse. There is no default, so a compiler that
// warns about unhandled enumerators will point here when one is added.
ErrorKind voice_create_error(VoiceTranscriptionError error) {
  switch (error) {
    case VoiceTranscriptionError::Unauthorized:
      return ErrorKind::NotSignedIn;
    case VoiceTranscriptionError::RateLimited:
      return ErrorKind::RateLimited;
    case VoiceTranscriptionError::TooShort:
      return ErrorKind::NoSpeech;
    case VoiceTranscriptionError::Unavailable:
      return ErrorKind::VoiceUnavailable;
    case VoiceTranscriptionError::TooLong:
    case VoiceTranscriptionError::Invalid:
      break;
  }
  return ErrorKind::InvalidResponse;
}

ErrorKind voice_create_error(domain::AgentDraftingErrorKind error) {
  using Drafting = domain::AgentDraftingErrorKind;
  switch (error) {
    case Drafting::Cancelled:
      return ErrorKind::Cancelled;
    case Drafting::NotSignedIn:
      return ErrorKind::NotSignedIn;
    case Drafting::RateLimited:
      return ErrorKind::RateLimited;
    case Drafting::InvalidResponse:
      return ErrorKind::InvalidResponse;
    // Unlike the transcription mapping, every kind not named above, including one added later,
    // reads as "Create with AI is temporarily unavailable."
    default:
      return ErrorKind::EngineUnavailable;
  }
}

// Used by begin_run to tell the core whether the engine is supported; an engine missing here
// cannot be made ready for a voice start.
bool voice_create_engine(domain::AgentEngine engine) {
  using domain::AgentEngine;
  return engine == AgentEngine::ClaudeCode || engine == AgentEngine::Codex || engine == AgentEngine::OpenCode ||
         engine == AgentEngine::Cursor || engine == AgentEngine::Grok;
}

// --- Drafting ---------------------------------------------------------------

boost::asio::awaitable<VoiceDraftOutcome> NativeVoiceDraftingBackend::draft_hosted(std::string transcript,
                                                                                   std::string caller_id,
                                                                                   domain::AgentEngine engine) {
  // The drafting service takes the caller id first and the transcript second, the reverse of this
  // method. Both are strings, so a swap would compile.
  auto drafting = drafting_->draft_hosted(std::move(caller_id), std::move(transcript), engine);
  auto drafted = co_await std::move(drafting);
  if (!drafted) co_return std::unexpected(drafted.error().kind());
  auto name = bounded_nonblank(drafted->draft.name, kMaxDraftNameBytes);
  auto brief = bounded_nonblank(drafted->draft.brief, kMaxDraftBriefBytes);
  // A draft missing either part is refused whole, so a VoiceDraft that leaves here has both a name
  // and a brief that passed their limits.
  if (!name || !brief) co_return std::unexpected(domain::AgentDraftingErrorKind::InvalidResponse);
  co_return VoiceDraft{.name = std::move(*name), .brief = std::move(*brief)};
}

// The service's answer is dropped: callers learn that the cancel has been delivered, not whether
// there was a request to end.
boost::asio::awaitable<void> NativeVoiceDraftingBackend::cancel(std::string caller_id) {
  auto cancelling = drafting_->cancel(std::move(caller_id));
  (void)co_await std::move(cancelling);
}

// --- The state under its lock -------------------------------------------------

std::uint64_t VoiceCreateShared::now() const {
  // Milliseconds since the controller was built. A negative difference becomes 0, because
  // converting it to unsigned would give an enormous time: 1,250 ms stays 1250, while -3 ms gives
  // 0.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(parts.clock->now_monotonic() - origin);
  return elapsed.count() <= 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

// The name under which drafting knows a request. The draft and its cancel must use the same text,
// or the cancel would miss the draft.
std::string caller_id(const core::Uuid& request_id) { return request_id.to_string(); }

// Call with the lock held. False means that an effect belonged to another run, that the run was no
// longer active, or that the effect was neither a stop nor a cancel; effects before that one have
// already been applied.
bool apply_capture_effects(VoiceCreateState& state, const core::Uuid& request_id, std::uint64_t run,
                           const VoiceCreateEffects& effects) {
  for (const VoiceCreateEffect& effect : effects) {
    // Checked again for each effect, since a CancelCapture clears the active run and makes any
    // effect after it fail here.
    if (effect.run != run || !state.runs(request_id, run)) return false;
    const std::shared_ptr<platform::VoiceCaptureControl>& control = state.active->control;
    if (effect.kind == VoiceCreateEffect::Kind::StopCapture) {
      // Only a running capture is asked to stop; a cancelled one stays so.
      if (control->state() == platform::VoiceCaptureState::Running) {
        control->request_stop();
      } else {
        control->notify();
      }
    } else if (effect.kind == VoiceCreateEffect::Kind::CancelCapture) {
      // This destroys the active run that `control` refers into, so `control` must not be used
      // after it.
      end_active_run(state);
      state.level = 0;
    } else {
      return false;
    }
  }
  return true;
}

// Ends a run with an error the window can read; call with the lock held. If the run is no longer
// the active one nothing changes, so a late failure of an old run cannot overwrite the state of a
// newer request.
void retire_locked(VoiceCreateState& state, const core::Uuid& request_id, std::uint64_t run, std::uint64_t now,
                   ErrorKind kind) {
  if (!state.runs(request_id, run)) return;
  // The core is told to fail only if it is still working on this very run and its clock check
  // passes; otherwise it is merely settled.
  if (run == state.core.run() && run_in_flight(state.core.phase()) && state.core.pass_clock(now)) {
    state.core.fail_current();
  } else {
    settle_core(state, now);
  }
  // Only the capture control is cancelled here; end_active_run also triggers the run's
  // cancellation.
  state.active->control->cancel();
  state.active.reset();
  state.level = 0;
  state.error = kind;
}

// Signals both the capture and the run, then forgets them. The running task shares ownership of
// the two objects and so still sees the signals after the reset. Does nothing without an active
// run; level and error are left to the caller.
void end_active_run(VoiceCreateState& state) {
  if (!state.active) return;
  state.active->control->cancel();
  state.active->cancellation->cancel();
  state.active.reset();
}

VoiceCreateView snapshot_locked(const VoiceCreateState& state, const core::Uuid& request_id) {
  VoiceCreateView view{.schema_version = 1,
                       .request_id = request_id,
                       .phase = std::string(state.error ? "error" : name(state.core.phase())),
                       .level = level_fraction(state.level),
                       .transcript = state.core.transcript().value_or(""),
                       .error = std::nullopt,
                       .draft = state.core.draft()};
  if (state.error) {
    view.error = VoiceCreateErrorView{.code = std::string(view_code(*state.error)),
                                      .message = std::string(error_row(*state.error).message)};
  }
  return view;
}

// --- The controller ------------------------------------------------------------

namespace {

// Cancels the pending permission request of `request_id`, else that
// request and its run.
boost::asio::awaitable<VoiceCreateResult<void>> cancel_request(std::shared_ptr<VoiceCreateShared> shared,
                                                               core::Uuid request_id) {
  std::shared_ptr<VoiceRunCancellation> permission;
  {
    auto guard = co_await shared->mutex.lock();
    std::optional<PendingVoicePermission>& pending = shared->state.pending_permission;
    // The exchange empties the slot under the lock, so only one caller can take the request out,
    // and its cancel() then runs with the mutex released.
    if (pending && pending->request_id == request_id) permission = std::exchange(pending, std::nullopt)->cancellation;
  }
  if (permission) {
    permission->cancel();
    // A pending permission request has no run of its own, so the run state is left alone.
    co_return VoiceCreateResult<void>{};
  }
  bool had_run = false;
  {
    auto guard = co_await shared->mutex.lock();
    VoiceCreateState& state = shared->state;
    // Also refuses when nothing was ever started, because an empty optional differs from every id.
    if (state.current_request != request_id) co_return std::unexpected(ErrorKind::Cancelled);
    // Has to be read before end_active_run clears the run; it decides whether drafting needs to be
    // told.
    had_run = state.active.has_value();
    end_active_run(state);
    settle_core(state, shared->now());
    state.level = 0;
    // With the error gone the view shows the core's phase again. The request stays current, so its
    // id can still be read after the cancel.
    state.error.reset();
  }
  if (had_run) {
    // Awaited after the lock is released, so that reads and other commands are not held up by the
    // drafting service.
    auto cancelling = shared->parts.drafting->cancel(caller_id(request_id));
    co_await std::move(cancelling);
  }
  co_return VoiceCreateResult<void>{};
}

boost::asio::awaitable<void> cancel_everything(std::shared_ptr<VoiceCreateShared> shared) {
  std::shared_ptr<VoiceRunCancellation> permission;
  std::optional<core::Uuid> current;
  {
    auto guard = co_await shared->mutex.lock();
    if (auto& pending = shared->state.pending_permission)
      permission = std::exchange(pending, std::nullopt)->cancellation;
    // Only the id is copied, because cancel_request takes the lock itself. If another start
    // becomes current in between, that call finds a stale id and its refusal is dropped.
    current = shared->state.current_request;
  }
  if (permission) permission->cancel();
  if (!current) co_return;
  auto cancelling = cancel_request(shared, *current);
  (void)co_await std::move(cancelling);
}

// Steps 4 to 7 of a start, with the lock held: the new current request and
// the core's start; a run to drive when it started.
std::optional<VoiceRunTask> begin_run(const std::shared_ptr<VoiceCreateShared>& shared, const core::Uuid& request_id,
                                      domain::AgentEngine engine, bool granted, std::optional<std::uint64_t> device) {
  VoiceCreateState& state = shared->state;
  // Set even when the start is then refused, so the window can read the reason under its new id;
  // the previous id goes stale from here on.
  state.current_request = request_id;
  state.error.reset();
  const StartReadiness readiness{.signed_in = true,
                                 .permission_granted = granted,
                                 .device = device,
                                 .engine_supported = voice_create_engine(engine)};
  auto started = state.core.start_voice(shared->now(), readiness);
  const bool capturing = started && std::ranges::any_of(*started, [](const VoiceCreateEffect& effect) {
                           return effect.kind == VoiceCreateEffect::Kind::StartCapture;
                         });
  // A refused start is no failed command: the reply succeeds with a view in phase "error". With
  // permission but no usable device it says deviceUnavailable, without permission
  // microphonePermission.
  if (!capturing) {
    state.error = granted ? ErrorKind::DeviceUnavailable : ErrorKind::MicrophonePermission;
    return std::nullopt;
  }
  // The task and state.active share the same control and cancellation objects. This is how a
  // cancel made under the lock reaches the running task.
  VoiceRunTask task{.shared = shared,
                    .request_id = request_id,
                    .run = state.core.run(),
                    .device = started->front().device,
                    .engine = engine,
                    .control = std::make_shared<platform::VoiceCaptureControl>(),
                    .cancellation = std::make_shared<VoiceRunCancellation>()};
  state.active = ActiveVoiceRun{
      .control = task.control, .cancellation = task.cancellation, .request_id = request_id, .run = task.run};
  return task;
}

// A start whose device list failed: the request reads voiceUnavailable.
VoiceCreateView devices_failed(VoiceCreateShared& shared, const core::Uuid& request_id) {
  VoiceCreateState& state = shared.state;
  // The old run is ended and the core settled before the new id and error are written, so the view
  // returned belongs wholly to the failed start.
  end_active_run(state);
  settle_core(state, shared.now());
  state.current_request = request_id;
  state.error = ErrorKind::VoiceUnavailable;
  return snapshot_locked(state, request_id);
}

}  // namespace

VoiceCreateController::VoiceCreateController(Parts parts, boost::asio::any_io_executor executor)
    : shared_(std::make_shared<VoiceCreateShared>()), tasks_(std::move(executor)) {
  // The clock is read before `parts` is moved from; in the other order this would go through an
  // emptied pointer.
  shared_->origin = parts.clock->now_monotonic();
  shared_->parts = std::move(parts);
}

VoiceCreateController::~VoiceCreateController() = default;

boost::asio::awaitable<VoiceCreateResult<VoiceCreateView>> VoiceCreateController::start_voice(
    core::Uuid request_id, domain::AgentEngine engine) {
  const std::shared_ptr<VoiceCreateShared> shared = shared_;
  {
    auto guard = co_await shared->mutex.lock();
    // Refuses early, before any microphone access. The lock is then released, so reads and cancels
    // are still served while the platform is asked.
    if (shared->state.active) co_return std::unexpected(ErrorKind::Busy);
  }
  auto asking = shared->parts.capture->permission();
  const auto permission = co_await std::move(asking);
  // A permission query that fails counts as not granted, so such a start ends in
  // microphonePermission.
  const bool granted = permission && *permission == MicrophonePermission::Granted;
  std::optional<std::uint64_t> device;
  if (granted) {
    auto listing = shared->parts.capture->devices();
    const auto listed = co_await std::move(listing);
    if (!listed) {
      auto guard = co_await shared->mutex.lock();
      co_return devices_failed(*shared, request_id);
    }
    // No suitable input leaves this empty, and begin_run turns that into deviceUnavailable.
    device = select_native_input(*listed);
  }
  std::optional<VoiceRunTask> task;
  VoiceCreateView view;
  {
    auto guard = co_await shared->mutex.lock();
    task = begin_run(shared, request_id, engine, granted, device);
    // Taken under the same lock as begin_run and before the task starts, so the reply shows the
    // state right after the start, however quickly the run moves on.
    view = snapshot_locked(shared->state, request_id);
  }
  if (task) tasks_.start(drive_voice_run(std::move(*task)), "voice_create.run");
  co_return view;
}

boost::asio::awaitable<VoiceCreateResult<VoiceCreateView>> VoiceCreateController::snapshot(core::Uuid request_id) {
  auto guard = co_await shared_->mutex.lock();
  if (shared_->state.current_request != request_id) co_return std::unexpected(ErrorKind::Cancelled);
  co_return snapshot_locked(shared_->state, request_id);
}

boost::asio::awaitable<VoiceCreateResult<void>> VoiceCreateController::stop(core::Uuid request_id) {
  auto guard = co_await shared_->mutex.lock();
  VoiceCreateState& state = shared_->state;
  // The run must exist, belong to this request and still be the one the core is on; a finished run
  // therefore answers Cancelled.
  if (!state.active || state.active->request_id != request_id || state.active->run != state.core.run()) {
    co_return std::unexpected(ErrorKind::Cancelled);
  }
  const VoiceCreatePhase phase = state.core.phase();
  // Listening is already over, so a repeated stop succeeds without doing anything.
  if (phase == VoiceCreatePhase::Transcribing || phase == VoiceCreatePhase::Drafting)
    co_return VoiceCreateResult<void>{};
  const std::uint64_t run = state.active->run;
  auto stopping = state.core.stop_listening(shared_->now());
  if (!stopping || !apply_capture_effects(state, request_id, run, *stopping))
    co_return std::unexpected(ErrorKind::Cancelled);
  co_return VoiceCreateResult<void>{};
}

boost::asio::awaitable<VoiceCreateResult<void>> VoiceCreateController::cancel(core::Uuid request_id) {
  // Not a coroutine itself: the awaitable it returns owns the shared state and does not depend on
  // this object.
  return cancel_request(shared_, request_id);
}

boost::asio::awaitable<void> VoiceCreateController::cancel_all() { return cancel_everything(shared_); }

// Returns at once. The work joins the controller's task set, the same set that shut_down stops.
void VoiceCreateController::begin_cancel_all() { tasks_.start(cancel_everything(shared_), "voice_create.cancel_all"); }

boost::asio::awaitable<VoiceInputAvailabilityView> VoiceCreateController::input_availability() {
  {
    auto guard = co_await shared_->mutex.lock();
    // While a permission request is pending, the answer comes from the state alone and the
    // platform is not asked.
    if (shared_->state.pending_permission) co_return availability_view("prompting", kPromptingGuidance);
  }
  auto asking = shared_->parts.capture->permission();
  const auto permission = co_await std::move(asking);
  if (!permission) co_return availability_view("unavailable", kUnavailableGuidance);
  if (*permission == MicrophonePermission::NotDetermined) {
    co_return availability_view("permissionRequired", kPermissionRequiredGuidance, true);
  }
  if (*permission == MicrophonePermission::Denied) {
    co_return availability_view("permissionDenied", error_row(ErrorKind::MicrophonePermission).message);
  }
  auto listing = shared_->parts.capture->devices();
  const auto listed = co_await std::move(listing);
  if (!listed) co_return availability_view("unavailable", kUnavailableGuidance);
  // Uses the same selection as start_voice, so "ready" means that a start would have found a
  // device at this moment.
  if (!select_native_input(*listed)) co_return availability_view("noSafeDevice", kNoSafeDeviceGuidance);
  co_return availability_view("ready", kReadyGuidance, false, true);
}

std::optional<std::uint64_t> VoiceCreateController::select_native_input(
    std::span<const platform::NativeVoiceInput> inputs) {
  std::vector<InputCandidate> candidates;
  candidates.reserve(inputs.size());
  for (const platform::NativeVoiceInput& input : inputs) {
    // A single input with id 0 rejects the whole list: for ids 0 and 5 the result is none, not 5.
    if (input.id == 0) return std::nullopt;
    candidates.push_back({.id = input.id, .kind = input.transport, .is_default = input.is_default});
  }
  auto chosen = choose_input_device(candidates, std::nullopt);
  if (!chosen) return std::nullopt;
  return *chosen;
}

boost::asio::awaitable<bool> VoiceCreateController::begin_permission(
    core::Uuid request_id, std::shared_ptr<VoiceRunCancellation> cancellation) {
  auto guard = co_await shared_->mutex.lock();
  VoiceCreateState& state = shared_->state;
  // The check and the registration share one lock, so two requests arriving together cannot both
  // be accepted. False means that a run or another permission request is in the way.
  if (state.active || state.pending_permission) co_return false;
  state.pending_permission = PendingVoicePermission{.cancellation = std::move(cancellation), .request_id = request_id};
  co_return true;
}

boost::asio::awaitable<platform::VoiceResult<MicrophonePermission>> VoiceCreateController::probe_permission(
    std::shared_ptr<VoiceRunCancellation> cancellation) {
  // Called without the lock. Given the cancellation object that was registered in
  // begin_permission, the probe can be ended by whoever withdraws the request.
  return shared_->parts.capture->request_permission(std::move(cancellation));
}

boost::asio::awaitable<void> VoiceCreateController::end_permission(core::Uuid request_id) {
  auto guard = co_await shared_->mutex.lock();
  auto& pending = shared_->state.pending_permission;
  // The id is compared because this request may already have been cancelled and another
  // registered; clearing without the check would drop the newer one.
  if (pending && pending->request_id == request_id) pending.reset();
}

boost::asio::awaitable<void> VoiceCreateController::withdraw_permission(core::Uuid request_id) {
  std::shared_ptr<VoiceRunCancellation> cancellation;
  {
    auto guard = co_await shared_->mutex.lock();
    auto& pending = shared_->state.pending_permission;
    if (pending && pending->request_id == request_id) cancellation = std::exchange(pending, std::nullopt)->cancellation;
  }
  // Where end_permission only clears the entry, this also signals the probe. A request that has
  // already ended leaves the pointer empty and nothing happens.
  if (cancellation) cancellation->cancel();
}

boost::asio::awaitable<void> VoiceCreateController::shut_down() {
  // Cancelling comes first, so that the runs have been told to end before the task set is stopped.
  auto cancelling = cancel_everything(shared_);
  co_await std::move(cancelling);
  auto stopping = tasks_.stop();
  co_await std::move(stopping);
}

}  // namespace vz::voice
