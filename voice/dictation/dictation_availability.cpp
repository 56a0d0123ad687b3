// Whether dictation can start now, and if not, why: the first step that
// applies decides the state and its one sentence of guidance.
//
//   1. the owner's settings resolve;
//   2. they need no recovery;
//   3. in local mode: not Parakeet, a model ready, the engine's slot free
//      and holding it;
//   4. the microphone permission (5 s): granted;
//   5. a microphone is chosen;
//   6. ready, with the guidance of the mode.

#include "libs/core/async/deadline.hpp"
#include "voice/dictation/dictation_controller.hpp"

namespace vz::voice {

namespace {

using Reported = AvailabilityState;

constexpr std::string_view kRecovery =
    "Voice settings are from a newer version or need recovery. Existing preferences were preserved.";
constexpr std::string_view kWhisperReady = "Whisper Turbo Q5 is ready on this device for this app session.";
constexpr std::string_view kEnablePermission = "Enable microphone access to dictate.";
constexpr std::string_view kPermissionDenied =
    "Microphone access is denied. Allow it in the operating system's privacy settings.";
constexpr std::string_view kNoSafeDevice =
    "Choose an available microphone in Voice settings. Automatic selection never opens a Bluetooth input.";
constexpr std::string_view kReadyHosted =
    "Ready. This take is sent to Velmora cloud transcription; the result stays in your draft.";
constexpr std::string_view kReadyLocal = "Ready. Whisper transcribes on this computer; audio stays local.";

// Both flags follow from the state alone, so no caller can pair a refusal with permission to
// start. The engine list stays empty here and is filled in by availability().
Availability report(Reported state, std::string_view guidance) {
  return {.state = state,
          .can_request_permission = state == Reported::PermissionRequired,
          .can_start = state == Reported::Ready,
          .guidance = guidance,
          .local_engines = {}};
}

// Parakeet is listed but never ready, whatever the argument; only Whisper's entry follows the
// model's readiness.
std::vector<LocalEngineChoice> local_engines(bool model_ready) {
  return {{domain::LocalDictationEngine::Whisper, "Whisper", model_ready,
           model_ready ? kWhisperReady : kChooseWhisper.text()},
          {domain::LocalDictationEngine::Parakeet, "Parakeet", false, kNoParakeet.text()}};
}

}  // namespace

// Empty means that the local engine is no obstacle, which includes every mode other than local.
// The settings are taken by reference across a suspension, so the caller must keep them alive
// until the await ends.
boost::asio::awaitable<std::optional<Availability>> DictationController::local_engine_refusal(
    const domain::DictationSettings& settings) {
  if (settings.mode != domain::DictationMode::Local) co_return std::nullopt;
  auto required = local_->require(settings.local_engine);
  if (!required) co_return report(Reported::Unavailable, required.error().text());
  co_return std::nullopt;
}

boost::asio::awaitable<Availability> DictationController::device_availability(
    const domain::DictationSettings& settings) {
  // The wait is bounded so that an unresponsive permission backend cannot hold up the answer for
  // good.
  auto asking = core::with_timeout(*clock_, kBackendWait, capture_->permission());
  auto permission = co_await std::move(asking);
  // There are two layers to test before the value is read: the outer one is empty when the timed
  // wait failed, the inner one when the capture gave no permission state. Both end as unavailable,
  // with the capture's own guidance.
  if (!permission || !*permission) co_return report(Reported::Unavailable, capture_->unavailable_guidance());
  switch (**permission) {
    case platform::MicrophonePermission::NotDetermined:
      co_return report(Reported::PermissionRequired, kEnablePermission);
    case platform::MicrophonePermission::Denied:
      co_return report(Reported::PermissionDenied, kPermissionDenied);
    case platform::MicrophonePermission::Granted:
      break;
  }
  auto choosing = selected_device(settings.device_id);
  auto chosen = co_await std::move(choosing);
  // Here too the outer layer is a failed lookup and the inner one a lookup that chose no device;
  // the user sees the same guidance for both.
  if (!chosen || !*chosen) co_return report(Reported::NoSafeDevice, kNoSafeDevice);
  const bool hosted = settings.mode == domain::DictationMode::Cloud;
  co_return report(Reported::Ready, hosted ? kReadyHosted : kReadyLocal);
}

// Each branch sets the result instead of returning, so that every answer, refusals included,
// passes through the last step and carries the engine list.
boost::asio::awaitable<Availability> DictationController::availability(std::string owner) {
  Availability result;
  auto resolving = resolved_settings(std::move(owner));
  auto resolved = co_await std::move(resolving);
  if (!resolved) {
    result = report(Reported::Unavailable, kDictationUnavailable.text());
  } else if (resolved->needs_recovery) {
    result = report(Reported::Unavailable, kRecovery);
  } else {
    // The engine is asked before the microphone, so a local refusal ends the check without
    // querying the permission or choosing a device.
    auto checking = local_engine_refusal(resolved->settings);
    std::optional<Availability> refused = co_await std::move(checking);
    if (refused) {
      result = std::move(*refused);
    } else {
      auto asking = device_availability(resolved->settings);
      result = co_await std::move(asking);
    }
  }
  // Filled in last because the assignments above replace the whole result; the model's readiness
  // is therefore read after the awaits, not before them.
  result.local_engines = local_engines(local_->model_ready());
  co_return result;
}

}  // namespace vz::voice
