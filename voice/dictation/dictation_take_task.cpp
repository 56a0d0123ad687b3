// One take's task, in the order it runs:
//
//   1. race { record, transcribe, apply the vocabulary } against the take's
//      cancellation, the loss of its authority and the 150 s deadline;
//   2. cancelled or lost: the take is cancelled, and that is all;
//   3. otherwise finish: a session gone by now cancels the take; an
//      acceptable transcript makes it done; anything else is its failure;
//   4. wait for the take's cancellation (end) or the loss of its session
//      (the take is cancelled, which discards its text).
//
// The cues ring only with the settings' cues on, each at most once.

#include "voice/dictation/dictation_take_task.hpp"

#include <atomic>
#include <utility>
#include <variant>

#include "libs/core/async/deadline.hpp"
#include "libs/core/async/race.hpp"
#include "persistence/voice/voice_library_store.hpp"
#include "voice/voice_create/voice_create_core.hpp"

namespace vz::voice {

namespace {

using Text = std::expected<std::string, domain::StaticSentence>;
using Samples = platform::VoiceResult<std::vector<std::int16_t>>;

enum class Cue : std::uint8_t { Begin, Sent, Error };

// The task's own state, shared by the branches of its races.
struct TakeRun {
  explicit TakeRun(TakeTask handed) : task(std::move(handed)) {}

  void ring(Cue cue) {
    if (!task.cues) return;
    const std::size_t index = static_cast<std::size_t>(cue);
    if (rung[index].exchange(true)) return;
    const std::function<void()>& bell = cue == Cue::Begin  ? task.cues->begin
                                        : cue == Cue::Sent ? task.cues->sent
                                                           : task.cues->error;
    if (bell) bell();
  }

  TakeTask task;
  std::atomic<bool> rung[3] = {false, false, false};
};

using Run = std::shared_ptr<TakeRun>;

void follow(TakeRun& run, const platform::VoiceCaptureEvent& event) {
  Take& take = *run.task.take;
  if (event.kind == platform::VoiceCaptureEvent::Kind::Started) {
    if (take.mark_started() == TakePhase::Starting) run.ring(Cue::Begin);
  } else {
    take.mark_level(event.level, event.elapsed_ms);
  }
}

boost::asio::awaitable<void> follow_events(Run run, std::shared_ptr<platform::VoiceCaptureEvents> events) {
  for (;;) {
    auto receiving = events->recv();
    std::optional<platform::VoiceCaptureEvent> event = co_await std::move(receiving);
    if (!event) co_return;
    follow(*run, *event);
  }
}

// The capture; its events end with it, whatever the backend keeps.
boost::asio::awaitable<Samples> record(Run run, std::shared_ptr<platform::VoiceCaptureEvents> events) {
  const TakeTask& task = run->task;
  auto capturing = task.parts.capture->capture(task.endpoint_id, kTakeCapture, task.take->control(),
                                               platform::VoiceCaptureEventSender(events));
  Samples captured = co_await std::move(capturing);
  events->close();
  co_return captured;
}

boost::asio::awaitable<Text> transcribe(Run run, std::vector<std::int16_t> samples) {
  const TakeTask& task = run->task;
  if (task.settings.mode == domain::DictationMode::Local) {
    auto transcribing = task.parts.local->transcribe(std::move(samples), task.settings.language);
    co_return co_await std::move(transcribing);
  }
  // The upload acts for the session: an effect, which sign-out waits for.
  auto beginning = task.take->authority().begin_effect();
  std::optional<account::AuthenticatedEffect> effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(kTakeEnded);
  auto transcribing = task.parts.transcriber->transcribe(std::move(samples), task.settings.language);
  co_return co_await std::move(transcribing);
}

boost::asio::awaitable<Text> capture_and_transcribe(Run run) {
  auto events = std::make_shared<platform::VoiceCaptureEvents>(kTakeEvents);
  auto recording = core::together(record(run, events), follow_events(run, events));
  Samples captured = std::get<0>(co_await std::move(recording));
  if (!captured) co_return std::unexpected(kCaptureFailed);
  if (captured->size() < kMinTakeSamples) co_return std::unexpected(kTakeTooShort);
  Take& take = *run->task.take;
  auto asking = take.authority().valid();
  const bool valid = co_await std::move(asking);
  if (!valid || take.cancel_signalled()) co_return std::unexpected(kTakeEnded);
  if (take.mark_transcribing() == TakePhase::Recording) run->ring(Cue::Sent);
  auto transcribing =
      core::with_timeout(*run->task.parts.clock, kTranscriptionLimit, transcribe(run, std::move(*captured)));
  std::optional<Text> text = co_await std::move(transcribing);
  if (!text) co_return std::unexpected(kTranscriptionTimedOut);
  co_return std::move(*text);
}

// The transcript with the settings owner's vocabulary; as it came when no
// library is stored or it cannot be read.
boost::asio::awaitable<std::string> with_vocabulary(Run run, std::string transcript) {
  auto beginning = run->task.take->authority().begin_effect();
  std::optional<account::AuthenticatedEffect> effect = co_await std::move(beginning);
  if (!effect) co_return transcript;
  auto loading = persistence::load_voice_library(run->task.parts.persistence, run->task.settings_owner);
  auto loaded = co_await std::move(loading);
  if (!loaded || !*loaded) co_return transcript;
  co_return (*loaded)->postprocess(transcript);
}

boost::asio::awaitable<Text> produce_text(Run run) {
  auto producing = capture_and_transcribe(run);
  Text text = co_await std::move(producing);
  if (!text) co_return text;
  auto applying = with_vocabulary(run, std::move(*text));
  co_return co_await std::move(applying);
}

// False when the take was cancelled instead (its session is gone).
boost::asio::awaitable<bool> finish(Run run, Text result) {
  Take& take = *run->task.take;
  auto asking = take.authority().valid();
  const bool valid = co_await std::move(asking);
  if (!valid || take.cancel_signalled()) {
    take.cancel();
    co_return false;
  }
  if (result && acceptable_transcript(*result)) {
    take.update(std::move(*result));
    co_return true;
  }
  const domain::StaticSentence message = result ? kNoSpeech : result.error();
  take.control()->cancel();
  if (!terminal(take.mark_failed(message))) run->ring(Cue::Error);
  co_return true;
}

// A finished take stays until it is cancelled or its session is lost.
boost::asio::awaitable<void> keep(Run run) {
  auto waiting = core::either(cancelled(run->task.take), authority_lost(run->task.take, run->task.parts.clock));
  auto ended = co_await std::move(waiting);
  if (ended.index() == 1) run->task.take->cancel();
}

}  // namespace

bool acceptable_transcript(std::string_view text) {
  return bounded_nonblank(text, kMaxDictationTranscriptBytes).has_value();
}

boost::asio::awaitable<void> drive(TakeTask task) {
  auto run = std::make_shared<TakeRun>(std::move(task));
  const std::shared_ptr<Take> take = run->task.take;
  const core::Clock& clock = *run->task.parts.clock;
  auto racing = core::either(produce_text(run), cancelled(take), authority_lost(take, run->task.parts.clock),
                             clock.wait_until(clock.now_monotonic() + kTakeDeadline));
  auto outcome = co_await std::move(racing);
  Text result = std::unexpected(kTakeTimedOut);
  switch (outcome.index()) {
    case 0:
      result = std::move(std::get<0>(outcome));
      break;
    case 1:
    case 2:
      take->cancel();
      co_return;
    default:
      // The task itself was cancelled (quit); the take was cancelled first.
      if (std::get<3>(outcome) == core::WaitEnd::Cancelled) co_return;
      break;
  }
  auto finishing = finish(run, std::move(result));
  if (!co_await std::move(finishing)) co_return;
  auto keeping = keep(run);
  co_await std::move(keeping);
}

}  // namespace vz::voice
