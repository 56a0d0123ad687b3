// The voice-create commands' bodies over the controller of the voice-create
// fixture, acting for the real sign-in service's session: their checks in
// order, the microphone permission request against starts and runs, and
// the watchers that end a run or a permission request at sign-out, on the
// manual clock's 50 ms polls.

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/session/authenticated_resources.hpp"
#include "account/session/signed_in_session.hpp"
#include "agents/commands/agent_drafting_ports.hpp"
#include "voice/voice_create/voice_create_commands.hpp"
#include "voice/voice_create/voice_create_test_fixture.hpp"

namespace vz::voice {
namespace {

using namespace std::chrono_literals;

// Failures are compared whole, so a test that uses this pins the message text as well as the code.
domain::CommandFailure command_failure(std::string_view code, std::string_view message) {
  return domain::CommandFailure(domain::CommandError{code, message});
}

// A success becomes "(succeeded)" because error() must not be called on a reply that holds a
// value; an unexpected success then shows up as a plain text mismatch.
template <typename T>
std::string code_of(const VoiceCreateReply<T>& reply) {
  return reply ? "(succeeded)" : std::string(reply.error().error.code);
}

// Runs the command bodies against one session, one controller and one watch. The session and the
// watch are built on the same sign-in service, so signing out through that service is what both
// the commands and the watchers see. Helpers that go through run() give the finished reply;
// ask_permission gives a future, because its request may stay open while the test acts.
class VoiceCreateCommandsTest : public testing::VoiceCreateFixture {
 protected:
  void TearDown() override {
    // The watchers were given the fixture's controller and clock, so they are stopped before the
    // base class takes its own parts down.
    run(watch_->stop());
    VoiceCreateFixture::TearDown();
  }

  VoiceCreateReply<VoiceCreateView> start(core::Uuid id, domain::AgentEngine engine = domain::AgentEngine::Codex,
                                          std::uint16_t schema = 1) {
    return run(start_agent_voice_create_body(session_, controller, watch_, {schema, id, engine}));
  }
  std::future<VoiceCreateReply<VoiceInputAvailabilityView>> ask_permission(core::Uuid id) {
    // Begun but not waited for: with the probe held, the reply comes only after the test cancels,
    // signs out or lets the probe answer.
    return begin(request_agent_voice_input_permission_body(session_, controller, watch_, {1, id}));
  }
  VoiceCreateReply<VoiceCreateView> read(core::Uuid id, std::uint16_t schema = 1) {
    return run(read_agent_voice_create_body(session_, controller, {schema, id}));
  }
  VoiceCreateReply<void> cancel(core::Uuid id) {
    return run(cancel_agent_voice_create_body(session_, controller, {1, id}));
  }
  VoiceCreateReply<void> stop(core::Uuid id) {
    return run(stop_agent_voice_create_body(session_, controller, {1, id}));
  }
  VoiceCreateReply<VoiceInputAvailabilityView> availability() {
    return run(read_agent_voice_input_availability_body(session_, controller, {1}));
  }
  // Moves the clock on, a poll at a time, until `done`; how many polls.
  std::optional<int> polls_until(const std::function<bool()>& done) {
    int polls = 0;
    const bool reached = account::testing::eventually([&] {
      if (done()) return true;
      // The clock moves only while something sleeps on it. An advance without a sleeper would be
      // counted as a poll although no watcher had looked.
      if (clock.pending_waits() > 0) {
        clock.advance(kVoiceCreateSignInPoll);
        ++polls;
      }
      // A short real pause lets the runtime's threads act on the advance before `done` is asked
      // again; without it one sign-out could be charged several polls.
      std::this_thread::sleep_for(2ms);
      return false;
    });
    // None means that `done` never came true in time, which keeps a timeout apart from success
    // after 0 polls.
    return reached ? std::optional<int>(polls) : std::nullopt;
  }
  bool has_pending_waits() {
    return account::testing::eventually([&] { return clock.pending_waits() > 0; });
  }

  std::shared_ptr<account::SignedInSession> session_ = std::make_shared<account::SignedInSession>(
      account::SignedInSession{service, std::make_shared<account::AuthenticatedResources>()});
  std::shared_ptr<VoiceCreateSignInWatch> watch_ = std::make_shared<VoiceCreateSignInWatch>(
      std::make_shared<agent_commands::AuthServiceSignInWatch>(service), shared_clock(), runtime.executor());
};

// The requests break several rules at once, so the reply shows which check comes first. The first
// start has schema 2, a nil id and an engine that is not supported, and only the schema is
// reported; with schema 1 and a supported engine the nil id is.
TEST_F(VoiceCreateCommandsTest, EachCommandChecksItsSchemaThenItsIdThenItsEngineThenTheSession) {
  const auto invalid = command_failure("invalid_request", "The voice-create request is invalid.");
  const auto newer = command_failure("unsupported_schema", "This state was written by a newer Velmora build.");
  const core::Uuid nil;
  EXPECT_EQ(start(nil, domain::AgentEngine::Gemini, 2), std::unexpected(newer));
  EXPECT_EQ(start(nil), std::unexpected(invalid));
  EXPECT_EQ(read(nil), std::unexpected(invalid));
  EXPECT_EQ(read(nil, 2), std::unexpected(newer));
  EXPECT_EQ(stop(nil), std::unexpected(invalid));
  EXPECT_EQ(cancel(nil), std::unexpected(invalid));
  EXPECT_EQ(ask_permission(nil).get(),
            std::unexpected(command_failure("invalid_request", "Microphone permission requires a builder action.")));
  EXPECT_EQ(run(read_agent_voice_input_availability_body(session_, controller, {2})), std::unexpected(newer));
  for (auto engine : {domain::AgentEngine::Gemini, domain::AgentEngine::Terminal, domain::AgentEngine::Aider}) {
    EXPECT_EQ(start(core::Uuid::v4(), engine), std::unexpected(invalid)) << domain::agent_engine_id(engine);
  }
  EXPECT_EQ(backend->permission_reads, 0) << "refused before any microphone access";

  // A well-formed id that was never started passes the command's own checks and is refused by the
  // controller, whose Cancelled kind reads "stale_request" as a command code.
  const core::Uuid unknown = core::Uuid::v4();
  const auto stale = command_failure("stale_request", "Voice creation was cancelled.");
  EXPECT_EQ(read(unknown), std::unexpected(stale));
  EXPECT_EQ(stop(unknown), std::unexpected(stale)) << "a stop before any voice";
  EXPECT_EQ(cancel(unknown), std::unexpected(stale));

  // After the sign-out even a valid request is refused, and the count of permission reads stays at
  // 0: the session is checked before the microphone is touched.
  ASSERT_TRUE(run(service->sign_out()).has_value());
  EXPECT_EQ(code_of(start(core::Uuid::v4())), "auth_required");
  EXPECT_EQ(code_of(availability()), "auth_required");
  EXPECT_EQ(backend->permission_reads, 0);
}

TEST_F(VoiceCreateCommandsTest, ARunIsStartedReadStoppedTwiceAndItsOlderRequestGoesStale) {
  answer_transcript("hello");
  // The closed gate holds back the drafting answer, which keeps the run in "drafting" long enough
  // to send it another stop.
  agent_commands::testing::AnswerGate gate;
  hosted_.on("POST", std::string(kDrafts), gate.answering({.body = agent_commands::testing::draft_answer("A", "b")}));
  const core::Uuid first = core::Uuid::v4();
  ASSERT_EQ(start(first)->phase, "starting");
  EXPECT_EQ(code_of(start(core::Uuid::v4())), "busy");
  ASSERT_TRUE(reaches(first, "listening"));
  EXPECT_TRUE(stop(first).has_value());
  EXPECT_TRUE(stop(first).has_value()) << "the stop is already under way, or the run transcribes or drafts";
  ASSERT_TRUE(reaches(first, "drafting"));
  EXPECT_TRUE(stop(first).has_value());
  gate.open();
  ASSERT_TRUE(reaches(first, "done"));
  EXPECT_EQ(code_of(stop(first)), "stale_request") << "the run has ended";
  EXPECT_EQ(read(first)->draft->name, "A");

  // A second start makes its own id the current one. The first id then goes stale even though its
  // run had finished with a draft that could be read until now.
  const core::Uuid second = core::Uuid::v4();
  ASSERT_TRUE(start(second).has_value());
  EXPECT_EQ(code_of(read(first)), "stale_request");
  EXPECT_EQ(read(second)->request_id, second);
}

TEST_F(VoiceCreateCommandsTest, SigningOutWhileListeningCancelsTheRunWithinAPoll) {
  const core::Uuid id = core::Uuid::v4();
  ASSERT_TRUE(start(id).has_value());
  ASSERT_TRUE(reaches(id, "listening"));
  // The sign-out must come while the watcher already sleeps; otherwise its first look could see it
  // at once and the poll count would say nothing about the interval.
  ASSERT_TRUE(has_pending_waits()) << "the watcher sleeps between its looks";
  ASSERT_EQ(watch_->running(), 1u);
  ASSERT_TRUE(run(service->sign_out()).has_value());
  const auto polls = polls_until([&] { return view_of(id).phase == "idle"; });
  ASSERT_TRUE(polls.has_value());
  EXPECT_LE(*polls, 1) << "one 50 ms poll sees the sign-out";
  EXPECT_TRUE(account::testing::eventually([&] { return backend->recording == 0; }));
  EXPECT_TRUE(account::testing::eventually([&] { return watch_->running() == 0; }));
  EXPECT_EQ(sent(kTranscription), 0u) << "nothing was transcribed";
}

TEST_F(VoiceCreateCommandsTest, SigningOutWhileDraftingCancelsTheDraftUnderItsCallerId) {
  answer_transcript("draft me");
  // The gate stays closed through the sign-out, so the run can leave "drafting" only by being
  // cancelled, not by a normal answer.
  agent_commands::testing::AnswerGate gate;
  hosted_.on("POST", std::string(kDrafts), gate.answering({.body = agent_commands::testing::draft_answer("A", "b")}));
  const core::Uuid id = core::Uuid::v4();
  ASSERT_TRUE(start(id).has_value());
  ASSERT_TRUE(reaches(id, "listening"));
  ASSERT_TRUE(stop(id).has_value());
  ASSERT_TRUE(reaches(id, "drafting"));
  // Waits until the drafting service itself has an active request, so that the sign-out meets a
  // draft really in flight and not just the phase name.
  ASSERT_TRUE(account::testing::eventually([&] { return inspect().active; }));
  ASSERT_TRUE(run(service->sign_out()).has_value());
  ASSERT_TRUE(polls_until([&] { return view_of(id).phase == "idle"; }).has_value());
  EXPECT_FALSE(inspect().active) << "the drafting service cancelled the request of " << id.to_string();
  // The late answer is let through only now, to show that a draft arriving after the cancel does
  // not reach the view.
  gate.open();
  EXPECT_TRUE(account::testing::eventually([&] { return controller->running_tasks() == 0; }));
  EXPECT_FALSE(view_of(id).draft.has_value());
}

TEST_F(VoiceCreateCommandsTest, APermissionRequestWaitsForTheProbeAndGivesWayToNothing) {
  // A held probe keeps the permission request pending until the test ends it.
  backend->probe_holds = true;
  const core::Uuid permission = core::Uuid::v4();
  auto asking = ask_permission(permission);
  ASSERT_TRUE(account::testing::eventually([&] { return backend->probes == 1; }));
  EXPECT_EQ(availability()->state, "prompting");
  EXPECT_EQ(code_of(ask_permission(core::Uuid::v4()).get()), "busy") << "one permission request at a time";

  // A start waits for the permission request to end.
  const core::Uuid id = core::Uuid::v4();
  auto starting =
      begin(start_agent_voice_create_body(session_, controller, watch_, {1, id, domain::AgentEngine::Grok}));
  // Still unanswered after 50 ms of real time: the start is waiting, where a second permission
  // request was refused at once.
  EXPECT_EQ(starting.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(cancel(permission).has_value()) << "the cancel command ends a permission request by its id";
  EXPECT_EQ(account::testing::wait_for(asking),
            std::unexpected(command_failure("stale_request", "Voice creation was cancelled.")));
  EXPECT_EQ(account::testing::wait_for(starting)->phase, "starting");

  // While the run is active, and while a start holds the gate.
  EXPECT_EQ(code_of(ask_permission(core::Uuid::v4()).get()), "busy");
  ASSERT_TRUE(cancel(id).has_value());
  {
    // Holds the operation gate with no run active, so the busy answer can come only from the gate.
    // The gate is given back at the end of the block, before the next requests need it.
    auto held = run(controller->enter_gate());
    EXPECT_EQ(code_of(ask_permission(core::Uuid::v4()).get()), "busy");
  }
  // From here the probe answers at once, first with a platform error and then with a grant, which
  // covers both ways a request can end by itself.
  backend->probe_holds = false;
  backend->probe_answer = std::unexpected(core::PlatformError::Unavailable);
  EXPECT_EQ(ask_permission(core::Uuid::v4()).get(),
            std::unexpected(
                command_failure("voice_unavailable", "Voice creation is not available on this installation yet.")));
  backend->probe_answer = platform::MicrophonePermission::Granted;
  const auto granted = ask_permission(core::Uuid::v4()).get();
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(granted->state, "ready");
  EXPECT_TRUE(granted->can_start);
  // The run's watcher ends at its next look, 50 ms after its run.
  EXPECT_TRUE(polls_until([&] { return watch_->running() == 0; }).has_value()) << "each watcher ended";
}

TEST_F(VoiceCreateCommandsTest, SigningOutWhileTheProbeRunsEndsThePermissionRequest) {
  // The probe never answers in this test, so only the watcher can complete the request.
  backend->probe_holds = true;
  auto asking = ask_permission(core::Uuid::v4());
  ASSERT_TRUE(account::testing::eventually([&] { return backend->probes == 1; }));
  ASSERT_TRUE(has_pending_waits());
  ASSERT_TRUE(run(service->sign_out()).has_value());
  // A wait of zero only asks whether the reply is there. A blocking wait would keep the manual
  // clock from moving, and the watcher would never take its next look.
  ASSERT_TRUE(polls_until([&] { return asking.wait_for(0s) == std::future_status::ready; }).has_value());
  EXPECT_EQ(asking.get(), std::unexpected(command_failure("stale_request", "Voice creation was cancelled.")));
  EXPECT_TRUE(account::testing::eventually([&] { return watch_->running() == 0; }));
}

}  // namespace
}  // namespace vz::voice
