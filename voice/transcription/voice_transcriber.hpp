#pragma once

// Turning one recorded take into text: the interfaces through which voice
// creation and dictation reach the hosted transcriber, its failure kinds and
// the languages it accepts.
//
// The audio is the microphone's capture format: 16,000 samples a second,
// one channel, signed 16-bit samples; a take is 5,600 to 1,440,000 samples
// (0.35 to 90 seconds).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"

namespace vz::voice {

inline constexpr std::size_t kMinTranscriptionSamples = 5'600;
inline constexpr std::size_t kMaxTranscriptionSamples = 1'440'000;

enum class VoiceTranscriptionError : std::uint8_t {
  Unauthorized,  // no token, an empty one, or 401 (also after the one retry)
  RateLimited,   // 429
  TooShort,      // fewer than 5,600 samples
  TooLong,       // more than 1,440,000 samples, a size field would overflow, or 413
  Unavailable,   // no hosted service, transport, a time limit, a broken read, 408 or 5xx
  Invalid,       // the language, no boundary, another status, or an answer too large or unreadable
};

// "auto", "zh-Hant" or one of 29 two-letter codes, compared exactly and
// case-sensitively.
bool supported_cloud_language(std::string_view tag);

// Voice creation's transcriber; the hosted one uses the language "auto".
class VoiceTranscriber {
 public:
  virtual ~VoiceTranscriber() = default;
  // The trimmed text of the take.
  virtual boost::asio::awaitable<std::expected<std::string, VoiceTranscriptionError>> transcribe(
      std::vector<std::int16_t> samples) = 0;
};

// Dictation's transcriber, for takes set to hosted transcription: the text,
// or a fixed sentence for the user.
class DictationTranscriber {
 public:
  virtual ~DictationTranscriber() = default;
  virtual boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> transcribe(
      std::vector<std::int16_t> samples, std::string language) = 0;
};

}  // namespace vz::voice
