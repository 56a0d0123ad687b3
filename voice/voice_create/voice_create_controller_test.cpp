// The voice-create controller over a scripted microphone, the program's
// hosted transcriber and Create-with-AI drafting against a fake hosted
// service (voice_create_test_fixture.hpp): a run through every phase, the
// refusals of a start, the outcomes of a recording, the failure tables of
// transcription and drafting, cancels in every phase, and the availability
// view; then one spoken run through a real PulseAudio server.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/process/child_reaper.hpp"
#include "platform/voice/voice_capture_linux.hpp"
#include "tests/support/pulse_server.hpp"
#include "voice/voice_create/voice_create_run.hpp"
#include "voice/voice_create/voice_create_test_fixture.hpp"

namespace vz::voice {
namespace {

using namespace std::chrono_literals;
using testing::microphone;
using Answer = vz::testing::FakeHostedService::Answer;
using CaptureEvent = platform::VoiceCaptureEvent;

// Adds nothing to the shared fixture; the derived type just gives these tests a suite name of
// their own, apart from the PulseAudio suite below. `controller`, `backend` and `hosted_` come
// from the fixture.
class VoiceCreateTest : public testing::VoiceCreateFixture {};

// Reading an absent error would dereference an empty optional, so "(none)" stands in and a
// comparison with an expected code fails with readable text.
std::string error_code(const VoiceCreateView& view) { return view.error ? view.error->code : "(none)"; }

// A hosted answer and the error kind it gives the run.
struct HostedFailure {
  std::string name;
  Answer answer;
  // The view's camel-case code, not the command's: "engineUnavailable", where the command code
  // would be "unavailable".
  std::string code;
};

TEST_F(VoiceCreateTest, ARunGoesFromTheMicrophoneThroughTranscriptionToADraft) {
  answer_transcript("  Make me an Agent that reviews pull requests. ");
  answer_agent("Reviewer", "Reviews every pull request.");
  const core::Uuid id = core::Uuid::v4();
  // The view returned here is taken at the start itself, so it still reads "starting"; "listening"
  // comes later, from the run's own task, and has to be waited for.
  auto started = run(controller->start_voice(id, domain::AgentEngine::Codex));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->phase, "starting");
  EXPECT_EQ(started->request_id, id);
  ASSERT_TRUE(reaches(id, "listening"));
  // The run listens from the microphone's start; its level comes with the
  // reading after it.
  ASSERT_TRUE(account::testing::eventually([&] { return view_of(id).level != 0.0; }));
  // An exact comparison of doubles. A 32-bit 0.4 widened to double is about 0.400000006 and would
  // fail, so the level must go through its shortest decimal form before it is stored as a double.
  EXPECT_EQ(view_of(id).level, 0.4) << "the level as the nearest float, printed short";
  EXPECT_EQ(backend->last_endpoint, 7u) << "the built-in default, never the Bluetooth input";
  // Together these bound a recording: at 16,000 samples a second, the 90 s limit is 1,440,000
  // samples and the 1.8 s of trailing silence is 28,800.
  EXPECT_EQ(backend->last_request.max_duration_ms, 90'000u);
  EXPECT_EQ(backend->last_request.trailing_silence_ms, 1'800u);
  EXPECT_EQ(backend->last_request.sample_rate_hz, 16'000u);

  ASSERT_TRUE(run(controller->stop(id)).has_value());
  ASSERT_TRUE(reaches(id, "done"));
  const VoiceCreateView done = view_of(id);
  EXPECT_EQ(done.transcript, "Make me an Agent that reviews pull requests.");
  ASSERT_TRUE(done.draft.has_value());
  EXPECT_EQ(*done.draft, (VoiceDraft{.name = "Reviewer", .brief = "Reviews every pull request."}));
  EXPECT_FALSE(done.error.has_value());
  // The level belongs to the recording, so a finished run must not go on showing the last 0.4.
  EXPECT_EQ(done.level, 0.0);
  EXPECT_EQ(sent(kTranscription), 1u);
  ASSERT_EQ(sent(kDrafts), 1u);
  for (const auto& request : hosted_.requests()) EXPECT_EQ(request.headers.at("authorization"), "Bearer access-1");
  // The draft waits for the builder under the request id as caller id.
  EXPECT_EQ(inspect().ready_request, id.to_string());

  // The whole text is compared, which fixes what the front end parses: camel-case keys, their
  // order, null rather than a missing key for the absent error, and 0.0 rather than 0 for the
  // level.
  const auto written = describe(std::type_identity<VoiceCreateView>{}).write(done);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->dump(), R"({"schemaVersion":1,"requestId":")" + id.to_string() +
                                 R"(","phase":"done","level":0.0,"transcript":"Make me an Agent that reviews pull )"
                                 R"(requests.","error":null,"draft":{"name":"Reviewer","brief":"Reviews every pull )"
                                 R"(request."}})");
  // The id is still the current request and `snapshot` still answers for it, but `stop` needs an
  // active run, and that was removed when the draft was kept.
  EXPECT_EQ(run(controller->stop(id)), std::unexpected(VoiceCreateErrorKind::Cancelled)) << "the run is over";
}

TEST_F(VoiceCreateTest, AStartThatCannotRecordReadsBackItsReasonAndLeavesNoRun) {
  struct Case {
    std::string name;
    testing::ScriptedVoiceBackend::Microphones microphones;
    std::string code;
  };
  using platform::MicrophonePermission;
  using platform::VoiceInputTransport;
  // The third member of a microphone set makes listing the devices fail. A failed listing reads
  // "voiceUnavailable", while a listing that works but offers nothing usable reads
  // "deviceUnavailable"; one input id of 0 rejects the whole list, even with a valid id 2 beside
  // it.
  const std::vector<Case> cases = {
      {"permission not determined", {MicrophonePermission::NotDetermined, {microphone(1)}}, "microphonePermission"},
      {"permission unanswerable",
       {std::unexpected(core::PlatformError::Unavailable), {microphone(1)}},
       "microphonePermission"},
      {"only a Bluetooth input",
       {MicrophonePermission::Granted, {microphone(1, VoiceInputTransport::Bluetooth, true)}},
       "deviceUnavailable"},
      {"an input id of 0", {MicrophonePermission::Granted, {microphone(0), microphone(2)}}, "deviceUnavailable"},
      {"no input", {MicrophonePermission::Granted, {}}, "deviceUnavailable"},
      {"the device list fails", {MicrophonePermission::Granted, {microphone(1)}, true}, "voiceUnavailable"},
  };
  // All cases share one controller, so each start also checks the one before it: had a failed
  // start left its run active, the next would be refused as Busy and `has_value` would be false.
  for (const Case& c : cases) {
    backend->offer(c.microphones);
    const core::Uuid id = core::Uuid::v4();
    auto started = run(controller->start_voice(id, domain::AgentEngine::ClaudeCode));
    ASSERT_TRUE(started.has_value()) << c.name;
    // A start that cannot record is a successful call whose view carries the error, unlike Busy,
    // which is returned as the unexpected value. The front end can therefore read the same reason
    // again through `snapshot`.
    EXPECT_EQ(started->phase, "error") << c.name;
    EXPECT_EQ(error_code(*started), c.code) << c.name;
    EXPECT_EQ(error_code(view_of(id)), c.code) << c.name;
    EXPECT_EQ(run(controller->stop(id)), std::unexpected(VoiceCreateErrorKind::Cancelled)) << c.name;
  }
  // Counted over all the cases: permission and device choice are settled before the microphone is
  // opened.
  EXPECT_EQ(backend->captures, 0);
}

TEST_F(VoiceCreateTest, AStartWhileListeningIsBusyAndAnOlderRequestReadsCancelled) {
  const core::Uuid first = listening();
  EXPECT_EQ(run(controller->start_voice(core::Uuid::v4(), domain::AgentEngine::Grok)),
            std::unexpected(VoiceCreateErrorKind::Busy));
  // A start refused as Busy must not make its own id current. If it did, this snapshot of the
  // first id would come back Cancelled.
  EXPECT_EQ(view_of(first).phase, "listening") << "the listening run is untouched";
  EXPECT_EQ(backend->recording, 1);
  ASSERT_TRUE(run(controller->cancel(first)).has_value());
  // The cancel has already removed the active run when it returns, so a new start is accepted
  // straight away without waiting for the old task.
  const core::Uuid second = listening();
  EXPECT_EQ(run(controller->snapshot(first)), std::unexpected(VoiceCreateErrorKind::Cancelled));
  // Cancelling an outdated id is refused instead of falling through to whatever run is current,
  // which is why the second run is still listening afterwards.
  EXPECT_EQ(run(controller->cancel(first)), std::unexpected(VoiceCreateErrorKind::Cancelled));
  EXPECT_EQ(view_of(second).phase, "listening");
}

TEST_F(VoiceCreateTest, ARecordingThatIsEmptyOrBrokenEndsTheRunWithItsKind) {
  struct Case {
    std::string name;
    testing::CaptureScript script;
    // True where the script holds the recording open until it is told to stop; the other scripts
    // end by themselves.
    bool stop_by_hand;
    std::string code;
  };
  const CaptureEvent started{.kind = CaptureEvent::Kind::Started};
  // At level 59 the automatic stop below counts as no speech, although its 16,000 samples are a
  // full second of sound.
  const CaptureEvent quiet{.kind = CaptureEvent::Kind::Level, .level = 59, .elapsed_ms = 100};
  const CaptureEvent voice{.kind = CaptureEvent::Kind::Level, .level = 60, .elapsed_ms = 100};
  // 5,599 samples is one fewer than the 5,600 (0.35 s at 16 kHz) that the next test gets
  // transcribed, so that row fails on length alone. The third row has plenty of samples but no
  // Started event, and the last fails in the capture itself; both are put down to the device, not
  // to missing speech.
  const std::vector<Case> cases = {
      {"5,599 samples stopped by hand", {.events = {started, voice}, .samples = 5'599}, true, "noSpeech"},
      {"an automatic stop without voice",
       {.events = {started, quiet}, .samples = 16'000, .until_stopped = false},
       false,
       "noSpeech"},
      {"an end before the capture started",
       {.events = {}, .samples = 16'000, .until_stopped = false},
       false,
       "deviceUnavailable"},
      {"a failed capture",
       {.events = {started, voice}, .until_stopped = false, .fails = true},
       false,
       "deviceUnavailable"},
  };
  for (const Case& c : cases) {
    backend->script(c.script);
    const core::Uuid id = core::Uuid::v4();
    ASSERT_TRUE(run(controller->start_voice(id, domain::AgentEngine::OpenCode)).has_value()) << c.name;
    // Scripts that end on their own may pass through "listening" too quickly to be observed, so
    // that phase is awaited just where a stop by hand has to follow it.
    if (c.stop_by_hand) {
      ASSERT_TRUE(reaches(id, "listening")) << c.name;
      ASSERT_TRUE(run(controller->stop(id)).has_value()) << c.name;
    }
    ASSERT_TRUE(reaches(id, "error")) << c.name;
    EXPECT_EQ(error_code(view_of(id)), c.code) << c.name;
  }
  EXPECT_EQ(sent(kTranscription), 0u) << "nothing was transcribed";
}

TEST_F(VoiceCreateTest, AQuietRecordingStoppedByHandIsStillTranscribed) {
  answer_transcript("a quiet request");
  hosted_.answer("POST", std::string(kDrafts), {.status = 503});
  // No level event is sent at all, yet the recording is uploaded: a stop by hand is held to the
  // minimum length, not to having heard a voice. The automatic stop with level 59 in the previous
  // test shows the other side of this rule.
  backend->script({.events = {{.kind = CaptureEvent::Kind::Started}}, .samples = 5'600});
  const core::Uuid id = listening();
  ASSERT_TRUE(run(controller->stop(id)).has_value());
  ASSERT_TRUE(reaches(id, "error"));
  // The drafting answer of 503 ends the run after transcription, which leaves the transcript
  // readable next to the error.
  EXPECT_EQ(view_of(id).transcript, "a quiet request");
  EXPECT_EQ(error_code(view_of(id)), "engineUnavailable");
}

TEST_F(VoiceCreateTest, EachTranscriptionFailureBecomesItsKind) {
  // A 503 here means voice is unavailable, while the same status from drafting gives
  // "engineUnavailable" in the next test; the kind depends on the step that failed as well as on
  // the status.
  const std::vector<HostedFailure> cases = {
      {"401, also after the refresh", {.status = 401}, "notSignedIn"},
      {"429", {.status = 429}, "rateLimited"},
      {"413", {.status = 413}, "invalidResponse"},
      {"503", {.status = 503}, "voiceUnavailable"},
      {"400", {.status = 400}, "invalidResponse"},
      // The hosted transcriber itself refuses a blank or oversized text.
      {"only spaces", {.body = R"({"text":"  \n "})"}, "invalidResponse"},
      {"8,193 bytes", {.body = core::Json{{"text", std::string(8'193, 'a')}}.dump()}, "invalidResponse"},
  };
  // Every row starts a new run on the same controller, which works because a failed step removes
  // the active run before the next start.
  for (const HostedFailure& c : cases) {
    hosted_.answer("POST", std::string(kTranscription), c.answer);
    const core::Uuid id = listening();
    ASSERT_TRUE(run(controller->stop(id)).has_value()) << c.name;
    ASSERT_TRUE(reaches(id, "error")) << c.name;
    EXPECT_EQ(error_code(view_of(id)), c.code) << c.name;
    EXPECT_FALSE(view_of(id).draft.has_value()) << c.name;
  }
  // A failed transcription ends the run there, so none of the rows reaches drafting.
  EXPECT_EQ(sent(kDrafts), 0u);
}

TEST_F(VoiceCreateTest, EachDraftingFailureBecomesItsKindAndKeepsTheTranscript) {
  // One grapheme of 41 bytes, 48 times: within the draft's 48 clusters,
  // beyond voice creation's 512 bytes.
  std::string wide_name;
  // Each round adds one "e" (1 byte) and 20 combining acute accents (2 bytes each): 1 + 40 = 41
  // bytes shown as one character. 48 rounds make 1,968 bytes, so a limit counted in characters
  // passes and the one counted in bytes does not.
  for (int i = 0; i < 48; ++i) {
    wide_name += "e";
    for (int j = 0; j < 20; ++j) wide_name += "\xCC\x81";
  }
  const std::vector<HostedFailure> cases = {
      // First: the session's one scripted refresh is spent here.
      {"401, also after the refresh", {.status = 401}, "notSignedIn"},
      {"429", {.status = 429}, "rateLimited"},
      {"503", {.status = 503}, "engineUnavailable"},
      {"an unreadable draft", {.body = R"({"success":true})"}, "invalidResponse"},
      {"a name over 512 bytes", {.body = agent_commands::testing::draft_answer(wide_name, "brief")}, "invalidResponse"},
  };
  answer_transcript("draft this");
  for (const HostedFailure& c : cases) {
    hosted_.answer("POST", std::string(kDrafts), c.answer);
    const core::Uuid id = listening();
    ASSERT_TRUE(run(controller->stop(id)).has_value()) << c.name;
    ASSERT_TRUE(reaches(id, "error")) << c.name;
    // One snapshot serves all the checks, so error, transcript and draft are from the same moment.
    const VoiceCreateView view = view_of(id);
    EXPECT_EQ(error_code(view), c.code) << c.name;
    // A failure keeps the transcript so that the spoken text is not lost; a cancel, by contrast,
    // clears it.
    EXPECT_EQ(view.transcript, "draft this") << c.name;
    EXPECT_FALSE(view.draft.has_value()) << c.name;
  }
}

TEST_F(VoiceCreateTest, ACancelInEachPhaseEndsTheRunAndReadsIdle) {
  // Capture: the recording is cancelled and nothing is transcribed.
  const core::Uuid capture = listening();
  ASSERT_TRUE(run(controller->cancel(capture)).has_value());
  // The capture is let go by the run's task, which may finish after `cancel` has returned, so this
  // is awaited. The view is idle as soon as `cancel` returns and is read without waiting.
  EXPECT_TRUE(account::testing::eventually([&] { return backend->recording == 0; }));
  EXPECT_EQ(view_of(capture).phase, "idle");
  EXPECT_FALSE(view_of(capture).error.has_value());
  EXPECT_EQ(sent(kTranscription), 0u);

  // Transcription: an upload that never answers is abandoned.
  hosted_.answer("POST", std::string(kTranscription), {.hang = true});
  const core::Uuid transcribing = listening();
  ASSERT_TRUE(run(controller->stop(transcribing)).has_value());
  ASSERT_TRUE(reaches(transcribing, "transcribing"));
  // The phase changes before the upload arrives at the service. Waiting for the request as well
  // makes sure that the cancel interrupts an upload in flight rather than one not yet sent.
  ASSERT_TRUE(hosted_.wait_for_requests(1, 20s));
  // The run is still active, so `stop` succeeds and changes nothing, unlike a stop after "done",
  // which is Cancelled.
  EXPECT_TRUE(run(controller->stop(transcribing)).has_value()) << "nothing left to stop";
  EXPECT_EQ(view_of(transcribing).phase, "transcribing");
  ASSERT_TRUE(run(controller->cancel(transcribing)).has_value());
  // The upload never answers, so idle can be reached just because the step races the run's
  // cancellation instead of waiting for its reply.
  EXPECT_EQ(view_of(transcribing).phase, "idle");
  EXPECT_EQ(sent(kDrafts), 0u);
}

TEST_F(VoiceCreateTest, ACancelWhileDraftingCancelsTheDraftAndDiscardsItsLateAnswer) {
  answer_transcript("slow draft");
  // Holds back the drafting answer until `open`, so the request is certain to be pending when the
  // cancel comes.
  agent_commands::testing::AnswerGate gate;
  hosted_.on("POST", std::string(kDrafts),
             gate.answering({.body = agent_commands::testing::draft_answer("Late", "b")}));
  const core::Uuid drafting_id = listening();
  ASSERT_TRUE(run(controller->stop(drafting_id)).has_value());
  ASSERT_TRUE(reaches(drafting_id, "drafting"));
  // The run reads "drafting" before the service has necessarily taken up the request. Without this
  // wait, the check that nothing is active after the cancel could pass because nothing had begun.
  ASSERT_TRUE(account::testing::eventually([&] { return inspect().active; }));
  ASSERT_TRUE(run(controller->cancel(drafting_id)).has_value());
  // Checked without waiting: `cancel` returns after the drafting service has dropped the request,
  // not merely after asking it to.
  EXPECT_FALSE(inspect().active) << "the drafting service cancelled its request";
  // Releases the "Late" draft after the cancel; the view must stay idle and empty, since a result
  // for a run that is no longer active is dropped.
  gate.open();
  const VoiceCreateView cancelled = view_of(drafting_id);
  EXPECT_EQ(cancelled.phase, "idle");
  EXPECT_EQ(cancelled.transcript, "");
  EXPECT_FALSE(cancelled.draft.has_value());
  // The id is still the current request, and cancelling that is repeatable. An id replaced by a
  // later start would be refused as Cancelled.
  EXPECT_TRUE(run(controller->cancel(drafting_id)).has_value()) << "a cancel succeeds again";
  EXPECT_TRUE(account::testing::eventually([&] { return controller->running_tasks() == 0; }));
}

// A transcriber that answers the text it is given.
class ScriptedVoiceTranscriber final : public VoiceTranscriber {
 public:
  explicit ScriptedVoiceTranscriber(std::string text) : text_(std::move(text)) {}
  boost::asio::awaitable<std::expected<std::string, VoiceTranscriptionError>> transcribe(
      std::vector<std::int16_t>) override {
    // Returning the member copies it, so a further call would answer the same text. The samples
    // are ignored.
    co_return text_;
  }

 private:
  std::string text_;
};

// The hosted transcriber turns down blank and oversized text itself, as "invalidResponse", so the
// controller's own check can be reached just with a transcriber that passes such text through.
TEST_F(VoiceCreateTest, ATranscriptIsCheckedBeforeItIsDrafted) {
  struct Case {
    std::string name;
    std::string text;
    std::string code;
  };
  // The explicit length 3 keeps the NUL; built from the literal alone, the string would end after
  // "a". The last row is 8,192 letters and a space: trimmed it is 8,192 bytes, so its refusal
  // shows that the size is measured before trimming.
  const std::vector<Case> cases = {
      {"only spaces and line breaks", " \n\t \r\n", "noSpeech"},
      {"a NUL", std::string("a\0b", 3), "noSpeech"},
      {"8,193 bytes that trim to fewer", std::string(8'192, 'a') + " ", "invalidResponse"},
  };
  for (const Case& c : cases) {
    controller = make_controller(backend, std::make_shared<ScriptedVoiceTranscriber>(c.text));
    const core::Uuid id = listening();
    ASSERT_TRUE(run(controller->stop(id)).has_value()) << c.name;
    ASSERT_TRUE(reaches(id, "error")) << c.name;
    EXPECT_EQ(error_code(view_of(id)), c.code) << c.name;
    // Joins this controller's run tasks before the next round replaces and destroys it.
    run(controller->shut_down());
  }
  EXPECT_EQ(sent(kDrafts), 0u);
}

TEST_F(VoiceCreateTest, CancellingAFinishedRequestForgetsItsTranscriptAndDraft) {
  answer_transcript("finished");
  answer_agent("Done", "d");
  const core::Uuid id = listening();
  ASSERT_TRUE(run(controller->stop(id)).has_value());
  ASSERT_TRUE(reaches(id, "done"));
  // The run is over, but its request is still current, so `cancel` is accepted and wipes the kept
  // outcome, where `stop` would be refused.
  ASSERT_TRUE(run(controller->cancel(id)).has_value());
  const VoiceCreateView view = view_of(id);
  EXPECT_EQ(view.phase, "idle");
  EXPECT_EQ(view.transcript, "");
  EXPECT_FALSE(view.draft.has_value());
}

TEST_F(VoiceCreateTest, CancelAllEndsAPendingPermissionRequestAndTheCurrentRun) {
  const core::Uuid id = listening();
  run(controller->cancel_all());
  EXPECT_EQ(view_of(id).phase, "idle");
  EXPECT_TRUE(account::testing::eventually([&] { return backend->recording == 0; }));

  auto cancellation = std::make_shared<VoiceRunCancellation>();
  const core::Uuid permission = core::Uuid::v4();
  // A pending permission request is recorded just when no run is active, so this depends on the
  // `cancel_all` above having ended the listening run.
  ASSERT_TRUE(run(controller->begin_permission(permission, cancellation)));
  EXPECT_FALSE(run(controller->begin_permission(core::Uuid::v4(), std::make_shared<VoiceRunCancellation>())))
      << "one permission request at a time";
  EXPECT_EQ(run(controller->input_availability()).state, "prompting");
  EXPECT_EQ(run(controller->input_availability()).guidance, "Finish the microphone check.");
  run(controller->cancel_all());
  // `cancel_all` both signals the request's cancellation and forgets the record: the view goes
  // from "prompting" back to "ready" without a call to `end_permission`.
  EXPECT_TRUE(cancellation->is_cancelled());
  EXPECT_EQ(run(controller->input_availability()).state, "ready");
}

TEST_F(VoiceCreateTest, TheAvailabilityViewFollowsThePermissionAndTheInputs) {
  struct Case {
    std::string name;
    testing::ScriptedVoiceBackend::Microphones microphones;
    std::string written;
  };
  using platform::MicrophonePermission;
  // Shared by two rows, because a permission check without an answer and a device list that fails
  // look the same to the user.
  constexpr std::string_view kUnavailable =
      R"("unavailable","canRequestPermission":false,"canStart":false,"guidance":"Native voice capture is )"
      R"(unavailable on this installation. Typing still works without microphone access."})";
  // Each text is the rest of the JSON after `"state":`, closing brace included; the comparison
  // below puts the common beginning in front. `canStart` is true just for "ready", and
  // `canRequestPermission` just for "permissionRequired".
  const std::vector<Case> cases = {
      {"ready",
       {MicrophonePermission::Granted, {microphone(3)}},
       R"("ready","canRequestPermission":false,"canStart":true,"guidance":"Microphone access is ready. Talk to the )"
       R"(orb when you are ready."})"},
      {"not determined",
       {MicrophonePermission::NotDetermined, {microphone(3)}},
       R"("permissionRequired","canRequestPermission":true,"canStart":false,"guidance":"Choose Enable microphone )"
       R"(to check your microphone."})"},
      {"only Bluetooth",
       {MicrophonePermission::Granted, {microphone(3, platform::VoiceInputTransport::Bluetooth)}},
       R"("noSafeDevice","canRequestPermission":false,"canStart":false,"guidance":"Connect a built-in, wired, or )"
       R"(USB microphone. Automatic mode never opens a Bluetooth microphone."})"},
      {"no answer", {std::unexpected(core::PlatformError::Unavailable), {}}, std::string(kUnavailable)},
      {"the list fails", {MicrophonePermission::Granted, {microphone(3)}, true}, std::string(kUnavailable)},
  };
  // The controller stays the same while the backend's offer changes, so the view has to be worked
  // out afresh on each call and not remembered.
  for (const Case& c : cases) {
    backend->offer(c.microphones);
    const auto written =
        describe(std::type_identity<VoiceInputAvailabilityView>{}).write(run(controller->input_availability()));
    ASSERT_TRUE(written.has_value()) << c.name;
    EXPECT_EQ(written->dump(), R"({"schemaVersion":1,"state":)" + c.written) << c.name;
  }
}

TEST(VoiceCreateErrors, EachKindHasItsViewCodeCommandCodeAndMessage) {
  struct Case {
    VoiceCreateErrorKind kind;
    std::string_view view;
    std::string_view command;
    std::string_view message;
  };
  using K = VoiceCreateErrorKind;
  // Command codes are mostly the view codes in snake case, but two differ: EngineUnavailable is
  // "unavailable" and Cancelled is "stale_request". Neither code can be derived from the other by
  // changing case.
  const std::vector<Case> cases = {
      {K::Busy, "busy", "busy", "Another voice-create request is already active."},
      {K::MicrophonePermission, "microphonePermission", "microphone_permission",
       "Allow microphone access to create an Agent by voice."},
      {K::DeviceUnavailable, "deviceUnavailable", "device_unavailable", "No eligible microphone is available."},
      {K::VoiceUnavailable, "voiceUnavailable", "voice_unavailable",
       "Voice creation is not available on this installation yet."},
      {K::NoSpeech, "noSpeech", "no_speech", "Nothing came back. Try speaking a little longer."},
      {K::NotSignedIn, "notSignedIn", "not_signed_in", "Sign in again to create an Agent by voice."},
      {K::RateLimited, "rateLimited", "rate_limited", "Voice transcription is rate limited. Try again shortly."},
      {K::EngineUnavailable, "engineUnavailable", "unavailable", "Create with AI is temporarily unavailable."},
      {K::Cancelled, "cancelled", "stale_request", "Voice creation was cancelled."},
      {K::InvalidResponse, "invalidResponse", "invalid_response", "Voice creation returned an unreadable result."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(view_code(c.kind), c.view);
    EXPECT_EQ(command_error(c.kind), (domain::CommandError{c.command, c.message}));
  }
  using D = domain::AgentDraftingErrorKind;
  EXPECT_EQ(voice_create_error(D::Cancelled), K::Cancelled);
  // Drafting's own Busy is among these: it becomes EngineUnavailable, because Busy here tells the
  // user that another voice-create request is active.
  for (D other : {D::InvalidRequest, D::NoChatEngine, D::Busy, D::DeadlineExceeded, D::StaleRequest, D::CleanupRequired,
                  D::Unavailable, D::PersistenceUnavailable, D::ProviderFailed}) {
    EXPECT_EQ(voice_create_error(other), K::EngineUnavailable);
  }
  EXPECT_EQ(voice_create_error(VoiceTranscriptionError::TooShort), K::NoSpeech);
}

// --- Against a real PulseAudio server ----------------------------------------

class VoiceCreateOnPulseAudio : public testing::VoiceCreateFixture {};

TEST_F(VoiceCreateOnPulseAudio, ASpokenDescriptionEndsInSilenceAndComesBackAsADraft) {
  if (!std::filesystem::exists("/usr/bin/pulseaudio") || !std::filesystem::exists("/usr/bin/espeak-ng"))
    GTEST_SKIP() << "pulseaudio and espeak-ng are not installed (scripts/install-deps installs them)";
  // The server needs both folders before it starts. Permissions are set explicitly because those
  // from `create_directories` depend on the umask.
  for (const char* name : {"run", "home"}) {
    std::filesystem::create_directories(dir_ / name);
    std::filesystem::permissions(dir_ / name, std::filesystem::perms::owner_all);
  }
  // The source is declared as USB because the automatic choice never takes a Bluetooth input.
  vz::testing::PulseServer server(
      {.runtime_folder = dir_ / "run", .home = dir_ / "home", .sources = {{"alsa_input.test", "usb"}}});
  ASSERT_TRUE(server.pactl({"set-default-source", "alsa_input.test"}));
  server.feed("alsa_input.test", vz::testing::fixture_path("voice/pipe_feeder.py"));
  core::SystemClock system_clock;
  pty::ChildReaper reaper(system_clock);
  // The runtime folder is the one given to the server above, which ties the capture tools to this
  // server and not to one of the logged-in user.
  auto microphone_backend = std::make_shared<platform::NativeVoiceCaptureBackend>(
      reaper.handle(), platform::VoiceCaptureLocations{.tool_folder = "/usr/bin", .runtime_folder = dir_ / "run"});
  controller = make_controller(microphone_backend);
  answer_transcript("Make me an Agent that reviews every pull request.");
  answer_agent("Reviewer", "Reviews every pull request.");

  ASSERT_TRUE(run(controller->probe_permission(std::make_shared<VoiceRunCancellation>())).has_value());
  EXPECT_EQ(run(controller->input_availability()).state, "ready");
  const core::Uuid id = core::Uuid::v4();
  ASSERT_TRUE(run(controller->start_voice(id, domain::AgentEngine::ClaudeCode)).has_value());
  // Speech begins after the run is listening; otherwise the start of the sentence could be spoken
  // before the capture is open.
  ASSERT_TRUE(reaches(id, "listening")) << error_code(view_of(id));
  server.say("Make me an Agent that reviews every pull request.");
  // No stop is sent, so the recording has to end through trailing silence. The wait also ends on
  // an error, so that a failed run is reported with its code below instead of as a timeout.
  ASSERT_TRUE(account::testing::eventually([&] { return view_of(id).phase == "done" || view_of(id).error; }));
  const VoiceCreateView done = view_of(id);
  ASSERT_EQ(done.phase, "done") << error_code(done);
  EXPECT_EQ(done.transcript, "Make me an Agent that reviews every pull request.");
  ASSERT_TRUE(done.draft.has_value());
  EXPECT_EQ(done.draft->name, "Reviewer");
  // The upload holds the sentence and the 1.8 s of silence that ended it.
  const auto uploads = hosted_.requests();
  const auto upload =
      std::ranges::find(uploads, std::string(kTranscription), &vz::testing::FakeHostedService::Request::target);
  ASSERT_NE(upload, uploads.end());
  // Two bytes a sample: 2 × 16,000 × 18 / 10 = 57,600 bytes for the silence alone, and the
  // sentence must bring the body above that. The division comes last because 18 / 10 on its own
  // would be 1 in integers.
  EXPECT_GT(upload->body.size(), 2u * 16'000 * 18 / 10);
  run(controller->shut_down());
  // After `shut_down` has joined the run tasks, no capture process may be left for the reaper to
  // watch.
  EXPECT_EQ(reaper.watched_children(), 0u);
  // The fixture's controller outlives this test body, but the reaper and its clock are locals.
  // Going back to the scripted backend lets go of the one that holds the reaper's handle before
  // they are destroyed.
  controller = make_controller(backend);
}

}  // namespace
}  // namespace vz::voice
