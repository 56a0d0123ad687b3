#pragma once

// The decisions of one voice-create run, as a plain value: the user speaks,
// the recording is transcribed, the transcript is drafted into an Agent and
// the draft is shown. The core owns no thread, clock, device or connection;
// its controller feeds it events with the current monotonic time and
// carries out the effects it returns, in order. Every effect names its run,
// so the controller can tell an effect of an abandoned run from a current
// one.
//
//   idle, done, error --start_voice--> starting (readiness complete) or error
//   starting --capture_started--> listening
//   starting --stop_listening--> idle (the run is abandoned)
//   listening --observe_level (90 s, or 1.8 s of quiet after voice),
//             stop_listening--> listening with a stop under way
//   listening --capture_completed--> transcribing, or idle when empty
//   transcribing --transcription_completed--> drafting, or error when blank
//   drafting --draft_completed--> done
//   any --cancel_active--> idle
//
// The clock check: an event earlier than the last accepted one is refused
// (ClockWentBack); an accepted event's time becomes the last one. Errors
// leave the state as it was, except that a clock check that passed has
// already stored its time.
//
// Also here, for both voice features: `bounded_nonblank`, the check of a
// transcript or draft text, and `choose_input_device`, the automatic choice
// of a microphone.
//
// Not thread-safe: its owner serialises the calls.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/voice/voice_capture.hpp"

namespace vz::voice {

inline constexpr std::uint16_t kVoiceLevel = 60;
inline constexpr std::uint16_t kMaxInputLevel = 1'000;
inline constexpr std::uint64_t kSilenceAfterVoiceMs = 1'800;
inline constexpr std::uint64_t kMaxListeningMs = 90'000;
inline constexpr std::size_t kMinRecordingSamples = 5'600;
inline constexpr std::size_t kMaxTranscriptBytes = 8'192;
inline constexpr std::size_t kMaxDraftNameBytes = 512;
inline constexpr std::size_t kMaxDraftBriefBytes = 32'768;
inline constexpr std::size_t kMaxInputCandidates = 64;

enum class VoiceCreatePhase : std::uint8_t {
  Idle = 0,
  Starting = 1,
  Listening = 2,
  Transcribing = 3,
  Drafting = 4,
  Done = 5,
  Error = 6,
};

// "idle", "starting", ... as the voice-create view names them.
std::string_view name(VoiceCreatePhase phase);

enum class VoiceCreateCoreError : std::uint8_t {
  InvalidPhase,
  StaleRun,
  ClockWentBack,
  EmptyText,
  TextTooLong,
  LevelOutOfRange,
  InvalidDevices,
  RunCounterExhausted,
};

struct VoiceCreateEffect {
  enum class Kind : std::uint8_t {
    StartCapture,
    StopCapture,
    CancelCapture,
    StartTranscription,
    CancelTranscription,
    StartDrafting,
    CancelDrafting,
    DraftReady,
  };
  Kind kind = Kind::StartCapture;
  std::uint64_t run = 0;
  std::uint64_t device = 0;  // StartCapture only

  friend bool operator==(const VoiceCreateEffect&, const VoiceCreateEffect&) = default;
};

using VoiceCreateEffects = std::vector<VoiceCreateEffect>;
using VoiceCreateStep = std::expected<VoiceCreateEffects, VoiceCreateCoreError>;

struct VoiceDraft {
  std::string name;
  std::string brief;

  friend bool operator==(const VoiceDraft&, const VoiceDraft&) = default;
};

// What the controller established before a start.
struct StartReadiness {
  bool signed_in = false;
  bool permission_granted = false;
  std::optional<std::uint64_t> device;
  bool engine_supported = false;
};

struct InputCandidate {
  std::uint64_t id = 0;
  platform::VoiceInputTransport kind = platform::VoiceInputTransport::Unknown;
  bool is_default = false;
};

// The copy of `text` without leading and trailing white space; TextTooLong
// when `text` itself is longer than `max_bytes`, EmptyText when it holds a
// NUL or only white space.
std::expected<std::string, VoiceCreateCoreError> bounded_nonblank(std::string_view text, std::size_t max_bytes);

// The requested id when a candidate has it (whatever its transport);
// otherwise the best automatic choice, or none. InvalidDevices for more
// than 64 candidates or a repeated id.
std::expected<std::optional<std::uint64_t>, VoiceCreateCoreError> choose_input_device(
    std::span<const InputCandidate> candidates, std::optional<std::uint64_t> requested);

class VoiceCreateCore {
 public:
  enum class Stop : std::uint8_t { Capturing, UserStop, Silence, MaxDuration };

  VoiceCreateStep start_voice(std::uint64_t now, const StartReadiness& readiness);
  // The capture reported its first audio.
  bool capture_started(std::uint64_t run, std::uint64_t now);
  VoiceCreateStep observe_level(std::uint64_t run, std::uint64_t now, std::uint16_t level);
  VoiceCreateStep stop_listening(std::uint64_t now);
  // The capture ended with `samples` samples; false: refused, the capture
  // counts as failed.
  std::optional<VoiceCreateEffects> capture_completed(std::uint64_t run, std::uint64_t now, std::size_t samples);
  VoiceCreateStep transcription_completed(std::uint64_t run, std::uint64_t now, std::string_view text);
  VoiceCreateStep draft_completed(std::uint64_t run, std::uint64_t now, VoiceDraft draft);
  VoiceCreateStep cancel_active();

  // For a controller that ends a run from outside (a failed step).
  void set_phase(VoiceCreatePhase phase) { phase_ = phase; }
  // The clock check alone: `now` is stored unless it is earlier than the
  // last time.
  bool pass_clock(std::uint64_t now) { return clock_passes(now); }
  // The current run failed: it stops listening and ends in error.
  void fail_current() {
    tracker_ = Tracker::NotListening;
    phase_ = VoiceCreatePhase::Error;
  }

  VoiceCreatePhase phase() const { return phase_; }
  std::uint64_t run() const { return run_; }
  const std::optional<std::string>& transcript() const { return transcript_; }
  const std::optional<VoiceDraft>& draft() const { return draft_; }
  Stop stop_reason() const { return stop_; }
  bool voice_heard() const { return voice_heard_; }
  std::optional<std::uint64_t> last_event_time() const { return last_time_; }

 private:
  // The silence tracker; `silent_since_` holds the time of SilentSince.
  enum class Tracker : std::uint8_t { NotListening, Speaking, SilentSince };

  bool clock_passes(std::uint64_t now);
  bool current(std::uint64_t run) const { return run == run_; }
  // Advances the run counter and forgets the run's results.
  bool advance_run();
  VoiceCreateEffects decide_stop(std::uint64_t now);

  std::optional<std::uint64_t> last_time_;
  Tracker tracker_ = Tracker::NotListening;
  std::uint64_t silent_since_ = 0;
  std::uint64_t listening_started_ = 0;
  bool voice_heard_ = false;
  Stop stop_ = Stop::Capturing;
  std::optional<std::string> transcript_;
  std::optional<VoiceDraft> draft_;
  std::uint64_t run_ = 0;
  VoiceCreatePhase phase_ = VoiceCreatePhase::Idle;
};

}  // namespace vz::voice
