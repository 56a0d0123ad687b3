// Dictation takes over a real database file on a manual clock, with a
// scripted recorder, transcriber, session and cues; then one spoken take
// through a real PulseAudio server.

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account/session/authenticated_resources.hpp"
#include "account/session/local_session.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/crypto.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/persistence_test_support.hpp"
#include "persistence/voice/dictation_documents.hpp"
#include "persistence/voice/voice_library_store.hpp"
#include "platform/voice/voice_capture_linux.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/thread_count.hpp"
#include "voice/dictation/dictation_controller.hpp"
#include "voice/dictation/dictation_take_task.hpp"
#include "voice/dictation/dictation_test_support.hpp"
#include "voice/transcription/velmora_voice_transcriber.hpp"

namespace vz::voice {
namespace {

using namespace std::chrono_literals;
using platform::MicrophonePermission;
using platform::VoiceCaptureEvent;
using platform::VoiceCaptureState;
using testing::eventually;
using testing::mic;
using testing::ScriptedEngine;

const std::string kOwner = "binding-of-session-1";
const std::string kUser = "user-1";

// Fifteen bytes of `n` and a last byte of `n + 1`: `request(1)` is fifteen times 1, then 2. The
// ids differ for every `n`, and even `request(0)` is not all zeros.
core::Uuid request(std::uint8_t n) {
  core::Uuid::ByteArray bytes{};
  bytes.fill(n);
  bytes[15] = static_cast<std::uint8_t>(n + 1);
  return core::Uuid(bytes);
}

// A success gives a text that equals no refusal sentence, so a comparison with an expected
// sentence fails and prints what happened.
template <typename T>
std::string refusal(const DictationResult<T>& result) {
  return result ? "(succeeded)" : std::string(result.error().text());
}

// The defaults make a take that succeeds: a start, one level report at 200 ms and 16,000 samples,
// one second at 16 kHz and well above the 1,600 that a take needs.
struct CaptureScript {
  std::vector<VoiceCaptureEvent> events = {{.kind = VoiceCaptureEvent::Kind::Started},
                                           {.kind = VoiceCaptureEvent::Kind::Level, .level = 400, .elapsed_ms = 200}};
  std::size_t samples = 16'000;
  bool fails = false;
  // Records until the take stops or cancels it.
  bool until_stopped = false;
};

// A microphone backend with one USB microphone whose permission query can
// be held and whose captures follow a script.
class ScriptedRecorder final : public platform::VoiceCaptureBackend {
 public:
  // `capture` copies the script when it begins, so a new script affects later captures and not a
  // running one.
  void script(CaptureScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  void hold_permission(bool held) { held_.set(held); }
  void answer(MicrophonePermission permission) { answer_ = permission; }
  void list(std::vector<platform::NativeVoiceInput> inputs) {
    std::lock_guard lock(mutex_);
    inputs_ = std::move(inputs);
  }

  boost::asio::awaitable<platform::VoiceResult<MicrophonePermission>> permission() override {
    // Counted before the wait, so a test can tell that a start has reached the held query.
    ++permission_waits;
    // Waits from the version just seen, so that a release between the snapshot and the wait still
    // wakes the query.
    for (auto seen = held_.snapshot(); seen.value;) seen = co_await held_.changed(seen.version);
    co_return answer_.load();
  }
  boost::asio::awaitable<platform::VoiceResult<MicrophonePermission>> request_permission(
      std::shared_ptr<platform::VoicePermissionControl>) override {
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  boost::asio::awaitable<platform::VoiceResult<std::vector<platform::NativeVoiceInput>>> devices() override {
    std::lock_guard lock(mutex_);
    co_return inputs_;
  }
  boost::asio::awaitable<platform::VoiceResult<std::vector<std::int16_t>>> capture(
      std::uint64_t endpoint, platform::VoiceCaptureRequest request,
      std::shared_ptr<platform::VoiceCaptureControl> control, platform::VoiceCaptureEventSender events) override;
  std::string_view unavailable_guidance() const override { return testing::kGuidance; }

  std::atomic<int> captures = 0;
  std::atomic<int> running = 0;
  std::atomic<int> permission_waits = 0;
  std::atomic<std::uint64_t> endpoint = 0;
  std::atomic<std::uint64_t> max_duration_ms = 0;
  std::atomic<std::uint64_t> trailing_silence_ms = 0;
  std::function<void()> on_capture;

 private:
  std::mutex mutex_;
  CaptureScript script_;
  std::vector<platform::NativeVoiceInput> inputs_ = {mic(1, 10, platform::VoiceInputTransport::Usb, true)};
  core::Watch<bool> held_{false};
  std::atomic<MicrophonePermission> answer_ = MicrophonePermission::Granted;
};

boost::asio::awaitable<platform::VoiceResult<std::vector<std::int16_t>>> ScriptedRecorder::capture(
    std::uint64_t id, platform::VoiceCaptureRequest request, std::shared_ptr<platform::VoiceCaptureControl> control,
    platform::VoiceCaptureEventSender events) {
  ++captures;
  ++running;
  // Counts the capture out in a destructor, because an abandoned capture never reaches its
  // `co_return`: its frame is destroyed while suspended. The checks that `running` falls to 0 rest
  // on this.
  struct Ended {
    std::atomic<int>& running;
    ~Ended() { --running; }
  } ended{running};
  endpoint = id;
  max_duration_ms = request.max_duration_ms;
  trailing_silence_ms = request.trailing_silence_ms;
  CaptureScript script;
  {
    std::lock_guard lock(mutex_);
    // Copied out so that the mutex is not held over the waits below.
    script = script_;
  }
  // Runs before the first event goes out, which lets a test change the session or the engine after
  // the start has passed its checks.
  if (on_capture) on_capture();
  for (const VoiceCaptureEvent& event : script.events) events.send(event);
  while (script.until_stopped) {
    // The count is read before the state. A stop arriving between the two lines moves the count
    // on, so the wait returns at once instead of missing it.
    const std::uint64_t seen = control->notifications();
    if (control->state() != VoiceCaptureState::Running) break;
    co_await control->notified_after(seen);
  }
  // A stop falls through to the samples, as a user ending a take expects its text; a cancel gives
  // an error.
  if (script.fails || control->state() == VoiceCaptureState::Cancelled) {
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  co_return std::vector<std::int16_t>(script.samples, 1'000);
}

// Keeps what it was given for the test to read and answers by `mode`. The mutex covers the text
// and the last arguments, which the test thread and the runtime's threads share.
class ScriptedTranscriber final : public DictationTranscriber {
 public:
  enum class Mode : std::uint8_t { Text, Hang, Fail };
  explicit ScriptedTranscriber(const core::Clock& clock) : clock_(clock) {}

  boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> transcribe(
      std::vector<std::int16_t> samples, std::string language) override {
    {
      std::lock_guard lock(mutex);
      last_samples = samples.size();
      last_language = language;
    }
    ++calls;
    // The end of the clock's range is a time no test advances to, so this ends only when the take
    // abandons the transcription.
    if (mode == Mode::Hang) co_await clock_.sleep_until(core::SteadyTime::max());
    if (mode == Mode::Fail) co_return std::unexpected(kNotTranscribed);
    std::lock_guard lock(mutex);
    co_return text;
  }

  std::atomic<Mode> mode = Mode::Text;
  std::atomic<int> calls = 0;
  std::mutex mutex;
  std::string text = "hello gpt";
  std::size_t last_samples = 0;
  std::string last_language;

 private:
  const core::Clock& clock_;
};

// The starting command's session: valid until the test says otherwise.
class ScriptedAuthority final : public TakeAuthority {
 public:
  // The validity is read afresh on each call, so clearing `holds` takes the session away from a
  // running take, which notices at its next check.
  boost::asio::awaitable<bool> valid() override { co_return holds.load(); }
  // The same user under whom the fixture stores settings and vocabulary, so that a start finds
  // them.
  std::optional<std::string> user_id() const override { return kUser; }
  // Refuses once the session is gone and counts what it granted, so that a test can tell how many
  // steps of a take asked for an effect.
  boost::asio::awaitable<std::optional<account::AuthenticatedEffect>> begin_effect() override {
    if (!holds) co_return std::nullopt;
    ++effects;
    co_return account::AuthenticatedEffect{};
  }
  std::atomic<bool> holds = true;
  std::atomic<int> effects = 0;
};

struct CueCounts {
  int begin = 0;
  int sent = 0;
  int error = 0;
  friend bool operator==(const CueCounts&, const CueCounts&) = default;
};
// Lets a failed comparison print the three counts by name.
std::ostream& operator<<(std::ostream& out, const CueCounts& c) {
  return out << "{begin " << c.begin << ", sent " << c.sent << ", error " << c.error << "}";
}

// Builds a controller over a real database and scripted parts. Time stands still until a test
// advances `clock_`, so limits of a minute or more are tested without waiting for them.
class DictationTakesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_->with_cues({.begin = [this] { ++begin_; }, .sent = [this] { ++sent_; }, .error = [this] { ++error_; }});
    // Default settings are in local mode, which the scripted engine refuses until it is made
    // ready; the tests therefore begin in cloud mode.
    settings_.mode = domain::DictationMode::Cloud;
    store(settings_);
  }
  // A done take's task runs until it is cancelled, and the cues point into this fixture, so the
  // tasks are ended before any member goes.
  void TearDown() override { run(controller_->shut_down()); }

  // Blocks the test's thread while the operation runs on the runtime's threads.
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_on(runtime_.executor(), std::move(operation));
  }
  // A failed assertion here leaves only this helper; the test is marked as failed but goes on.
  void store(domain::DictationSettings settings) {
    ASSERT_TRUE(run(controller_->update_settings(kUser, settings)).has_value());
  }
  // Without an authority of its own a take gets the fixture's current one, which a test can later
  // revoke through `authority_`.
  DictationResult<Snapshot> start(core::Uuid id, std::shared_ptr<TakeAuthority> authority = nullptr) {
    return run(controller_->start(kOwner, id, authority ? authority : authority_));
  }
  // Starts a take and hands it back.
  std::shared_ptr<Take> started(core::Uuid id) {
    auto first = start(id);
    EXPECT_TRUE(first.has_value()) << refusal(first);
    if (!first) return nullptr;
    // Holds however fast the task is, because `start` takes its snapshot before it lets the task
    // run.
    EXPECT_EQ(first->phase, TakePhase::Starting);
    // `start` returns a copy of the state; the live take, which can be followed and stopped, comes
    // from the look-up.
    auto found = controller_->take(kOwner, id);
    EXPECT_TRUE(found.has_value());
    return found.value_or(nullptr);
  }
  // Waits for a terminal phase, then reads a fresh snapshot. If the wait runs out, the test fails
  // and the snapshot shows where the take got stuck.
  static Snapshot settled(const std::shared_ptr<Take>& take) {
    EXPECT_TRUE(eventually([&] { return terminal(take->snapshot().phase); }));
    return take->snapshot();
  }
  static bool reaches(const std::shared_ptr<Take>& take, TakePhase phase) {
    return eventually([&] { return take->snapshot().phase == phase; });
  }
  CueCounts cues() const { return {begin_.load(), sent_.load(), error_.load()}; }
  // Moves the clock on, a poll at a time, until the take's task has seen
  // its session gone.
  bool polled_until_cancelled(const std::shared_ptr<Take>& take) {
    // One advance may come before the task has begun its next wait and would then be lost to it,
    // hence an advance in every round. The short real sleep gives the runtime's threads time to
    // act on it.
    return eventually([&] {
      if (take->snapshot().phase == TakePhase::Cancelled) return true;
      clock_->advance(kAuthorityPoll);
      std::this_thread::sleep_for(2ms);
      return false;
    });
  }

  // The order of the members matters, as they are destroyed from the last to the first: the
  // controller goes before the runtime and the persistence it works on, and the folder goes last,
  // after the database in it.
  vz::testing::TempDir dir_;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  persistence::PersistenceService persistence_ =
      persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", runtime_.blocking()).value();
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<ScriptedRecorder> recorder_ = std::make_shared<ScriptedRecorder>();
  // Holds a plain reference to the clock, so `clock_` has to be declared before it.
  std::shared_ptr<ScriptedTranscriber> transcriber_ = std::make_shared<ScriptedTranscriber>(*clock_);
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  std::shared_ptr<ScriptedAuthority> authority_ = std::make_shared<ScriptedAuthority>();
  std::atomic<int> begin_ = 0;
  std::atomic<int> sent_ = 0;
  std::atomic<int> error_ = 0;
  domain::DictationSettings settings_;
  std::shared_ptr<DictationController> controller_ =
      std::make_shared<DictationController>(DictationController::Parts{.persistence = persistence_,
                                                                       .capture = recorder_,
                                                                       .transcriber = transcriber_,
                                                                       .local = engine_,
                                                                       .clock = clock_},
                                            runtime_.executor());
};

TEST_F(DictationTakesTest, ATakeIsRecordedTranscribedWithTheVocabularyAndAnsweredAgainForItsRequest) {
  domain::VoiceLibrary library;
  // The scripted transcript is "hello gpt"; with this entry applied it has to come out as "hello
  // GPT".
  library.vocabulary.push_back({.id = "v1",
                                .original = "gpt",
                                .replacement = "GPT",
                                .category = std::nullopt,
                                .requires_review = false,
                                .created_at = "c",
                                .updated_at = "u"});
  ASSERT_TRUE(run(persistence::import_voice_library(persistence_, kUser, library)).has_value());
  settings_.language = "de";
  store(settings_);

  auto take = started(request(1));
  ASSERT_TRUE(take);
  const Snapshot done = settled(take);
  EXPECT_EQ(done.phase, TakePhase::Done);
  EXPECT_EQ(done.transcript, "hello GPT");
  EXPECT_FALSE(done.error.has_value());
  // The recorder reported a level of 400, yet an ended take shows none, while the duration keeps
  // the last reported 200 ms.
  EXPECT_EQ(done.level, 0.0);
  EXPECT_EQ(done.duration_ms, 200u);
  EXPECT_EQ(done.schema_version, 1);
  // The endpoint of the only listed microphone, `mic(1, 10, ...)`: the take records from the
  // endpoint and not from the first number.
  EXPECT_EQ(recorder_->endpoint, 10u);
  EXPECT_EQ(recorder_->max_duration_ms, 90'000u);
  EXPECT_EQ(recorder_->trailing_silence_ms, 1'800u);
  {
    std::lock_guard lock(transcriber_->mutex);
    EXPECT_EQ(transcriber_->last_samples, 16'000u);
    EXPECT_EQ(transcriber_->last_language, "de");
  }
  EXPECT_EQ(cues(), (CueCounts{1, 1, 0}));
  EXPECT_EQ(authority_->effects, 2) << "the upload and the library read";

  // The same request again: the same take, nothing started.
  auto again = start(request(1));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->transcript, "hello GPT");
  EXPECT_EQ(recorder_->captures, 1);
  // A matching request id is not enough; the owner has to match for looking up and for cancelling.
  EXPECT_EQ(refusal(controller_->take("another-session", request(1))), std::string(kTakeEnded.text()));
  EXPECT_EQ(refusal(controller_->cancel("another-session", request(1))), std::string(kTakeEnded.text()));
  EXPECT_TRUE(controller_->ensure_no_active_voice_operation().has_value()) << "a done take is no active operation";

  // A newer take replaces it: the unread transcript is gone.
  auto newer = started(request(2));
  ASSERT_TRUE(newer);
  // No wait is needed here: `install` cancels the old take before `start` returns.
  EXPECT_EQ(take->snapshot().phase, TakePhase::Cancelled);
  EXPECT_EQ(take->snapshot().transcript, "");
  EXPECT_EQ(settled(newer).phase, TakePhase::Done);
  // The newer take is done, but its task stays with its text, so one running task is the right
  // count and two would mean that the old one was still there.
  EXPECT_TRUE(eventually([&] { return controller_->running_takes() == 1; })) << "the replaced take's task ended";
}

// Opens the fixture's protected parts to the case functions below, which are written outside the
// fixture and could not reach them.
class DictationTakeOutcomes : public DictationTakesTest {
 public:
  ScriptedAuthority& authority() { return *authority_; }
  ScriptedRecorder& recorder() { return *recorder_; }
  ScriptedTranscriber& transcriber() { return *transcriber_; }
  ScriptedEngine& engine() { return *engine_; }
  void local_mode() {
    // Needed before the start, which asks the engine in local mode and would be refused otherwise.
    engine_->ready = true;
    engine_->slot = LocalEngineSlot::Loaded;
    settings_.mode = domain::DictationMode::Local;
    store(settings_);
  }
  void cues_off() {
    settings_.cues_enabled = false;
    store(settings_);
  }
  void say(std::string text) {
    // The transcriber reads the text on a runtime thread under the same mutex.
    std::lock_guard lock(transcriber_->mutex);
    transcriber_->text = std::move(text);
  }
};

// One arranged situation and how its take must end. `message` is compared only for an error;
// `cues` counts the rings of begin, sent and error in that order.
struct OutcomeCase {
  std::string name;
  std::function<void(DictationTakeOutcomes&)> arrange;
  TakePhase phase;
  std::string message;  // for an error
  CueCounts cues;
};

// The counts show how far a take got. A failure of the recording rings {1, 0, 1}; once the audio
// has been handed on, a failure rings {1, 1, 1}; a lost session rings no error at all.
std::vector<OutcomeCase> outcome_cases() {
  using T = DictationTakeOutcomes;
  using enum TakePhase;
  const std::string no_speech(kNoSpeech.text());
  // Used for both sides of the limit: 1,599 samples are too short and 1,600, a tenth of a second
  // at 16 kHz, are enough.
  auto samples = [](std::size_t n) { return [n](T& t) { t.recorder().script({.samples = n}); }; };
  return {
      {"a capture that fails",
       [](T& t) { t.recorder().script({.fails = true}); },
       Error,
       std::string(kCaptureFailed.text()),
       {1, 0, 1}},
      {"1,599 samples", samples(1'599), Error, std::string(kTakeTooShort.text()), {1, 0, 1}},
      {"1,600 samples", samples(1'600), Done, "", {1, 1, 0}},
      {"a transcript of blanks", [](T& t) { t.say("  \n\t "); }, Error, no_speech, {1, 1, 1}},
      {"a transcript of 32,769 bytes", [](T& t) { t.say(std::string(32'769, 'a')); }, Error, no_speech, {1, 1, 1}},
      {"a transcript of 32,768 bytes", [](T& t) { t.say(std::string(32'768, 'a')); }, Done, "", {1, 1, 0}},
      {"a transcript with a NUL", [](T& t) { t.say(std::string("one\0two", 7)); }, Error, no_speech, {1, 1, 1}},
      {"the hosted transcriber failing",
       [](T& t) { t.transcriber().mode = ScriptedTranscriber::Mode::Fail; },
       Error,
       std::string(kNotTranscribed.text()),
       {1, 1, 1}},
      {"the session gone by the end of the recording",
       [](T& t) { t.recorder().on_capture = [&t] { t.authority().holds = false; }; },
       Cancelled,
       "",
       {1, 0, 0}},
      {"on the device", [](T& t) { t.local_mode(); }, Done, "", {1, 1, 0}},
      {"on the device, the engine taken meanwhile",
       [](T& t) {
         t.local_mode();
         // Set once the recording runs: an engine already busy at the start would not test this
         // path. The recording therefore succeeds, "sent" rings, and the transcription meets the
         // busy engine.
         t.recorder().on_capture = [&t] { t.engine().slot = LocalEngineSlot::Busy; };
       },
       Error,
       std::string(kLocalEngineBusy.text()),
       {1, 1, 1}},
      {"no cues: a success", [](T& t) { t.cues_off(); }, Done, "", {0, 0, 0}},
      {"no cues: a failure",
       [](T& t) {
         t.cues_off();
         // The same failure as in the hosted case above, so the difference in the counts comes
         // from the setting alone.
         t.transcriber().mode = ScriptedTranscriber::Mode::Fail;
       },
       Error,
       std::string(kNotTranscribed.text()),
       {0, 0, 0}},
  };
}

TEST_F(DictationTakeOutcomes, EachOutcomeIsRecordedWithItsSentenceAndCues) {
  // The cases share one controller, so each take needs an id of its own; a repeated one would be
  // answered with the old take or refused.
  std::uint8_t n = 0;
  for (const OutcomeCase& c : outcome_cases()) {
    SCOPED_TRACE(c.name);
    // Everything a case may have changed is put back before the next one, since the fixture lives
    // through the whole loop.
    begin_ = sent_ = error_ = 0;
    authority_->holds = true;
    engine_->slot = LocalEngineSlot::Loaded;
    recorder_->script({});
    recorder_->on_capture = nullptr;
    transcriber_->mode = ScriptedTranscriber::Mode::Text;
    say("words");
    // Undoes the local mode and the silenced cues of earlier cases, in the stored settings too.
    settings_ = {};
    settings_.mode = domain::DictationMode::Cloud;
    store(settings_);
    // Comes after the reset, which it partly overrides, and before the start, which reads the
    // stored settings.
    c.arrange(*this);

    auto take = started(request(++n));
    ASSERT_TRUE(take);
    const Snapshot end = settled(take);
    EXPECT_EQ(end.phase, c.phase);
    if (c.phase == TakePhase::Error) {
      ASSERT_TRUE(end.error.has_value());
      EXPECT_EQ(end.error->code, "dictation_failed");
      EXPECT_EQ(end.error->message.text(), c.message);
      // A failed take leaves its capture control cancelled, also when the recording itself had
      // already ended well.
      EXPECT_EQ(take->control()->state(), VoiceCaptureState::Cancelled);
    } else {
      EXPECT_FALSE(end.error.has_value());
    }
    if (c.phase == TakePhase::Done) {
      EXPECT_FALSE(end.transcript.empty());
    }
    EXPECT_EQ(end.level, 0.0);
    // Read without a wait, so the cues are expected to have rung by the time the final phase can
    // be seen.
    EXPECT_EQ(cues(), c.cues);
  }
}

TEST_F(DictationTakesTest, ALevelIsShownWithinItsBoundsWhileRecordingAndAStopTranscribesWhatWasHeard) {
  // Both numbers lie beyond their bounds: the level of 1,200 has to show as 1.0 and the 95,000 ms
  // as 90,000, the longest recording a take asks for.
  recorder_->script({.events = {{.kind = VoiceCaptureEvent::Kind::Started},
                                {.kind = VoiceCaptureEvent::Kind::Level, .level = 1'200, .elapsed_ms = 95'000}},
                     .until_stopped = true});
  auto take = started(request(1));
  ASSERT_TRUE(take);
  // Waits for the duration and not for the phase, because the phase may already be `Recording`
  // before the level report has been handled.
  ASSERT_TRUE(eventually([&] { return take->snapshot().duration_ms == 90'000; }));
  Snapshot recording = take->snapshot();
  EXPECT_EQ(recording.phase, TakePhase::Recording);
  EXPECT_EQ(recording.level, 1.0);
  EXPECT_EQ(refusal(start(request(2))), std::string(kFinishActiveTake.text()));
  EXPECT_EQ(refusal(controller_->ensure_no_active_voice_operation()), std::string(kFinishVoiceOperation.text()));

  // Ends the scripted recorder's loop without cancelling it, so the samples come back and are
  // transcribed.
  take->stop();
  EXPECT_EQ(settled(take).phase, TakePhase::Done);
  EXPECT_EQ(take->snapshot().duration_ms, 90'000u);
  EXPECT_EQ(recorder_->running, 0);
}

TEST_F(DictationTakesTest, ATranscriberThatNeverAnswersEndsAfterSixtySecondsAndACaptureThatNeverEndsAfter150) {
  transcriber_->mode = ScriptedTranscriber::Mode::Hang;
  auto hung = started(request(1));
  ASSERT_TRUE(hung);
  ASSERT_TRUE(reaches(hung, TakePhase::Transcribing));
  // The transcriber must have been called before the clock moves; time advanced earlier would not
  // count against its limit.
  ASSERT_TRUE(eventually([&] { return transcriber_->calls == 1; }));
  // One millisecond short of the 60 s. The real sleep afterwards gives a limit that is too short
  // the chance to show itself.
  clock_->advance(59'999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(hung->snapshot().phase, TakePhase::Transcribing);
  clock_->advance(1ms);
  EXPECT_EQ(settled(hung).error->message.text(), kTranscriptionTimedOut.text());

  // This recorder ignores the 90 s it is asked for, so the take's own deadline of 150 s is all
  // that can end it.
  recorder_->script({.until_stopped = true});
  // Goes ahead because the first take has ended in an error and no longer counts as running.
  auto endless = started(request(2));
  ASSERT_TRUE(endless);
  ASSERT_TRUE(reaches(endless, TakePhase::Recording));
  // 149,999 ms and then 1 ms make the 150 s exactly. The minute spent on the first take does not
  // count, as each deadline runs from its own task's start.
  clock_->advance(149'999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(endless->snapshot().phase, TakePhase::Recording);
  clock_->advance(1ms);
  const Snapshot timed_out = settled(endless);
  ASSERT_TRUE(timed_out.error.has_value());
  EXPECT_EQ(timed_out.error->message.text(), kTakeTimedOut.text());
  EXPECT_TRUE(eventually([&] { return recorder_->running == 0; })) << "the recorder was abandoned";
}

TEST_F(DictationTakesTest, TheLossOfTheSessionCancelsATakeInEveryPhaseAndDiscardsItsText) {
  const std::vector<std::pair<std::string, std::function<void()>>> phases = {
      {"recording", [this] { recorder_->script({.until_stopped = true}); }},
      {"transcribing", [this] { transcriber_->mode = ScriptedTranscriber::Mode::Hang; }},
      {"done", [] {}},
  };
  std::uint8_t n = 0;
  for (const auto& [name, arrange] : phases) {
    SCOPED_TRACE(name);
    // Each round gets a new session, since the one before was revoked and the earlier take still
    // refers to it.
    authority_ = std::make_shared<ScriptedAuthority>();
    recorder_->script({});
    transcriber_->mode = ScriptedTranscriber::Mode::Text;
    arrange();
    auto take = started(request(++n));
    ASSERT_TRUE(take);
    // The session is taken away only once the take has reached this phase; sooner, the round would
    // test another one.
    const TakePhase awaited = name == "recording"      ? TakePhase::Recording
                              : name == "transcribing" ? TakePhase::Transcribing
                                                       : TakePhase::Done;
    ASSERT_TRUE(reaches(take, awaited));
    // Nothing notifies the take of this; its task finds out by asking again as the clock moves on.
    authority_->holds = false;
    ASSERT_TRUE(polled_until_cancelled(take));
    // In the "done" round the text was already there, so this shows that it is wiped and not
    // merely never written.
    EXPECT_EQ(take->snapshot().transcript, "");
    EXPECT_TRUE(eventually([&] { return controller_->running_takes() == 0 && recorder_->running == 0; }));
  }
}

TEST_F(DictationTakesTest, AStartIsRefusedForEachThingInItsWay) {
  // Each case puts one obstacle in the way of an otherwise good start and names the sentence it
  // must give.
  const std::vector<std::tuple<std::string, std::function<void()>, domain::StaticSentence>> cases = {
      {"a session already gone", [this] { authority_->holds = false; }, kTakeEnded},
      {"local mode without a model",
       [this] {
         settings_.mode = domain::DictationMode::Local;
         store(settings_);
       },
       kChooseWhisper},
      {"no permission yet", [this] { recorder_->answer(MicrophonePermission::NotDetermined); }, kEnableMicrophone},
      {"only a Bluetooth microphone",
       [this] { recorder_->list({mic(2, 20, platform::VoiceInputTransport::Bluetooth, true)}); }, kNoSafeMicrophone},
      // Last: settings of a newer build are never written over. They read
      // as the defaults, in local mode.
      {"settings that need recovery",
       [this] {
         // The engine is made ready because `prepare` asks it before it looks at the recovery
         // flag; otherwise the engine's refusal would hide the one tested here.
         engine_->ready = true;
         engine_->slot = LocalEngineSlot::Loaded;
         auto writer = persistence_.database().lock();
         // Writes the row directly, past the controller, under the key built from the prefix and
         // the hash of the user id, so that the next read of this user's settings finds it.
         persistence::testing::store_document(
             **writer, std::string(persistence::dictation::kKeyPrefix) + core::sha256_hex(kUser), 3, "{}");
       },
       kSettingsNeedRecovery},
  };
  std::uint8_t n = 0;
  for (const auto& [name, arrange, sentence] : cases) {
    SCOPED_TRACE(name);
    // Puts the session, the permission, the devices and the mode back before each case, so that an
    // earlier obstacle cannot answer for a later one.
    authority_->holds = true;
    recorder_->answer(MicrophonePermission::Granted);
    recorder_->list({mic(1, 10, platform::VoiceInputTransport::Usb, true)});
    settings_.mode = domain::DictationMode::Cloud;
    store(settings_);
    arrange();
    EXPECT_EQ(refusal(start(request(++n))), std::string(sentence.text()));
  }
  // A refused start leaves nothing behind: no recorder was opened and no task started in any case.
  EXPECT_EQ(recorder_->captures, 0);
  EXPECT_EQ(controller_->running_takes(), 0u);
}

TEST_F(DictationTakesTest, APermissionQueryThatNeverAnswersMakesDictationUnavailableAfterFiveSeconds) {
  recorder_->hold_permission(true);
  // Run as a future because the start stays suspended in the held query, and the test's thread is
  // needed to move the clock.
  auto starting = vz::testing::start_future(runtime_.executor(), controller_->start(kOwner, request(1), authority_));
  // Waits for the timeout to be registered with the clock as well as for the query. An advance
  // made before that would leave the full five seconds still to run.
  ASSERT_TRUE(eventually([&] { return recorder_->permission_waits == 1 && clock_->pending_waits() > 0; }));
  // 4,999 ms must not end the start and one more must; the 50 ms of real time in between would let
  // an early refusal show.
  clock_->advance(4'999ms);
  EXPECT_EQ(starting.wait_for(50ms), std::future_status::timeout);
  clock_->advance(1ms);
  EXPECT_EQ(refusal(starting.get()), std::string(kDictationUnavailable.text()));
}

TEST_F(DictationTakesTest, ACancelAllDuringAStartFailsItAndLeavesNoRecorder) {
  recorder_->hold_permission(true);
  auto starting = vz::testing::start_future(runtime_.executor(), controller_->start(kOwner, request(1), authority_));
  ASSERT_TRUE(eventually([&] { return recorder_->permission_waits == 1; }));
  // Falls between admission and install, while the start waits for the permission. The query is
  // then answered with a grant, so only the changed generation can refuse the start.
  controller_->cancel_all();
  recorder_->hold_permission(false);
  EXPECT_EQ(refusal(starting.get()), std::string(kTakeEnded.text()));
  EXPECT_EQ(recorder_->captures, 0);
  EXPECT_EQ(controller_->running_takes(), 0u);
  // The failed start gave its gate back and left no take or pending request in the way.
  EXPECT_TRUE(started(request(2))) << "the next start goes ahead";
}

TEST_F(DictationTakesTest, CancelAllEndsTheRecordingTakeAndForgetsIt) {
  recorder_->script({.until_stopped = true});
  auto take = started(request(1));
  ASSERT_TRUE(take);
  ASSERT_TRUE(reaches(take, TakePhase::Recording));
  controller_->cancel_all();
  // Checked without waiting, as `cancel_all` marks the take itself; the task and the recorder wind
  // down afterwards, hence the polling below.
  EXPECT_EQ(take->snapshot().phase, TakePhase::Cancelled);
  EXPECT_EQ(take->control()->state(), VoiceCaptureState::Cancelled);
  EXPECT_EQ(refusal(controller_->take(kOwner, request(1))), std::string(kTakeEnded.text()));
  EXPECT_TRUE(eventually([&] { return controller_->running_takes() == 0 && recorder_->running == 0; }));
  EXPECT_EQ(cues(), (CueCounts{1, 0, 0})) << "a cancelled take rings no error";
}

TEST_F(DictationTakesTest, ThePendingPermissionRequestHoldsOffTakesUntilItsGuardGoes) {
  auto control = std::make_shared<platform::VoicePermissionControl>();
  {
    // The guard lives to the end of this block and keeps the request pending for all the checks in
    // it.
    auto guard = controller_->hold_permission(kOwner, request(9), control);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(
        refusal(controller_->hold_permission(kOwner, request(8), std::make_shared<platform::VoicePermissionControl>())),
        std::string(kFinishVoiceOperationFirst.text()));
    // Refused at admission, before any settings or microphone are looked at.
    EXPECT_EQ(refusal(start(request(1))), std::string(kTakeEnded.text()));
    EXPECT_EQ(refusal(controller_->ensure_no_active_voice_operation()), std::string(kFinishVoiceOperation.text()));
    // The cancel reaches the control but does not end the hold; only the guard's end does, as the
    // checks after the block show.
    EXPECT_TRUE(controller_->cancel(kOwner, request(9)).has_value());
    EXPECT_TRUE(control->is_cancelled());
  }
  EXPECT_TRUE(controller_->ensure_no_active_voice_operation().has_value());
  EXPECT_TRUE(started(request(1)));
}

TEST_F(DictationTakesTest, ARequestIdOfTheLast128TakesIsNotTakenAgain) {
  // A failing capture ends each take quickly, and a failed take's id is remembered like any other.
  recorder_->script({.fails = true});
  ASSERT_TRUE(settled(started(request(0))).phase == TakePhase::Error);
  // Ids 1 to 127 and the 0 before them fill the list of 128 exactly.
  for (int i = 1; i <= 127; ++i) {
    auto take = started(request(static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(take);
    // A take still running would have the next start refused with `kFinishActiveTake`.
    settled(take);
  }
  // Request 0 is the oldest of the last 128.
  auto old = start(request(0));
  EXPECT_EQ(refusal(old), std::string(kTakeEnded.text()));
  // The 129th id pushes request 0 out; 200 is used because it is none of the 128 before.
  settled(started(request(200)));
  EXPECT_TRUE(start(request(0)).has_value()) << "129 takes later it may come again";
}

TEST_F(DictationTakesTest, ATakeKeepsItsLeaseAndTakesTheGateOnlyForItsUploadSoSignOutCancelsItFirst) {
  auto session = account::LocalSession::create();
  auto resources = std::make_shared<account::AuthenticatedResources>();
  // The authority made below speaks for the local user and not for `kUser`, so the cloud settings
  // have to be stored under that id as well.
  ASSERT_TRUE(run(controller_->update_settings(std::string(account::kLocalUserId), settings_)).has_value());
  recorder_->script({.until_stopped = true});
  transcriber_->mode = ScriptedTranscriber::Mode::Hang;
  auto authority = entitled_take_authority(account::EntitledCommand::issue(session), resources);
  // The authority is moved in, so no copy in the test keeps the lease open.
  ASSERT_TRUE(run(controller_->start(kOwner, request(1), std::move(authority))).has_value());
  std::shared_ptr<Take> take = controller_->take(kOwner, request(1)).value();
  ASSERT_TRUE(reaches(take, TakePhase::Recording));
  EXPECT_EQ(session->open_leases(), 1u);
  EXPECT_EQ(resources->gate().shared_holders(), 0u) << "recording is no effect";

  take->stop();
  ASSERT_TRUE(reaches(take, TakePhase::Transcribing));
  // Polled because the phase may change a moment before the upload has entered the gate.
  ASSERT_TRUE(eventually([&] { return resources->gate().shared_holders() == 1; })) << "the upload is";

  // Sign-out: the cancel first, then the gate, which the upload let go.
  controller_->cancel_all();
  // The exclusive side is granted only when no shared holder is left. Without the cancel above,
  // the hanging upload would keep it waiting.
  auto teardown = vz::testing::start_future(runtime_.executor(), resources->gate().exclusive());
  ASSERT_EQ(teardown.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(teardown.get().holds());
  // The test's own reference also holds the lease, through the take's authority, so it has to go
  // before the count can reach 0.
  take.reset();
  EXPECT_TRUE(eventually([&] { return session->open_leases() == 0; })) << "the ended take let its lease go";
}

// --- Against a real PulseAudio server ----------------------------------------

// The recorders that run against the server of `socket`.
std::size_t recorders_of(const std::filesystem::path& socket) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().native();
    // Only folders whose names are all digits belong to processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments stand in this file one after another with NUL bytes between them, so the
    // program is at the very start and the socket may be anywhere after it. The match on the
    // socket leaves out recorders of other servers.
    const std::string command = vz::testing::read_file(entry.path() / "cmdline");
    if (command.starts_with("/usr/bin/parec") && command.find(socket.native()) != std::string::npos) ++count;
  }
  return count;
}

// A transcriber that hears whether the take holds a spoken sentence.
class ListeningTranscriber final : public DictationTranscriber {
 public:
  boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> transcribe(
      std::vector<std::int16_t> samples, std::string) override {
    std::int32_t peak = 0;
    // Widened before `abs`, because the lowest 16-bit sample, -32,768, has an absolute value that
    // does not fit in 16 bits.
    for (std::int16_t sample : samples) peak = std::max(peak, std::abs(static_cast<std::int32_t>(sample)));
    // `this->` is needed, since the parameter and the local variable hide the members of the same
    // names.
    this->samples = samples.size();
    this->peak = peak;
    co_return "a sentence of " + std::to_string(samples.size()) + " samples";
  }
  std::atomic<std::size_t> samples = 0;
  std::atomic<std::int32_t> peak = 0;
};

TEST(DictationTakeOnPulseAudio, ASpokenSentenceEndsInTheSilenceAfterItAndIsTranscribed) {
  if (!std::filesystem::exists("/usr/bin/pulseaudio") || !std::filesystem::exists("/usr/bin/espeak-ng"))
    GTEST_SKIP() << "pulseaudio and espeak-ng are not installed (scripts/install-deps installs them)";
  vz::testing::TempDir dir;
  for (const char* name : {"run", "home"}) {
    std::filesystem::create_directories(dir / name);
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  }
  vz::testing::PulseServer server(
      {.runtime_folder = dir / "run", .home = dir / "home", .sources = {{"alsa_input.test", "usb"}}});
  ASSERT_TRUE(server.pactl({"set-default-source", "alsa_input.test"}));
  server.feed("alsa_input.test", vz::testing::fixture_path("voice/pipe_feeder.py"));
  // Counted after the server and its feeder are set up and before the runtime exists, so the
  // comparison at the end concerns only what the block below started.
  const std::size_t threads_before = vz::testing::thread_count();
  {
    // First in the block and so destroyed last, after the controller and the other parts that use
    // its threads.
    core::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
    auto clock = std::make_shared<core::SystemClock>();
    pty::ChildReaper reaper(*clock);
    auto persistence = persistence::PersistenceService::open(dir / "velmora-zenth.sqlite3", runtime.blocking()).value();
    auto backend = std::make_shared<platform::NativeVoiceCaptureBackend>(
        reaper.handle(), platform::VoiceCaptureLocations{.tool_folder = "/usr/bin", .runtime_folder = dir / "run"});
    auto transcriber = std::make_shared<ListeningTranscriber>();
    auto controller =
        std::make_shared<DictationController>(DictationController::Parts{.persistence = persistence,
                                                                         .capture = backend,
                                                                         .transcriber = transcriber,
                                                                         .local = std::make_shared<EmptyLocalEngine>(),
                                                                         .clock = clock},
                                              runtime.executor());
    domain::DictationSettings cloud;
    cloud.mode = domain::DictationMode::Cloud;
    ASSERT_TRUE(vz::testing::run_on(runtime.executor(), controller->update_settings(kUser, cloud)).has_value());
    // The start only queries the permission and never requests it, so it is requested here
    // beforehand.
    ASSERT_TRUE(vz::testing::run_on(runtime.executor(),
                                    backend->request_permission(std::make_shared<platform::VoicePermissionControl>()))
                    .has_value());

    auto started = vz::testing::run_on(runtime.executor(),
                                       controller->start(kOwner, request(1), std::make_shared<ScriptedAuthority>()));
    ASSERT_TRUE(started.has_value()) << refusal(started);
    auto take = controller->take(kOwner, request(1)).value();
    // The sentence is spoken only once the recorder listens; its beginning would be missed
    // otherwise.
    ASSERT_TRUE(eventually([&] { return take->snapshot().phase == TakePhase::Recording; }));
    server.say("Velmora records this sentence for the dictation test.");
    ASSERT_TRUE(eventually([&] { return terminal(take->snapshot().phase); }));
    const Snapshot done = take->snapshot();
    ASSERT_EQ(done.phase, TakePhase::Done) << (done.error ? done.error->message.text() : "");
    // The silence of 1.8 s after the sentence ended it, long before 90 s.
    EXPECT_GT(transcriber->samples, 16u * 1'800);
    EXPECT_LT(done.duration_ms, 20'000u);
    // The number of samples would be as large for a silent recording, so the loudest sample has to
    // show that speech came through.
    EXPECT_GE(transcriber->peak, static_cast<std::int32_t>(platform::kSpeechPeak)) << "the sentence was heard";
    EXPECT_EQ(done.transcript, "a sentence of " + std::to_string(transcriber->samples) + " samples");
    vz::testing::run_on(runtime.executor(), controller->shut_down());
    // Even a done take becomes cancelled at shutdown, because its task was still waiting with the
    // text.
    EXPECT_EQ(take->snapshot().phase, TakePhase::Cancelled);
    // Both the reaper and the process list are asked, so a recorder that had slipped from the
    // reaper's watch would still be found.
    EXPECT_EQ(reaper.watched_children(), 0u);
    EXPECT_EQ(recorders_of(server.socket()), 0u);
  }
  // Polled, as a thread may stay visible to the system for a moment after it has ended.
  EXPECT_TRUE(eventually([&] { return vz::testing::thread_count() == threads_before; }));
}

}  // namespace
}  // namespace vz::voice
