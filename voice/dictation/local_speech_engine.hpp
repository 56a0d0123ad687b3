#pragma once

// What dictation asks of its on-device engine: before a take, whether a
// model is ready for this session and whether the engine's slot is free
// and holds one; after a take's recording, its text. Asking never waits: a
// slot held by another operation (a model being prepared, a transcription)
// reads as busy.
//
// The controller holds one engine for the process; until a model can be
// loaded, that is `EmptyLocalEngine`. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/voice/dictation_settings.hpp"

namespace vz::voice {

enum class LocalEngineSlot : std::uint8_t { Empty, Loaded, Busy };

inline constexpr std::size_t kMinLocalSamples = 1'600;

inline constexpr domain::StaticSentence kNoParakeet = "An on-device Parakeet engine is not included in this build.";
// The second sentence names the one file the engine takes, so that a user
// who has not got it yet knows what to look for.
inline constexpr domain::StaticSentence kChooseWhisper =
    "Choose the Whisper Turbo Q5 model in Voice settings to enable local dictation. It is the file "
    "ggml-large-v3-turbo-q5_0.bin (about 574 MB), which Velmora does not download.";
inline constexpr domain::StaticSentence kLocalEngineBusy =
    "The local speech engine is finishing another operation. Try again shortly.";
inline constexpr domain::StaticSentence kLanguageUnsupported = "The dictation language is unsupported.";
inline constexpr domain::StaticSentence kLocalTooShort = "The recording was too short.";

class LocalSpeechEngine {
 public:
  virtual ~LocalSpeechEngine() = default;
  // Set once a model is committed; never cleared.
  virtual bool model_ready() const = 0;
  // Tries the slot without waiting and lets it go at once.
  virtual LocalEngineSlot probe_slot() = 0;

  // Whether a take may start in local mode with `choice` (none: Whisper):
  // Parakeet, no model ready, the slot busy, the slot empty, in this order.
  std::expected<void, domain::StaticSentence> require(std::optional<domain::LocalDictationEngine> choice);

  // The text of a take's samples: the language is checked first, then the
  // length (at least 1,600 samples), then the engine's own work runs.
  // Abandoning the wait (cancelling the task) asks that work to stop.
  boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> transcribe(
      std::vector<std::int16_t> samples, std::string language);

 protected:
  // The checked samples; the slot is tried without waiting and held for
  // the whole transcription.
  virtual boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> transcribe_checked(
      std::vector<std::int16_t> samples, std::string language) = 0;
};

// No model, and nothing that could load one.
class EmptyLocalEngine final : public LocalSpeechEngine {
 public:
  bool model_ready() const override { return false; }
  LocalEngineSlot probe_slot() override { return LocalEngineSlot::Empty; }

 protected:
  boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> transcribe_checked(
      std::vector<std::int16_t>, std::string) override {
    co_return std::unexpected(kChooseWhisper);
  }
};

}  // namespace vz::voice
