#pragma once

// The hosted transcriber: a take goes to the service's POST
// /transcription/audio as a WAV inside a multipart form, with the
// signed-in user's bearer token, and comes back as {"text": ...}. The one
// instance of the program is shared by dictation (through the dictation
// adapter) and by voice creation.
//
// A transcription, in order: the language must be accepted (Invalid), the
// take 5,600 to 1,440,000 samples (TooShort, TooLong); the WAV is encoded
// once; then the hosted module's bearer loop asks for the token, uploads,
// and after a 401 refreshes once and uploads again with a new boundary.
// Each upload waits 20 s on the clock for the answer's head and 20 s more
// from the head for its body; statuses outside 2xx are mapped without
// reading their bodies, and a body is capped at 65,536 bytes, declared or
// streamed. Each attempt's token copy is wiped when it is sent.
//
// An upload given up (its wait passed, or its caller abandoned it) cannot
// be cut off halfway on the blocking pool: it runs on to the client's own
// 40-second bound as a task of this transcriber, and `stop` joins those.
// Without a hosted service every transcription is Unavailable.
//
// Immutable once built but for that task set; any task of the runtime, any
// number of transcriptions at once.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "libs/core/async/task_set.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/secret_text.hpp"
#include "voice/transcription/voice_transcriber.hpp"

namespace vz::hosted {
struct BearerHandle;
}

namespace vz::voice {

inline constexpr std::size_t kMaxTranscriptionAnswerBytes = 65'536;
inline constexpr std::chrono::seconds kTranscriptionHeadWait{20};
inline constexpr std::chrono::seconds kTranscriptionBodyWait{20};

class VelmoraVoiceTranscriber final : public VoiceTranscriber {
 public:
  VelmoraVoiceTranscriber(std::shared_ptr<const hosted::BearerHandle> bearer, std::shared_ptr<const core::Clock> clock,
                          boost::asio::any_io_executor executor);

  boost::asio::awaitable<std::expected<std::string, VoiceTranscriptionError>> transcribe(
      std::vector<std::int16_t> samples) override;
  boost::asio::awaitable<std::expected<std::string, VoiceTranscriptionError>> transcribe_with_language(
      std::vector<std::int16_t> samples, std::string language);

  // Ends and joins the uploads still running; later ones are refused.
  boost::asio::awaitable<void> stop();

 private:
  struct Attempt;
  boost::asio::awaitable<std::expected<std::string, VoiceTranscriptionError>> upload(
      std::shared_ptr<const std::string> wav, std::string language, core::SecretText token);

  std::shared_ptr<const hosted::BearerHandle> bearer_;
  std::shared_ptr<const core::Clock> clock_;
  std::shared_ptr<core::TaskSet> uploads_;
};

// Dictation's view of the hosted transcriber: every failure is the one
// sentence "The recording could not be transcribed. Try again.".
class HostedDictationTranscriber final : public DictationTranscriber {
 public:
  explicit HostedDictationTranscriber(std::shared_ptr<VelmoraVoiceTranscriber> hosted) : hosted_(std::move(hosted)) {}

  boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> transcribe(
      std::vector<std::int16_t> samples, std::string language) override;

 private:
  std::shared_ptr<VelmoraVoiceTranscriber> hosted_;
};

inline constexpr domain::StaticSentence kNotTranscribed = "The recording could not be transcribed. Try again.";

}  // namespace vz::voice
