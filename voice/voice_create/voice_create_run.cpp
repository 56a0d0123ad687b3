// One voice-create run's task, in the order it runs:
//
//   1. the capture, its events followed under the state lock, raced against
//      the run's cancellation;
//   2. the capture's end given to the core: an empty recording is noSpeech;
//   3. the transcription, raced against the cancellation;
//   4. the drafting, raced against the cancellation (which then cancels it
//      at the drafting service as well);
//   5. the draft kept.
// Every step that writes the state first checks, under the lock, that the
// active run is still this one; a step whose run was overtaken ends the
// task without touching the state.

#include "voice/voice_create/voice_create_run.hpp"

#include <algorithm>
#include <atomic>
#include <utility>
#include <variant>
#include <vector>

#include "libs/core/async/race.hpp"

namespace vz::voice {

namespace {

using ErrorKind = VoiceCreateErrorKind;
using CapturedSamples = platform::VoiceResult<std::vector<std::int16_t>>;

struct VoiceRun {
  explicit VoiceRun(VoiceRunTask handed) : task(std::move(handed)) {}
  VoiceRunTask task;
  // The events ended the run (overtaken, or retired).
  std::atomic<bool> ended = false;
};

using VoiceRunRef = std::shared_ptr<VoiceRun>;

boost::asio::awaitable<void> fail_voice_run(const VoiceRunTask& task, ErrorKind kind) {
  auto guard = co_await task.shared->mutex.lock();
  retire_locked(task.shared->state, task.request_id, task.run, task.shared->now(), kind);
}

// False when the run ended at this event.
boost::asio::awaitable<bool> follow_run_event(VoiceRunRef run, platform::VoiceCaptureEvent event) {
  const VoiceRunTask& task = run->task;
  VoiceCreateShared& shared = *task.shared;
  auto guard = co_await shared.mutex.lock();
  VoiceCreateState& state = shared.state;
  if (!state.runs(task.request_id, task.run)) {
    task.control->cancel();
    co_return false;
  }
  const std::uint64_t now = shared.now();
  if (event.kind == platform::VoiceCaptureEvent::Kind::Started) {
    if (state.core.capture_started(task.run, now)) co_return true;
  } else {
    state.level = std::min(event.level, kMaxInputLevel);
    auto observed = state.core.observe_level(task.run, now, event.level);
    if (observed && apply_capture_effects(state, task.request_id, task.run, *observed)) co_return true;
  }
  retire_locked(state, task.request_id, task.run, now, ErrorKind::DeviceUnavailable);
  co_return false;
}

boost::asio::awaitable<void> follow_run_events(VoiceRunRef run, std::shared_ptr<platform::VoiceCaptureEvents> events) {
  for (;;) {
    auto receiving = events->recv();
    std::optional<platform::VoiceCaptureEvent> event = co_await std::move(receiving);
    if (!event) co_return;
    auto following = follow_run_event(run, *event);
    if (!co_await std::move(following)) {
      run->ended = true;
      co_return;
    }
  }
}

// The capture; its events end with it, whatever the backend keeps.
boost::asio::awaitable<CapturedSamples> record_run(VoiceRunRef run,
                                                   std::shared_ptr<platform::VoiceCaptureEvents> events) {
  const VoiceRunTask& task = run->task;
  auto capturing = task.shared->parts.capture->capture(task.device, kVoiceCreateCapture, task.control,
                                                       platform::VoiceCaptureEventSender(events));
  CapturedSamples captured = co_await std::move(capturing);
  events->close();
  co_return captured;
}

// The recording, or none when the run ended.
boost::asio::awaitable<std::optional<std::vector<std::int16_t>>> capture_recording(VoiceRunRef run) {
  const VoiceRunTask& task = run->task;
  auto events = std::make_shared<platform::VoiceCaptureEvents>(kVoiceCreateEvents);
  auto racing = core::either(task.cancellation->cancelled(),
                             core::together(record_run(run, events), follow_run_events(run, events)));
  auto outcome = co_await std::move(racing);
  if (outcome.index() == 0) {
    // Whoever cancelled has already updated the state.
    task.control->cancel();
    co_return std::nullopt;
  }
  CapturedSamples captured = std::move(std::get<0>(std::get<1>(outcome)));
  if (run->ended || task.control->state() == platform::VoiceCaptureState::Cancelled) co_return std::nullopt;
  if (!captured) {
    auto failing = fail_voice_run(task, ErrorKind::DeviceUnavailable);
    co_await std::move(failing);
    co_return std::nullopt;
  }
  co_return std::move(*captured);
}

// Whether the recording goes on to transcription.
boost::asio::awaitable<bool> recording_usable(VoiceRunRef run, std::size_t samples) {
  const VoiceRunTask& task = run->task;
  VoiceCreateShared& shared = *task.shared;
  auto guard = co_await shared.mutex.lock();
  VoiceCreateState& state = shared.state;
  if (!state.runs(task.request_id, task.run)) co_return false;
  const std::uint64_t now = shared.now();
  auto completed = state.core.capture_completed(task.run, now, samples);
  if (!completed || completed->empty()) {
    retire_locked(state, task.request_id, task.run, now,
                  completed ? ErrorKind::NoSpeech : ErrorKind::DeviceUnavailable);
    co_return false;
  }
  co_return true;
}

// The transcript as the transcriber returned it, or none when the run ended.
boost::asio::awaitable<std::optional<std::string>> transcribe_run(VoiceRunRef run, std::vector<std::int16_t> samples) {
  const VoiceRunTask& task = run->task;
  auto racing =
      core::either(task.cancellation->cancelled(), task.shared->parts.transcriber->transcribe(std::move(samples)));
  auto outcome = co_await std::move(racing);
  if (outcome.index() == 0) co_return std::nullopt;
  auto text = std::move(std::get<1>(outcome));
  if (!text) {
    auto failing = fail_voice_run(task, voice_create_error(text.error()));
    co_await std::move(failing);
    co_return std::nullopt;
  }
  VoiceCreateShared& shared = *task.shared;
  auto guard = co_await shared.mutex.lock();
  VoiceCreateState& state = shared.state;
  if (!state.runs(task.request_id, task.run)) co_return std::nullopt;
  const std::uint64_t now = shared.now();
  auto completed = state.core.transcription_completed(task.run, now, *text);
  const bool drafting = completed && std::ranges::any_of(*completed, [](const VoiceCreateEffect& effect) {
                          return effect.kind == VoiceCreateEffect::Kind::StartDrafting;
                        });
  if (!drafting) {
    retire_locked(state, task.request_id, task.run, now, completed ? ErrorKind::NoSpeech : ErrorKind::InvalidResponse);
    co_return std::nullopt;
  }
  co_return std::move(*text);
}

boost::asio::awaitable<void> draft_run(VoiceRunRef run, std::string transcript) {
  const VoiceRunTask& task = run->task;
  VoiceDraftingBackend& drafting = *task.shared->parts.drafting;
  const std::string caller = caller_id(task.request_id);
  auto racing =
      core::either(task.cancellation->cancelled(), drafting.draft_hosted(std::move(transcript), caller, task.engine));
  auto outcome = co_await std::move(racing);
  if (outcome.index() == 0) {
    auto cancelling = drafting.cancel(caller);
    co_await std::move(cancelling);
    co_return;
  }
  VoiceDraftOutcome drafted = std::move(std::get<1>(outcome));
  if (!drafted) {
    auto failing = fail_voice_run(task, voice_create_error(drafted.error()));
    co_await std::move(failing);
    co_return;
  }
  VoiceCreateShared& shared = *task.shared;
  auto guard = co_await shared.mutex.lock();
  VoiceCreateState& state = shared.state;
  if (!state.runs(task.request_id, task.run)) co_return;
  const std::uint64_t now = shared.now();
  if (state.core.draft_completed(task.run, now, std::move(*drafted))) {
    // The run is over: its control and cancellation go unused.
    state.active.reset();
    state.level = 0;
  } else {
    retire_locked(state, task.request_id, task.run, now, ErrorKind::EngineUnavailable);
  }
}

}  // namespace

boost::asio::awaitable<void> drive_voice_run(VoiceRunTask task) {
  auto run = std::make_shared<VoiceRun>(std::move(task));
  auto capturing = capture_recording(run);
  std::optional<std::vector<std::int16_t>> samples = co_await std::move(capturing);
  if (!samples) co_return;
  auto checking = recording_usable(run, samples->size());
  if (!co_await std::move(checking)) co_return;
  auto transcribing = transcribe_run(run, std::move(*samples));
  std::optional<std::string> transcript = co_await std::move(transcribing);
  if (!transcript) co_return;
  auto drafting = draft_run(run, std::move(*transcript));
  co_await std::move(drafting);
}

}  // namespace vz::voice
