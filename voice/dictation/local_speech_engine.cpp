/*
 * Holds the checks that every on-device engine shares, leaving readiness, the slot and the actual
 * transcription to the derived class. Passing `require` reserves nothing, since the slot is only
 * probed, so `transcribe_checked` must try it again.
 */
#include "voice/dictation/local_speech_engine.hpp"

#include "voice/transcription/voice_transcriber.hpp"

namespace vz::voice {

std::expected<void, domain::StaticSentence> LocalSpeechEngine::require(
    std::optional<domain::LocalDictationEngine> choice) {
  // An absent choice compares unequal to `Parakeet` and goes on as Whisper.
  if (choice == domain::LocalDictationEngine::Parakeet) return std::unexpected(kNoParakeet);
  if (!model_ready()) return std::unexpected(kChooseWhisper);
  switch (probe_slot()) {
    case LocalEngineSlot::Busy:
      return std::unexpected(kLocalEngineBusy);
    case LocalEngineSlot::Empty:
      return std::unexpected(kChooseWhisper);
    case LocalEngineSlot::Loaded:
      break;
  }
  return {};
}

boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> LocalSpeechEngine::transcribe(
    std::vector<std::int16_t> samples, std::string language) {
  if (!supported_cloud_language(language)) co_return std::unexpected(kLanguageUnsupported);
  // 1,599 samples are refused and 1,600 pass.
  if (samples.size() < kMinLocalSamples) co_return std::unexpected(kLocalTooShort);
  auto transcribing = transcribe_checked(std::move(samples), std::move(language));
  co_return co_await std::move(transcribing);
}

}  // namespace vz::voice
