// The voice-create core as a table of phase and event, then the rules of
// listening (voice, silence, the 90-second limit), empty recordings, stale
// runs and the clock; and the two helpers both voice features use.

#include "voice/voice_create/voice_create_core.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::voice {
namespace {

using Kind = VoiceCreateEffect::Kind;
using CoreError = VoiceCreateCoreError;
using Phase = VoiceCreatePhase;
using platform::VoiceInputTransport;

// Device 7 is there to be recognised: a start with these values must return StartCapture carrying
// 7 as its last field.
constexpr StartReadiness kReady{.signed_in = true, .permission_granted = true, .device = 7, .engine_supported = true};

// A core driven into `phase` with events up to t = 1,000.
VoiceCreateCore core_in(Phase phase) {
  // The path is walked with real events, so each later phase also carries its history: listening
  // since 200, last event at 400 in Transcribing, 500 in Drafting and 1,000 in Done. Callers' own
  // events must not be earlier than that, or the core refuses them for the clock.
  VoiceCreateCore core;
  if (phase == Phase::Idle) return core;
  if (phase == Phase::Error) {
    // A default StartReadiness lacks what a start needs. The core accepts the event and goes to
    // Error itself, so the step still holds a value.
    EXPECT_TRUE(core.start_voice(100, StartReadiness{}).has_value());
    return core;
  }
  EXPECT_TRUE(core.start_voice(100, kReady).has_value());
  if (phase == Phase::Starting) return core;
  EXPECT_TRUE(core.capture_started(core.run(), 200));
  if (phase == Phase::Listening) return core;
  // The stop comes before the capture's end because no level was ever sent. Without it the core
  // would take the recording as one that ended by itself without voice and go to Idle instead of
  // Transcribing.
  EXPECT_TRUE(core.stop_listening(300).has_value());
  EXPECT_TRUE(core.capture_completed(core.run(), 400, 16'000).has_value());
  if (phase == Phase::Transcribing) return core;
  EXPECT_TRUE(core.transcription_completed(core.run(), 500, "Make a reviewer").has_value());
  if (phase == Phase::Drafting) return core;
  EXPECT_TRUE(core.draft_completed(core.run(), 1'000, {"Reviewer", "Reviews changes."}).has_value());
  EXPECT_EQ(core.phase(), Phase::Done);
  return core;
}

// What an event did: refused with an error (the two capture reports refuse
// without one: InvalidPhase here), or the phase after it and its effects.
struct Outcome {
  // When this is set, the phase and effects below are only defaults and mean nothing; the
  // comparison skips them.
  std::optional<CoreError> error;
  Phase phase = Phase::Idle;
  std::vector<Kind> effects = {};
};

// Two refusals are equal when their errors are, whatever phase they carry. The transition test
// therefore has to check separately that a refused event left the phase alone.
bool operator==(const Outcome& a, const Outcome& b) {
  return a.error == b.error && (a.error || (a.phase == b.phase && a.effects == b.effects));
}
// GoogleTest finds this by its name when a comparison fails. Effects are printed as a count only,
// so two outcomes with different effects of the same number read alike.
void PrintTo(const Outcome& o, std::ostream* out) {
  if (o.error) {
    *out << "error " << static_cast<int>(*o.error);
  } else {
    *out << name(o.phase) << " with " << o.effects.size() << " effects";
  }
}

// The callers write the event as the second argument. It has run by the time this body starts, and
// since the core comes by reference, phase() here is the phase after the event.
Outcome outcome_of(const VoiceCreateCore& core, const VoiceCreateStep& step) {
  if (!step) return {step.error()};
  Outcome outcome{std::nullopt, core.phase()};
  for (const auto& effect : *step) outcome.effects.push_back(effect.kind);
  return outcome;
}

using Event = std::function<Outcome(VoiceCreateCore&)>;
// The position in this list is the column in the transition table, and the run check there names
// columns 0, 3 and 7 by number, so a new event belongs at the end. Each event uses the core's own
// run and t = 2,000, later than anything core_in sends, so neither a stale run nor the clock can
// be the cause of a refusal. Level 30 is below the 60 that counts as voice.
const std::vector<std::pair<std::string, Event>>& events() {
  static const std::vector<std::pair<std::string, Event>> table = {
      {"start", [](VoiceCreateCore& c) { return outcome_of(c, c.start_voice(2'000, kReady)); }},
      {"capture started",
       [](VoiceCreateCore& c) {
         return c.capture_started(c.run(), 2'000) ? Outcome{std::nullopt, c.phase()} : Outcome{CoreError::InvalidPhase};
       }},
      {"level", [](VoiceCreateCore& c) { return outcome_of(c, c.observe_level(c.run(), 2'000, 30)); }},
      {"stop", [](VoiceCreateCore& c) { return outcome_of(c, c.stop_listening(2'000)); }},
      {"capture completed",
       [](VoiceCreateCore& c) {
         // Nothing is returned for a refusal, while a value with no effects is an accepted but
         // empty recording; the two must not be confused.
         auto done = c.capture_completed(c.run(), 2'000, 16'000);
         if (!done) return Outcome{CoreError::InvalidPhase};
         return outcome_of(c, *done);
       }},
      {"transcription",
       [](VoiceCreateCore& c) { return outcome_of(c, c.transcription_completed(c.run(), 2'000, " hi ")); }},
      {"draft",
       [](VoiceCreateCore& c) {
         return outcome_of(c, c.draft_completed(c.run(), 2'000, {"A", "B"}));
       }},
      {"cancel", [](VoiceCreateCore& c) { return outcome_of(c, c.cancel_active()); }},
  };
  return table;
}

// Every cell gets a fresh core, so no event sees what an earlier one did. Three things are
// checked: the outcome, the phase after a refusal, and whether the run number moved.
TEST(VoiceCreateCoreTest, EveryPhaseAnswersEveryEventAsTheTransitionTableSays) {
  const Outcome bad{CoreError::InvalidPhase};
  auto to = [](Phase phase, std::vector<Kind> effects = {}) {
    return Outcome{std::nullopt, phase, std::move(effects)};
  };
  // Idle, Done and Error share this answer: a finished or failed run needs no cancel before the
  // next start.
  const Outcome restart = to(Phase::Starting, {Kind::StartCapture});
  // Columns in the order of events(): start, capture started, level, stop,
  // capture completed, transcription, draft, cancel.
  const std::vector<std::pair<Phase, std::vector<Outcome>>> table = {
      {Phase::Idle, {restart, bad, bad, bad, bad, bad, bad, to(Phase::Idle)}},
      {Phase::Starting,
       {bad, to(Phase::Listening), bad, to(Phase::Idle, {Kind::CancelCapture}), bad, bad, bad,
        to(Phase::Idle, {Kind::CancelCapture})}},
      // A quiet level before any voice changes nothing; a capture that ends
      // by itself without voice is an empty recording.
      {Phase::Listening,
       {bad, bad, to(Phase::Listening), to(Phase::Listening, {Kind::StopCapture}), to(Phase::Idle), bad, bad,
        to(Phase::Idle, {Kind::CancelCapture})}},
      {Phase::Transcribing,
       {bad, bad, bad, bad, bad, to(Phase::Drafting, {Kind::StartDrafting}), bad,
        to(Phase::Idle, {Kind::CancelTranscription})}},
      {Phase::Drafting,
       {bad, bad, bad, bad, bad, bad, to(Phase::Done, {Kind::DraftReady}), to(Phase::Idle, {Kind::CancelDrafting})}},
      {Phase::Done, {restart, bad, bad, bad, bad, bad, bad, to(Phase::Idle)}},
      {Phase::Error, {restart, bad, bad, bad, bad, bad, bad, to(Phase::Idle)}},
  };
  for (const auto& [phase, row] : table) {
    // The loop indexes both lists with the same i, so a row of another length has to end the test
    // here.
    ASSERT_EQ(row.size(), events().size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      VoiceCreateCore core = core_in(phase);
      const std::uint64_t run = core.run();
      const Outcome got = events()[i].second(core);
      EXPECT_EQ(got, row[i]) << name(phase) << " x " << events()[i].first;
      if (got.error) {
        EXPECT_EQ(core.phase(), phase) << name(phase) << " x " << events()[i].first << " left it";
      }
      // The run number moves by one on an accepted start, on a cancel in any phase, even Idle, and
      // on a stop during Starting, which acts as a cancel. A stop while Listening keeps the
      // number, because the capture's end still has to be reported under it.
      const bool advances = !got.error && (i == 0 || i == 7 || (phase == Phase::Starting && i == 3));
      EXPECT_EQ(core.run(), advances ? run + 1 : run) << name(phase) << " x " << events()[i].first;
    }
  }
}

TEST(VoiceCreateCoreTest, AStartWithoutReadinessEndsInErrorYetTakesARunAndClearsTheLastOne) {
  // Each case takes away exactly one of the four conditions, so a check missing from the core
  // fails under its own label.
  const std::vector<std::pair<std::string, StartReadiness>> cases = {
      {"signed out", {.signed_in = false, .permission_granted = true, .device = 1, .engine_supported = true}},
      {"no permission", {.signed_in = true, .permission_granted = false, .device = 1, .engine_supported = true}},
      {"no device", {.signed_in = true, .permission_granted = true, .device = std::nullopt, .engine_supported = true}},
      {"engine unsupported", {.signed_in = true, .permission_granted = true, .device = 1, .engine_supported = false}},
  };
  for (const auto& [label, readiness] : cases) {
    // Starting from Done gives the core a transcript and a draft, without which the clearing below
    // would prove nothing.
    VoiceCreateCore core = core_in(Phase::Done);
    ASSERT_TRUE(core.transcript() && core.draft());
    const std::uint64_t run = core.run();
    auto step = core.start_voice(5'000, readiness);
    ASSERT_TRUE(step.has_value()) << label;
    // The step succeeds with no effects: nothing may be captured, yet the event itself was not
    // refused.
    EXPECT_TRUE(step->empty()) << label;
    EXPECT_EQ(core.phase(), Phase::Error) << label;
    EXPECT_EQ(core.run(), run + 1) << label;
    EXPECT_FALSE(core.transcript() || core.draft()) << label;
  }
  VoiceCreateCore core = core_in(Phase::Done);
  auto step = core.start_voice(5'000, kReady);
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(*step, (VoiceCreateEffects{{Kind::StartCapture, core.run(), 7}}));
  EXPECT_FALSE(core.transcript() || core.draft());
}

// The first core follows the silence rule and the second the time limit. The silence is measured
// from the first quiet level after voice, not from the last loud one.
TEST(VoiceCreateCoreTest, ListeningStopsOnSilenceOnlyAfterVoiceAndAlwaysAtNinetySeconds) {
  VoiceCreateCore core = core_in(Phase::Listening);  // listening since t = 200
  const std::uint64_t run = core.run();
  auto level = [&](std::uint64_t t, std::uint16_t value) { return core.observe_level(run, t, value); };
  EXPECT_EQ(level(5'000, 0), VoiceCreateEffects{}) << "quiet before voice never stops";
  EXPECT_EQ(level(8'000, 59), VoiceCreateEffects{});
  EXPECT_FALSE(core.voice_heard()) << "59 is not voice";
  // 60 is the lowest level that counts as voice; 59 just above did not.
  EXPECT_EQ(level(9'000, 60), VoiceCreateEffects{});
  EXPECT_TRUE(core.voice_heard());
  // The quiet starts here, so the stop is due at 10,000 + 1,800 = 11,800. Counted from the voice
  // at 9,000 it would already have come at 10,800, and the level at 11,799 would not pass without
  // effects.
  EXPECT_EQ(level(10'000, 10), VoiceCreateEffects{});
  EXPECT_EQ(level(11'799, 10), VoiceCreateEffects{});
  EXPECT_EQ(level(11'800, 10), (VoiceCreateEffects{{Kind::StopCapture, run, 0}}));
  EXPECT_EQ(core.stop_reason(), VoiceCreateCore::Stop::Silence);
  // The stop is under way: further levels change nothing, not even the time.
  EXPECT_EQ(level(20'000, 900), VoiceCreateEffects{});
  EXPECT_EQ(core.last_event_time(), 11'800u);
  // Stopping again is accepted and returns nothing, so the capture is not told to stop twice.
  EXPECT_EQ(core.stop_listening(20'000), VoiceCreateEffects{});
  // The range is checked even while the stop is under way: 1,001 is refused, though the 900 above
  // was merely ignored.
  EXPECT_EQ(level(30'000, 1'001).error(), CoreError::LevelOutOfRange);

  VoiceCreateCore talker = core_in(Phase::Listening);
  // Listening began at 200, so the limit falls at 200 + 90,000 = 90,200. One millisecond earlier
  // nothing happens, and at the limit the stop comes although the level is still loud.
  EXPECT_EQ(talker.observe_level(talker.run(), 90'199, 800), VoiceCreateEffects{});
  EXPECT_EQ(talker.observe_level(talker.run(), 90'200, 800),
            (VoiceCreateEffects{{Kind::StopCapture, talker.run(), 0}}));
  EXPECT_EQ(talker.stop_reason(), VoiceCreateCore::Stop::MaxDuration);
}

// Two rules are crossed here. Fewer than 5,600 samples, 0.35 seconds at 16,000 a second, is empty
// even with voice; a long enough recording without voice is empty only if nobody stopped it.
TEST(VoiceCreateCoreTest, ARecordingIsEmptyWhenShortOrWhenItEndedByItselfWithoutVoice) {
  struct Case {
    std::string name;
    bool user_stop;
    bool voice;
    std::size_t samples;
    Phase after;
  };
  const std::vector<Case> cases = {
      {"5,599 samples stopped by hand", true, true, 5'599, Phase::Idle},
      {"5,600 samples stopped by hand without voice", true, false, 5'600, Phase::Transcribing},
      {"the capture ending by itself after voice", false, true, 16'000, Phase::Transcribing},
      {"the capture ending by itself without voice", false, false, 16'000, Phase::Idle},
  };
  for (const Case& c : cases) {
    VoiceCreateCore core = core_in(Phase::Listening);
    if (c.voice) {
      ASSERT_TRUE(core.observe_level(core.run(), 1'000, 500).has_value());
    }
    if (c.user_stop) {
      ASSERT_TRUE(core.stop_listening(1'500).has_value());
    }
    auto done = core.capture_completed(core.run(), 2'000, c.samples);
    ASSERT_TRUE(done.has_value()) << c.name;
    EXPECT_EQ(core.phase(), c.after) << c.name;
    // Transcribing comes with one effect and Idle with none; recording_usable reads that empty
    // list as no speech.
    EXPECT_EQ(done->size(), c.after == Phase::Transcribing ? 1u : 0u) << c.name;
    // The first report moved the core out of Listening in either case, so a repeated one is
    // refused.
    EXPECT_FALSE(core.capture_completed(core.run(), 2'000, c.samples).has_value()) << c.name << ": only once";
  }
}

TEST(VoiceCreateCoreTest, TranscriptsAreCheckedBeforeTheyAreDrafted) {
  VoiceCreateCore too_long = core_in(Phase::Transcribing);
  // 8,190 letters and three spaces make 8,193 characters. Trimmed first, the text would be back at
  // 8,190 and pass.
  EXPECT_EQ(too_long.transcription_completed(too_long.run(), 2'000, std::string(8'190, 'a') + "   ").error(),
            CoreError::TextTooLong)
      << "the length counts before trimming";
  // A refused transcript leaves the phase as it was; ending the run is up to the caller, as
  // transcribe_run does with InvalidResponse.
  EXPECT_EQ(too_long.phase(), Phase::Transcribing);

  VoiceCreateCore blank = core_in(Phase::Transcribing);
  // Blank text is not refused: the step succeeds without effects and the core goes to Error. The
  // run tells the two apart by this and reports NoSpeech here.
  EXPECT_EQ(blank.transcription_completed(blank.run(), 2'000, " \n\t\r\n "), VoiceCreateEffects{});
  EXPECT_EQ(blank.phase(), Phase::Error);

  VoiceCreateCore good = core_in(Phase::Transcribing);
  // The leading character is an em space, so trimming has to know Unicode spaces and not just the
  // ASCII ones.
  ASSERT_TRUE(good.transcription_completed(good.run(), 2'000, "\u2003 Build me a reviewer \n").has_value());
  EXPECT_EQ(good.transcript(), "Build me a reviewer");
}

TEST(VoiceCreateCoreTest, EventsOfAnAbandonedRunAreStale) {
  VoiceCreateCore core = core_in(Phase::Transcribing);
  // The cancel and the new start below each raise the run number, so this one ends up two behind.
  const std::uint64_t old_run = core.run();
  ASSERT_TRUE(core.cancel_active().has_value());
  ASSERT_TRUE(core.start_voice(3'000, kReady).has_value());
  ASSERT_TRUE(core.capture_started(core.run(), 3'100));
  EXPECT_EQ(core.observe_level(old_run, 3'200, 100).error(), CoreError::StaleRun);
  EXPECT_FALSE(core.capture_completed(old_run, 3'200, 16'000).has_value());
  EXPECT_FALSE(core.capture_started(old_run, 3'200));
  // The core is Listening, where a transcription is wrong in any case. StaleRun instead of
  // InvalidPhase shows that the run is compared before the phase.
  EXPECT_EQ(core.transcription_completed(old_run, 3'200, "late").error(), CoreError::StaleRun);
  EXPECT_EQ(core.draft_completed(old_run, 3'200, {"A", "B"}).error(), CoreError::StaleRun);
  EXPECT_EQ(core.phase(), Phase::Listening);
  // The stale events at 3,200 did not move the clock either; otherwise they could make the current
  // run's own events look late.
  EXPECT_EQ(core.last_event_time(), 3'100u);
}

// Each core is given an event earlier than its last one, and has to refuse it without changing
// anything. An equal time is accepted.
TEST(VoiceCreateCoreTest, TheClockNeverGoesBack) {
  VoiceCreateCore idle = core_in(Phase::Error);  // last time 100
  EXPECT_EQ(idle.start_voice(99, kReady).error(), CoreError::ClockWentBack);
  EXPECT_EQ(idle.phase(), Phase::Error);
  EXPECT_TRUE(idle.start_voice(100, kReady).has_value()) << "the same time passes";

  VoiceCreateCore listening = core_in(Phase::Listening);  // last time 200
  EXPECT_EQ(listening.observe_level(listening.run(), 199, 500).error(), CoreError::ClockWentBack);
  // Level 500 would count as voice, so this shows that the time is checked before the level is
  // used.
  EXPECT_FALSE(listening.voice_heard());
  EXPECT_EQ(listening.stop_listening(150).error(), CoreError::ClockWentBack);
  EXPECT_FALSE(listening.capture_completed(listening.run(), 150, 16'000).has_value());
  EXPECT_EQ(listening.phase(), Phase::Listening);

  VoiceCreateCore blank = core_in(Phase::Transcribing);  // last time 400
  // Blank text would move the core to Error. That it stays in Transcribing shows the clock is
  // checked first.
  EXPECT_EQ(blank.transcription_completed(blank.run(), 10, "  ").error(), CoreError::ClockWentBack);
  EXPECT_EQ(blank.phase(), Phase::Transcribing);
  VoiceCreateCore drafting = core_in(Phase::Drafting);  // last time 500
  EXPECT_EQ(drafting.draft_completed(drafting.run(), 499, {"A", "B"}).error(), CoreError::ClockWentBack);

  VoiceCreateCore starting = core_in(Phase::Starting);
  // Adding 90,000 to this time gives UINT64_MAX + 1, which would wrap round to 0. One millisecond
  // earlier the sum is exactly UINT64_MAX and fits. The refusal leaves the core in Starting, so
  // the same core can take the second try.
  EXPECT_FALSE(starting.capture_started(starting.run(), UINT64_MAX - 89'999))
      << "the 90-second limit must be computable";
  EXPECT_TRUE(starting.capture_started(starting.run(), UINT64_MAX - 90'000));
}

TEST(BoundedNonblankTest, ChecksTheLengthFirstThenNulAndBlankness) {
  struct Case {
    std::string text;
    std::size_t max;
    std::expected<std::string, CoreError> result;
  };
  // The fourth text is 513 characters long, 511 once trimmed, and is still too long. The text with
  // a NUL is built with its length, since a plain literal would end at the NUL. The no-break and
  // ideographic spaces count as blank.
  const std::vector<Case> cases = {
      {"  name  ", 512, "name"},
      {std::string(512, 'n'), 512, std::string(512, 'n')},
      {std::string(513, 'n'), 512, std::unexpected(CoreError::TextTooLong)},
      {" " + std::string(511, 'n') + " ", 512, std::unexpected(CoreError::TextTooLong)},
      {std::string("a\0b", 3), 512, std::unexpected(CoreError::EmptyText)},
      {"\u00a0\u3000\n", 512, std::unexpected(CoreError::EmptyText)},
      {"", 32'768, std::unexpected(CoreError::EmptyText)},
  };
  for (const Case& c : cases) EXPECT_EQ(bounded_nonblank(c.text, c.max), c.result) << c.text.size();
}

// An empty optional means that no device suits, which is not an error; InvalidDevices is kept for
// a list that cannot be used at all.
TEST(ChooseInputDeviceTest, FollowsTheRequestTheDefaultTheRankAndTheId) {
  using enum VoiceInputTransport;
  using Choice = std::expected<std::optional<std::uint64_t>, CoreError>;
  struct Case {
    std::string name;
    std::vector<InputCandidate> candidates;
    std::optional<std::uint64_t> requested;
    Choice chosen;
  };
  std::vector<InputCandidate> many;
  // All 65 are equal but for their ids, so the list of 64 also shows that the lowest id wins a
  // tie.
  for (std::uint64_t id = 1; id <= 65; ++id) many.push_back({id, Usb, false});
  std::vector<InputCandidate> sixty_four(many.begin(), many.end() - 1);
  // Bluetooth is taken only on request, even when it is the default. Being the default puts
  // built-in 3 ahead of USB 2, but does not lift virtual 1 over unknown 8. Between virtual and
  // aggregate it does decide: virtual 1 wins as the default and loses to aggregate 8 without it.
  const std::vector<Case> cases = {
      {"65 candidates", many, std::nullopt, std::unexpected(CoreError::InvalidDevices)},
      {"64 candidates", sixty_four, std::nullopt, 1u},
      {"a repeated id", {{4, Usb, false}, {4, BuiltIn, true}}, 4u, std::unexpected(CoreError::InvalidDevices)},
      {"only Bluetooth, automatic", {{3, Bluetooth, true}}, std::nullopt, std::optional<std::uint64_t>{}},
      {"only Bluetooth, requested", {{3, Bluetooth, false}}, 3u, 3u},
      {"a vanished request falls back", {{3, Bluetooth, false}, {5, BuiltIn, false}}, 9u, 5u},
      {"the default built-in beats USB", {{2, Usb, false}, {3, BuiltIn, true}}, std::nullopt, 3u},
      {"USB beats built-in", {{1, BuiltIn, false}, {9, Usb, false}}, std::nullopt, 9u},
      {"wired ties USB: the lower id", {{9, Usb, false}, {4, Wired, false}}, std::nullopt, 4u},
      {"unknown after built-in", {{1, Unknown, false}, {2, BuiltIn, false}}, std::nullopt, 2u},
      {"wireless before unknown", {{1, Unknown, false}, {2, Wireless, false}}, std::nullopt, 2u},
      {"virtual only when nothing else", {{1, Virtual, true}, {8, Unknown, false}}, std::nullopt, 8u},
      {"only virtual and aggregate", {{1, Virtual, true}, {8, Aggregate, false}}, std::nullopt, 1u},
      {"aggregate before virtual", {{1, Virtual, false}, {8, Aggregate, false}}, std::nullopt, 8u},
      {"nothing", {}, std::nullopt, std::optional<std::uint64_t>{}},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_input_device(c.candidates, c.requested), c.chosen) << c.name;
}

}  // namespace
}  // namespace vz::voice
