#pragma once

// The task of one dictation take (`drive`), one per take on the task
// runtime: it records the chosen microphone, follows the recording in the
// take's record, transcribes the audio (hosted or on the device), applies
// the settings owner's voice library, writes the outcome into the take and
// then stays until the take is cancelled or its session is lost, which
// discards the text.
//
// The recording and transcription race the take's cancellation, the loss
// of its authority and a deadline of 150 s from the task's start; the
// losers are abandoned, which ends a running recorder and asks the local
// engine to stop. Every wait runs on the clock. A failure is recorded in the
// take as "dictation_failed" with its sentence, never returned. The task
// takes only the take's record lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/voice/dictation_settings.hpp"
#include "libs/core/clock.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/voice/voice_capture.hpp"
#include "voice/dictation/dictation_take.hpp"
#include "voice/dictation/local_speech_engine.hpp"
#include "voice/transcription/voice_transcriber.hpp"

namespace vz::voice {

inline constexpr std::chrono::seconds kTakeDeadline{150};
inline constexpr std::chrono::seconds kTranscriptionLimit{60};
inline constexpr platform::VoiceCaptureRequest kTakeCapture{
    .max_duration_ms = 90'000, .trailing_silence_ms = 1'800, .sample_rate_hz = 16'000};
inline constexpr std::size_t kTakeEvents = 8;
inline constexpr std::size_t kMinTakeSamples = 1'600;
inline constexpr std::size_t kMaxDictationTranscriptBytes = 32'768;

inline constexpr domain::StaticSentence kCaptureFailed =
    "Microphone capture failed. Check the selected input and try again.";
inline constexpr domain::StaticSentence kTakeTooShort =
    "The recording was too short. Speak a little longer and try again.";
inline constexpr domain::StaticSentence kTranscriptionTimedOut = "Transcription timed out. Try again.";
inline constexpr domain::StaticSentence kTakeTimedOut = "Dictation timed out. Try a shorter take.";
inline constexpr domain::StaticSentence kNoSpeech = "No speech was recognized. Try again.";

// The dictation controller's handles, of which every take's task holds
// its own copies.
struct DictationParts {
  persistence::PersistenceService persistence;
  std::shared_ptr<platform::VoiceCaptureBackend> capture;
  std::shared_ptr<DictationTranscriber> transcriber;
  std::shared_ptr<LocalSpeechEngine> local;
  std::shared_ptr<const core::Clock> clock;
};

struct TakeTask {
  DictationParts parts;
  // Present only when the take's settings have the cues on.
  std::optional<DictationCues> cues;
  std::shared_ptr<Take> take;
  domain::DictationSettings settings;
  std::uint64_t endpoint_id = 0;
  // The signed-in user's id: the owner of the voice library.
  std::string settings_owner;
};

boost::asio::awaitable<void> drive(TakeTask task);

// Whether a transcript is kept: not blank once trimmed, at most 32,768
// bytes, no NUL.
bool acceptable_transcript(std::string_view text);

}  // namespace vz::voice
