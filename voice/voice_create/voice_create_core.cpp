/*
 * Turns voice-create events into phase changes and lists of effects, without carrying out any
 * effect itself. The handlers share the phase, the run counter, the last accepted time and the
 * silence tracker. A handler that takes a run number compares it with the counter before changing
 * anything, so late results of an abandoned run are refused. A full run passes through
 * start_voice, capture_started, observe_level, capture_completed, transcription_completed and
 * draft_completed, each accepting only the phases it expects. The free functions check text and
 * pick a microphone, and keep no state.
 */
#include "voice/voice_create/voice_create_core.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>

#include "libs/core/text/unicode.hpp"

namespace vz::voice {

namespace {

using Kind = VoiceCreateEffect::Kind;
using platform::VoiceInputTransport;

constexpr std::uint64_t kMaxRun = std::numeric_limits<std::uint64_t>::max();

VoiceCreateEffects one(Kind kind, std::uint64_t run, std::uint64_t device = 0) {
  return {VoiceCreateEffect{.kind = kind, .run = run, .device = device}};
}

std::unexpected<VoiceCreateCoreError> core_refused(VoiceCreateCoreError error) { return std::unexpected(error); }

bool readiness_complete(const StartReadiness& readiness) {
  // The device must be present here because start_voice dereferences it once this returns true.
  return readiness.signed_in && readiness.permission_granted && readiness.device.has_value() &&
         readiness.engine_supported;
}

// Lower ranks win the automatic choice: a USB or wired microphone before a
// built-in one, an input of unknown transport after both.
unsigned rank(VoiceInputTransport kind) {
  switch (kind) {
    case VoiceInputTransport::Usb:
    case VoiceInputTransport::Wired:
      return 0;
    case VoiceInputTransport::BuiltIn:
      return 1;
    case VoiceInputTransport::Wireless:
      return 2;
    case VoiceInputTransport::Unknown:
      return 3;
    case VoiceInputTransport::Bluetooth:
      return 4;
    case VoiceInputTransport::Aggregate:
      return 5;
    case VoiceInputTransport::Virtual:
      return 6;
  }
  // A value outside the enumerators ranks like Unknown.
  return 3;
}

// Marks the transports that choose_input_device takes only when nothing but these and Bluetooth is
// on offer.
bool pooled_only_as_fallback(VoiceInputTransport kind) {
  return kind == VoiceInputTransport::Aggregate || kind == VoiceInputTransport::Virtual;
}

}  // namespace

std::string_view name(VoiceCreatePhase phase) {
  switch (phase) {
    case VoiceCreatePhase::Idle:
      return "idle";
    case VoiceCreatePhase::Starting:
      return "starting";
    case VoiceCreatePhase::Listening:
      return "listening";
    case VoiceCreatePhase::Transcribing:
      return "transcribing";
    case VoiceCreatePhase::Drafting:
      return "drafting";
    case VoiceCreatePhase::Done:
      return "done";
    case VoiceCreatePhase::Error:
      return "error";
  }
  return "error";
}

std::expected<std::string, VoiceCreateCoreError> bounded_nonblank(std::string_view text, std::size_t max_bytes) {
  // The limit applies before trimming: with a limit of 4, a 3-byte word with a space on both sides
  // is 5 bytes and is refused. Length is also tested first, so an overlong blank text reports
  // TextTooLong.
  if (text.size() > max_bytes) return core_refused(VoiceCreateCoreError::TextTooLong);
  if (text.find('\0') != std::string_view::npos) return core_refused(VoiceCreateCoreError::EmptyText);
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return core_refused(VoiceCreateCoreError::EmptyText);
  return std::string(trimmed);
}

std::expected<std::optional<std::uint64_t>, VoiceCreateCoreError> choose_input_device(
    std::span<const InputCandidate> candidates, std::optional<std::uint64_t> requested) {
  if (candidates.size() > kMaxInputCandidates) return core_refused(VoiceCreateCoreError::InvalidDevices);
  std::set<std::uint64_t> ids;
  for (const InputCandidate& candidate : candidates) {
    if (!ids.insert(candidate.id).second) return core_refused(VoiceCreateCoreError::InvalidDevices);
  }
  // A requested id that no candidate has is not an error; the automatic choice below takes over.
  if (requested && ids.contains(*requested)) return requested;

  const bool preferred_left = std::ranges::any_of(candidates, [](const InputCandidate& candidate) {
    return candidate.kind != VoiceInputTransport::Bluetooth && !pooled_only_as_fallback(candidate.kind);
  });
  const InputCandidate* best = nullptr;
  auto key = [](const InputCandidate& candidate) {
    // Tuples compare left to right and false sorts before true, so the default input wins before
    // transport counts: a default built-in (false, 1, id) beats a non-default USB (true, 0, id).
    // Among equals the lower id wins.
    return std::make_tuple(!candidate.is_default, rank(candidate.kind), candidate.id);
  };
  for (const InputCandidate& candidate : candidates) {
    // Bluetooth is taken only on request, so a list of nothing else yields no device.
    if (candidate.kind == VoiceInputTransport::Bluetooth) continue;
    // With a preferred input present this skips the fallback transports; without one, only those
    // are left to compare.
    if (preferred_left == pooled_only_as_fallback(candidate.kind)) continue;
    // Strictly smaller only, so the earlier candidate keeps a full tie.
    if (best == nullptr || key(candidate) < key(*best)) best = &candidate;
  }
  if (best == nullptr) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{best->id};
}

// Equal times pass, so several events may share one millisecond. A refused time leaves the stored
// one untouched.
bool VoiceCreateCore::clock_passes(std::uint64_t now) {
  if (last_time_ && now < *last_time_) return false;
  last_time_ = now;
  return true;
}

bool VoiceCreateCore::advance_run() {
  // Refusing at the maximum keeps the counter from wrapping to numbers that earlier runs already
  // used.
  if (run_ == kMaxRun) return false;
  ++run_;
  tracker_ = Tracker::NotListening;
  transcript_.reset();
  draft_.reset();
  return true;
}

VoiceCreateStep VoiceCreateCore::start_voice(std::uint64_t now, const StartReadiness& readiness) {
  if (phase_ != VoiceCreatePhase::Idle && phase_ != VoiceCreatePhase::Done && phase_ != VoiceCreatePhase::Error) {
    return core_refused(VoiceCreateCoreError::InvalidPhase);
  }
  if (!clock_passes(now)) return core_refused(VoiceCreateCoreError::ClockWentBack);
  const bool ready = readiness_complete(readiness);
  // A start that fails its readiness still takes a run of its own, so that
  // nothing of the previous run can land after it.
  if (!advance_run()) return core_refused(VoiceCreateCoreError::RunCounterExhausted);
  // Missing readiness is not reported as a refusal: the caller gets a successful step without
  // effects and learns of it from the phase.
  if (!ready) {
    phase_ = VoiceCreatePhase::Error;
    return VoiceCreateEffects{};
  }
  phase_ = VoiceCreatePhase::Starting;
  return one(Kind::StartCapture, run_, *readiness.device);
}

bool VoiceCreateCore::capture_started(std::uint64_t run, std::uint64_t now) {
  if (!current(run) || phase_ != VoiceCreatePhase::Starting) return false;
  // Keeps the start time plus the listening limit within 64 bits. This is tested first, so a time
  // refused for it is not stored.
  if (now > kMaxRun - kMaxListeningMs || !clock_passes(now)) return false;
  phase_ = VoiceCreatePhase::Listening;
  tracker_ = Tracker::Speaking;
  listening_started_ = now;
  voice_heard_ = false;
  stop_ = Stop::Capturing;
  return true;
}

// Callers pass a time that clock_passes has just accepted, so it is not before either stored start
// and the unsigned subtractions cannot wrap. When both limits are reached at once, MaxDuration is
// the reason recorded.
VoiceCreateEffects VoiceCreateCore::decide_stop(std::uint64_t now) {
  if (now - listening_started_ >= kMaxListeningMs) {
    stop_ = Stop::MaxDuration;
    return one(Kind::StopCapture, run_);
  }
  if (tracker_ == Tracker::SilentSince && now - silent_since_ >= kSilenceAfterVoiceMs) {
    stop_ = Stop::Silence;
    return one(Kind::StopCapture, run_);
  }
  return {};
}

VoiceCreateStep VoiceCreateCore::observe_level(std::uint64_t run, std::uint64_t now, std::uint16_t level) {
  if (!current(run)) return core_refused(VoiceCreateCoreError::StaleRun);
  if (phase_ != VoiceCreatePhase::Listening) return core_refused(VoiceCreateCoreError::InvalidPhase);
  if (level > kMaxInputLevel) return core_refused(VoiceCreateCoreError::LevelOutOfRange);
  if (tracker_ == Tracker::NotListening) return core_refused(VoiceCreateCoreError::InvalidPhase);
  // Once a stop is chosen, further levels are ignored, so StopCapture is not issued twice and the
  // first reason stays.
  if (stop_ != Stop::Capturing) return VoiceCreateEffects{};
  if (!clock_passes(now)) return core_refused(VoiceCreateCoreError::ClockWentBack);
  if (level >= kVoiceLevel) {
    voice_heard_ = true;
    tracker_ = Tracker::Speaking;
  } else if (voice_heard_ && tracker_ == Tracker::Speaking) {
    // Only the first quiet reading after voice sets the time; later ones leave it alone. Voice at
    // 1000, quiet at 1200 and still quiet at 3000 makes 1800 ms and stops. Quiet before any voice
    // starts no countdown.
    tracker_ = Tracker::SilentSince;
    silent_since_ = now;
  }
  return decide_stop(now);
}

VoiceCreateStep VoiceCreateCore::stop_listening(std::uint64_t now) {
  if (phase_ != VoiceCreatePhase::Starting && phase_ != VoiceCreatePhase::Listening) {
    return core_refused(VoiceCreateCoreError::InvalidPhase);
  }
  if (!clock_passes(now)) return core_refused(VoiceCreateCoreError::ClockWentBack);
  // No audio has been reported yet, so there is nothing to transcribe and the run is dropped.
  if (phase_ == VoiceCreatePhase::Starting) return cancel_active();
  if (tracker_ == Tracker::NotListening) return core_refused(VoiceCreateCoreError::InvalidPhase);
  if (stop_ != Stop::Capturing) return VoiceCreateEffects{};
  stop_ = Stop::UserStop;
  return one(Kind::StopCapture, run_);
}

std::optional<VoiceCreateEffects> VoiceCreateCore::capture_completed(std::uint64_t run, std::uint64_t now,
                                                                     std::size_t samples) {
  if (!current(run) || phase_ != VoiceCreatePhase::Listening || tracker_ == Tracker::NotListening) {
    return std::nullopt;
  }
  if (!clock_passes(now)) return std::nullopt;
  tracker_ = Tracker::NotListening;
  // A user's stop vouches for the recording even if no level reached kVoiceLevel, but the minimum
  // length still holds: 5599 samples count as empty after any stop.
  const bool empty = samples < kMinRecordingSamples || (stop_ != Stop::UserStop && !voice_heard_);
  if (empty) {
    phase_ = VoiceCreatePhase::Idle;
    return VoiceCreateEffects{};
  }
  phase_ = VoiceCreatePhase::Transcribing;
  return one(Kind::StartTranscription, run_);
}

VoiceCreateStep VoiceCreateCore::transcription_completed(std::uint64_t run, std::uint64_t now, std::string_view text) {
  if (!current(run)) return core_refused(VoiceCreateCoreError::StaleRun);
  if (phase_ != VoiceCreatePhase::Transcribing) return core_refused(VoiceCreateCoreError::InvalidPhase);
  auto checked = bounded_nonblank(text, kMaxTranscriptBytes);
  // Overlong text is refused before the clock check, leaving time and phase as they were, whereas
  // blank text is an accepted event that ends the run in error.
  if (!checked && checked.error() == VoiceCreateCoreError::TextTooLong) return core_refused(checked.error());
  if (!clock_passes(now)) return core_refused(VoiceCreateCoreError::ClockWentBack);
  if (!checked) {
    phase_ = VoiceCreatePhase::Error;
    return VoiceCreateEffects{};
  }
  transcript_ = std::move(*checked);
  phase_ = VoiceCreatePhase::Drafting;
  return one(Kind::StartDrafting, run_);
}

VoiceCreateStep VoiceCreateCore::draft_completed(std::uint64_t run, std::uint64_t now, VoiceDraft draft) {
  if (!current(run)) return core_refused(VoiceCreateCoreError::StaleRun);
  if (phase_ != VoiceCreatePhase::Drafting) return core_refused(VoiceCreateCoreError::InvalidPhase);
  if (!clock_passes(now)) return core_refused(VoiceCreateCoreError::ClockWentBack);
  draft_ = std::move(draft);
  phase_ = VoiceCreatePhase::Done;
  return one(Kind::DraftReady, run_);
}

VoiceCreateStep VoiceCreateCore::cancel_active() {
  VoiceCreateEffects effects;
  switch (phase_) {
    case VoiceCreatePhase::Starting:
    case VoiceCreatePhase::Listening:
      // The effects are built before advance_run so that they carry the number of the run being
      // cancelled. Cancelling run 7 while transcribing names 7 in the effect and moves the counter
      // to 8, so a late transcript for 7 gets StaleRun.
      effects = one(Kind::CancelCapture, run_);
      break;
    case VoiceCreatePhase::Transcribing:
      effects = one(Kind::CancelTranscription, run_);
      break;
    case VoiceCreatePhase::Drafting:
      effects = one(Kind::CancelDrafting, run_);
      break;
    case VoiceCreatePhase::Idle:
    case VoiceCreatePhase::Done:
    case VoiceCreatePhase::Error:
      break;
  }
  // The counter also advances when nothing was active, which clears the transcript and draft of a
  // finished run.
  if (!advance_run()) return core_refused(VoiceCreateCoreError::RunCounterExhausted);
  phase_ = VoiceCreatePhase::Idle;
  return effects;
}

}  // namespace vz::voice
