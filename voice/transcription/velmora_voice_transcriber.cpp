/*
 * Sends a take of audio to the hosted transcription service and returns the trimmed text or an
 * error. transcribe_with_language checks the input, encodes the WAV once and lets run_authorized
 * call upload with a token. Each upload starts run_exchange as a task of its own and waits for it
 * in two stages, first the head, then the body, each with its own deadline. An AnswerSink shared
 * by both sides carries the result across, and ExchangeEnd keeps either wait from being left open
 * when the task ends early.
 */
#include "voice/transcription/velmora_voice_transcriber.hpp"

#include <charconv>
#include <optional>

#include "hosted/bearer_retry.hpp"
#include "hosted/hosted_commands.hpp"
#include "hosted/velmora_bearer_api.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/unicode.hpp"
#include "voice/transcription/transcription_form.hpp"

namespace vz::voice {

namespace {

using Error = VoiceTranscriptionError;
using Transcribed = std::expected<std::string, Error>;
using Exchanged = std::expected<void, platform::HttpExchangeFailure>;

struct Head {
  std::uint16_t status = 0;
  std::optional<std::size_t> declared;  // an exact content-length
  core::SteadyTime at;
};

// A single content-length of decimal digits; none when it is missing,
// repeated or not a plain number.
std::optional<std::size_t> declared_length(const std::vector<platform::HttpHeaderLine>& headers) {
  std::optional<std::size_t> declared;
  for (const auto& header : headers) {
    if (header.name != "content-length") continue;
    std::size_t value = 0;
    const char* end = header.value.data() + header.value.size();
    auto [stop, failure] = std::from_chars(header.value.data(), end, value);
    // The first test catches a second header, even one with the same value; "12abc" leaves stop
    // short of end, and a number too large sets failure. None means only that the size is not
    // known in advance: on_body still counts the bytes.
    if (declared || header.value.empty() || failure != std::errc{} || stop != end || header.value[0] == '+') {
      return std::nullopt;
    }
    declared = value;
  }
  return declared;
}

// The answer of one upload as the exchange delivers it, on the thread that
// runs the exchange. Only a 2xx head whose declared size fits is read on;
// the body stops at the piece that would pass the cap. The body is read
// once `ended` is set, which orders it after the last piece.
class AnswerSink final : public platform::HttpResponseSink {
 public:
  explicit AnswerSink(std::shared_ptr<const core::Clock> clock) : clock_(std::move(clock)) {}

  bool on_head(std::uint16_t status, const std::vector<platform::HttpHeaderLine>& headers) override {
    const Head seen{.status = status, .declared = declared_length(headers), .at = clock_->now_monotonic()};
    // Set before the return value can stop the exchange, so the waiting upload learns the status
    // of a refused request too.
    head.set(seen);
    const bool success = status >= 200 && status <= 299;
    return success && !(seen.declared && *seen.declared > kMaxTranscriptionAnswerBytes);
  }
  bool on_body(std::string_view piece) override {
    if (body_.size() + piece.size() > kMaxTranscriptionAnswerBytes) {
      overflowed_ = true;
      return false;
    }
    body_.append(piece);
    return true;
  }

  bool overflowed() const { return overflowed_; }
  const std::string& body() const { return body_; }

  // run_exchange and ExchangeEnd set both of these again later, so the code relies on the first
  // value standing.
  core::SetOnce<std::optional<Head>> head;  // none: the exchange ended without one
  core::SetOnce<Exchanged> ended;

 private:
  std::shared_ptr<const core::Clock> clock_;
  std::string body_;
  bool overflowed_ = false;
};

// Ends both waits of an exchange however its task goes: done, cancelled,
// or dropped unstarted by a stopped task set (its frame, and this with it,
// is then destroyed without running).
struct ExchangeEnd {
  std::shared_ptr<AnswerSink> sink;
  ExchangeEnd(std::shared_ptr<AnswerSink> answer) : sink(std::move(answer)) {}  // NOLINT: implicit for the call
  // Moving empties the source's sink, so only the last holder reports the end; the destructor
  // passes over the others.
  ExchangeEnd(ExchangeEnd&&) noexcept = default;
  ExchangeEnd& operator=(ExchangeEnd&&) = delete;
  ~ExchangeEnd() {
    if (!sink) return;
    sink->head.set(std::nullopt);
    sink->ended.set(std::unexpected(platform::HttpExchangeFailure::NotSent));
  }
};

// The arguments are held by value, as the task may outlast the upload that started it: the frame
// keeps the API handle and, through `end`, the sink alive.
boost::asio::awaitable<void> run_exchange(std::shared_ptr<const hosted::BearerHandle> bearer, core::SecretText token,
                                          std::string boundary, core::SecretText form, ExchangeEnd end) {
  auto exchanging = bearer->api->transcription_upload(std::move(token), boundary, std::move(form), *end.sink);
  Exchanged exchanged = co_await std::move(exchanging);
  end.sink->head.set(std::nullopt);
  end.sink->ended.set(exchanged);
}

// A status outside 200 to 299, mapped without its body.
Error status_error(std::uint16_t status) {
  if (status == 401) return Error::Unauthorized;
  if (status == 413) return Error::TooLong;
  if (status == 429) return Error::RateLimited;
  // Request time-outs and server errors read as Unavailable; what is left, such as 302 or 404, is
  // Invalid.
  if (status == 408 || (status >= 500 && status <= 599)) return Error::Unavailable;
  return Error::Invalid;
}

// {"text": string} with any other members; the text trimmed, 1 to 8,192
// bytes, no NUL.
Transcribed read_answer(std::string_view body) {
  auto parsed = core::parse_json(body, {.max_bytes = kMaxTranscriptionAnswerBytes});
  if (!parsed || !parsed->is_object()) return std::unexpected(Error::Invalid);
  auto text = parsed->find("text");
  if (text == parsed->end() || !text->is_string()) return std::unexpected(Error::Invalid);
  // A view into the parsed value, hence the copy on return. The size limit applies after trimming
  // and counts bytes, not characters.
  const std::string_view trimmed = core::trim_white_space(text->get_ref<const std::string&>());
  if (trimmed.empty() || trimmed.size() > 8'192 || trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected(Error::Invalid);
  }
  return std::string(trimmed);
}

// The body after a usable head, within its own 20 seconds.
boost::asio::awaitable<Transcribed> finish_answer(const core::Clock& clock, std::shared_ptr<AnswerSink> sink,
                                                  Head head) {
  if (head.status < 200 || head.status > 299) co_return std::unexpected(status_error(head.status));
  if (head.declared && *head.declared > kMaxTranscriptionAnswerBytes) co_return std::unexpected(Error::Invalid);
  // Counted from the head's arrival, not from the moment this coroutine resumes, so a late resume
  // gains no time.
  auto reading = core::with_deadline(clock, head.at + kTranscriptionBodyWait, sink->ended.wait());
  std::optional<Exchanged> ended = co_await std::move(reading);
  if (!ended) co_return std::unexpected(Error::Unavailable);
  // Asked before the exchange's own result: refusing a piece may also end the exchange as failed,
  // and an oversized answer is to read as Invalid, not Unavailable.
  if (sink->overflowed()) co_return std::unexpected(Error::Invalid);
  if (!*ended) co_return std::unexpected(Error::Unavailable);
  co_return read_answer(sink->body());
}

}  // namespace

VelmoraVoiceTranscriber::VelmoraVoiceTranscriber(std::shared_ptr<const hosted::BearerHandle> bearer,
                                                 std::shared_ptr<const core::Clock> clock,
                                                 boost::asio::any_io_executor executor)
    : bearer_(std::move(bearer)),
      clock_(std::move(clock)),
      uploads_(std::make_shared<core::TaskSet>(std::move(executor))) {}

boost::asio::awaitable<Transcribed> VelmoraVoiceTranscriber::transcribe(std::vector<std::int16_t> samples) {
  auto transcribing = transcribe_with_language(std::move(samples), "auto");
  co_return co_await std::move(transcribing);
}

boost::asio::awaitable<Transcribed> VelmoraVoiceTranscriber::transcribe_with_language(std::vector<std::int16_t> samples,
                                                                                      std::string language) {
  if (bearer_ == nullptr || !bearer_->configured()) co_return std::unexpected(Error::Unavailable);
  if (!supported_cloud_language(language)) co_return std::unexpected(Error::Invalid);
  if (samples.size() < kMinTranscriptionSamples) co_return std::unexpected(Error::TooShort);
  if (samples.size() > kMaxTranscriptionSamples) co_return std::unexpected(Error::TooLong);
  auto wav = encode_pcm16_wav(samples);
  if (!wav) co_return std::unexpected(wav.error());
  // Shared, so that a second attempt after a refused token uses the same audio without encoding it
  // again.
  auto shared_wav = std::make_shared<const std::string>(std::move(*wav));
  // The references stay valid because this coroutine's frame lives until run_authorized is done;
  // `this` must be kept alive by the caller.
  auto call = [this, &shared_wav, &language](core::SecretText token) {
    return upload(shared_wav, language, std::move(token));
  };
  auto asking = hosted::run_authorized<std::string, Error>(*bearer_->tokens, call);
  co_return co_await std::move(asking);
}

boost::asio::awaitable<Transcribed> VelmoraVoiceTranscriber::upload(std::shared_ptr<const std::string> wav,
                                                                    std::string language, core::SecretText token) {
  // An empty token is answered as if the service had refused it, with nothing sent.
  if (token.reveal().empty()) co_return std::unexpected(Error::Unauthorized);
  auto boundary = multipart_boundary(*wav);
  if (!boundary) co_return std::unexpected(boundary.error());
  auto form = multipart_body_with_language(*boundary, *wav, language);
  if (!form) co_return std::unexpected(form.error());
  auto sink = std::make_shared<AnswerSink>(clock_);
  // Taken before the upload starts, so the wait covers sending the audio as well as the service's
  // reply.
  const core::SteadyTime head_deadline = clock_->now_monotonic() + kTranscriptionHeadWait;
  uploads_->start(run_exchange(bearer_, std::move(token), *boundary, core::SecretText(std::move(*form)), sink),
                  "voice.transcription_upload");
  auto waiting = core::with_deadline(*clock_, head_deadline, sink->head.wait());
  std::optional<std::optional<Head>> head = co_await std::move(waiting);
  // The outer optional is empty when the deadline passed, the inner one when the exchange ended
  // without a head. A missed deadline ends only the wait: the task stays in uploads_ and keeps its
  // own hold on the sink.
  if (!head || !*head) co_return std::unexpected(Error::Unavailable);
  auto finishing = finish_answer(*clock_, sink, **head);
  co_return co_await std::move(finishing);
}

// Ending the tasks also releases callers still waiting in upload: ExchangeEnd fills what was not
// set, and they return Unavailable.
boost::asio::awaitable<void> VelmoraVoiceTranscriber::stop() {
  auto stopping = uploads_->stop();
  co_await std::move(stopping);
}

boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> HostedDictationTranscriber::transcribe(
    std::vector<std::int16_t> samples, std::string language) {
  auto transcribing = hosted_->transcribe_with_language(std::move(samples), std::move(language));
  auto text = co_await std::move(transcribing);
  // The precise error is dropped here; each failure becomes the same sentence.
  if (!text) co_return std::unexpected(kNotTranscribed);
  co_return std::move(*text);
}

}  // namespace vz::voice
