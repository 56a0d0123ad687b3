// The microphone permission request over a real database file on a manual
// clock, with a scripted microphone backend: what ends the probe, what it
// holds off while it runs, and that it leaves nothing pending behind.

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"
#include "voice/dictation/dictation_controller.hpp"
#include "voice/dictation/dictation_test_support.hpp"

namespace vz::voice {
namespace {

using namespace std::chrono_literals;
using platform::MicrophonePermission;
using testing::eventually;
using testing::mic;

// The controller is given two identities. kProbeOwner is the binding a cancel must repeat, so
// "another-session" is refused further down; kProbeUser is the id whose settings are read and
// saved.
const std::string kProbeOwner = "binding-of-session-1";
const std::string kProbeUser = "user-1";

// A session whose loss a test can bring about in the middle of a probe by clearing `holds`. Both
// fields are atomic because the test thread touches them while the runtime's workers may be inside
// `valid`. An effect is granted unconditionally, so a refusal from this class comes only through
// `valid`.
class ProbeAuthority final : public TakeAuthority {
 public:
  boost::asio::awaitable<bool> valid() override {
    ++asked;
    co_return holds.load();
  }
  std::optional<std::string> user_id() const override { return kProbeUser; }
  boost::asio::awaitable<std::optional<account::AuthenticatedEffect>> begin_effect() override {
    co_return account::AuthenticatedEffect{};
  }
  std::atomic<bool> holds = true;
  std::atomic<int> asked = 0;
};

// Fills the controller's transcriber slot with a fixed answer that ignores the samples, so cloud
// mode can be configured without a hosted call.
class SilentTranscriber final : public DictationTranscriber {
 public:
  boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> transcribe(std::vector<std::int16_t>,
                                                                                        std::string) override {
    co_return std::string("words");
  }
};

class DictationPermissionTest : public ::testing::Test {
 protected:
  // Each test starts with one built-in microphone, an undecided permission and cloud mode stored
  // for the user. A failed save is fatal here, and gtest then skips the test body.
  void SetUp() override {
    microphones_->list({mic(1, 10, platform::VoiceInputTransport::BuiltIn, true)});
    microphones_->answer(MicrophonePermission::NotDetermined);
    domain::DictationSettings cloud;
    cloud.mode = domain::DictationMode::Cloud;
    ASSERT_TRUE(run(controller_->update_settings(kProbeUser, cloud)).has_value());
  }
  // Runs before the members are destroyed, so the controller shuts down while the runtime,
  // database and clock it uses still exist.
  void TearDown() override { run(controller_->shut_down()); }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_on(runtime_.executor(), std::move(operation));
  }
  // A probe started in the background, answered through the future.
  std::future<DictationResult<Availability>> begin(core::Uuid request_id) {
    // Shared between this function and the background task, because a promise cannot be copied and
    // must outlive this call.
    auto answer = std::make_shared<std::promise<DictationResult<Availability>>>();
    auto future = answer->get_future();
    // The lambda captures nothing and takes its values as parameters. A coroutine keeps its
    // parameters in its own frame, whereas captures would stay in the temporary lambda and be gone
    // once this statement ends, with the probe still running.
    tasks_.start(
        [](std::shared_ptr<DictationController> controller, core::Uuid id, std::shared_ptr<ProbeAuthority> authority,
           std::shared_ptr<std::promise<DictationResult<Availability>>> answer) -> boost::asio::awaitable<void> {
          auto requesting = controller->request_permission(kProbeOwner, id, std::move(authority), kProbeUser);
          answer->set_value(co_await std::move(requesting));
        }(controller_, request_id, authority_, answer),
        "permission");
    return future;
  }
  // Reads the controller's refusal of a new voice operation as the sign that one is active, so a
  // running take counts here as well as a probe.
  bool pending() { return !controller_->ensure_no_active_voice_operation().has_value(); }
  // Waits in real time, not on the manual clock, so a probe that hangs fails the comparison
  // instead of blocking the test. The bracketed texts stand for outcomes that have no sentence. It
  // consumes the future, so call it once per probe.
  static std::string refusal(std::future<DictationResult<Availability>>& answer) {
    if (answer.wait_for(20s) != std::future_status::ready) return "(no answer)";
    auto result = answer.get();
    return result ? "(succeeded)" : std::string(result.error().text());
  }

  // The order of these members matters. Each is built from earlier ones, such as the database from
  // the directory and the runtime, and destruction runs in reverse: the background tasks go first
  // and the directory goes last, after the database file in it is closed.
  vz::testing::TempDir dir_;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  persistence::PersistenceService persistence_ =
      persistence::PersistenceService::open(dir_ / "velmora-zenth.sqlite3", runtime_.blocking()).value();
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<testing::ScriptedMicrophones> microphones_ = std::make_shared<testing::ScriptedMicrophones>(*clock_);
  std::shared_ptr<ProbeAuthority> authority_ = std::make_shared<ProbeAuthority>();
  std::shared_ptr<DictationController> controller_ = std::make_shared<DictationController>(
      DictationController::Parts{.persistence = persistence_,
                                 .capture = microphones_,
                                 .transcriber = std::make_shared<SilentTranscriber>(),
                                 .local = std::make_shared<EmptyLocalEngine>(),
                                 .clock = clock_},
      runtime_.executor());
  core::TaskSet tasks_{runtime_.executor()};
};

// Equal numbers give equal ids: probe_id(1) in a cancel names the request begun with probe_id(1),
// while probe_id(2) is a different request.
core::Uuid probe_id(std::uint8_t n) {
  core::Uuid::ByteArray bytes{};
  bytes.fill(n);
  return core::Uuid(bytes);
}

TEST_F(DictationPermissionTest, AGrantedProbeAnswersTheAvailabilityThatFollows) {
  const Availability before = run(controller_->availability(kProbeUser));
  EXPECT_EQ(before.state, AvailabilityState::PermissionRequired);
  EXPECT_TRUE(before.can_request_permission);

  auto answered = run(controller_->request_permission(kProbeOwner, probe_id(1), authority_, kProbeUser));
  ASSERT_TRUE(answered.has_value()) << answered.error().text();
  EXPECT_EQ(answered->state, AvailabilityState::Ready);
  EXPECT_TRUE(answered->can_start);
  EXPECT_EQ(answered->local_engines.size(), 2u);
  EXPECT_FALSE(pending()) << "the request ended with its answer";
  // A lower bound, since polling for a lost session may ask more often than these two times.
  EXPECT_GE(authority_->asked, 2) << "the session is asked before the probe and after its answer";
}

// Runs one held probe per way of ending it, then one that the backend fails. All of them must give
// the same sentence, so the caller is not told which cause it was.
TEST_F(DictationPermissionTest, AProbeWithoutAnAnswerEndsAsTheTakeEndedAndLeavesNothingPending) {
  struct Case {
    std::string name;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      {"cancelled by its request id",
       [this] { ASSERT_TRUE(controller_->cancel(kProbeOwner, probe_id(1)).has_value()); }},
      {"the session signed out", [this] { controller_->cancel_all(); }},
      {"the session lost",
       [this] {
         // Clearing the flag wakes nobody. The loss is noticed at the next poll, so the clock has
         // to move by one poll interval, 200 ms.
         authority_->holds = false;
         clock_->advance(kAuthorityPoll);
       }},
      {"the last guard passed",
       [this] {
         // Stops one second short of the guard to show that the probe is not ended early, then the
         // last second brings the total to exactly kPermissionLastGuard.
         clock_->advance(kPermissionLastGuard - 1s);
         EXPECT_TRUE(pending()) << "still waiting a second before the guard";
         clock_->advance(1s);
       }},
  };
  // The backend now withholds its answer, which leaves the case's own action as the thing that
  // ends the probe.
  microphones_->hold_probe(true);
  for (const Case& c : cases) {
    // The authority is shared by all cases, so the one that loses the session must not carry over
    // into the next.
    authority_->holds = true;
    // The same id is used in each case, which also shows that an ended request does not block its
    // reuse.
    auto answer = begin(probe_id(1));
    // Two timed waits must be registered before a case moves the manual clock. A wait begun after
    // the move would count from the later time and never come due.
    ASSERT_TRUE(eventually([&] { return pending() && clock_->pending_waits() >= 2; })) << c.name;
    c.end();
    EXPECT_EQ(refusal(answer), kTakeEnded.text()) << c.name;
    EXPECT_FALSE(pending()) << c.name;
  }
  microphones_->hold_probe(false);
  // The backend's own error must not reach the caller: Unavailable is answered with the same
  // sentence as a cancelled probe.
  microphones_->probe_answer(std::unexpected(core::PlatformError::Unavailable));
  auto failed = run(controller_->request_permission(kProbeOwner, probe_id(2), authority_, kProbeUser));
  EXPECT_EQ(failed ? "(succeeded)" : failed.error().text(), kTakeEnded.text()) << "a probe that heard nothing";
  // A failed probe decides nothing, so the user can still be asked.
  EXPECT_EQ(run(controller_->availability(kProbeUser)).state, AvailabilityState::PermissionRequired);
}

// Checks exclusion in both directions and then the session check. The refusals differ: a probe
// beside other voice work is told to finish that first, while a take started during a probe gets
// kTakeEnded.
TEST_F(DictationPermissionTest, OneRequestAtATimeAndNeitherBesideATakeNorWithoutTheSession) {
  microphones_->hold_probe(true);
  auto first = begin(probe_id(1));
  ASSERT_TRUE(eventually([&] { return pending(); }));
  auto second = run(controller_->request_permission(kProbeOwner, probe_id(2), authority_, kProbeUser));
  EXPECT_EQ(second ? "(succeeded)" : second.error().text(), kFinishVoiceOperationFirst.text());
  auto take = run(controller_->start(kProbeOwner, probe_id(3), authority_));
  EXPECT_EQ(take ? "(succeeded)" : take.error().text(), kTakeEnded.text()) << "no take while the probe runs";
  EXPECT_EQ(controller_->cancel("another-session", probe_id(1)).error().text(), kTakeEnded.text())
      << "another session cannot cancel it";
  ASSERT_TRUE(controller_->cancel(kProbeOwner, probe_id(1)).has_value());
  // The first probe is still there to be ended by its owner's cancel, so the three refused calls
  // before it did not disturb it.
  EXPECT_EQ(refusal(first), kTakeEnded.text());

  // A take in progress holds off the probe.
  microphones_->hold_probe(false);
  microphones_->answer(MicrophonePermission::Granted);
  // Keeps the take recording, so it is still active when the probe is requested beside it.
  microphones_->record_until_stopped(true);
  ASSERT_TRUE(run(controller_->start(kProbeOwner, probe_id(4), authority_)).has_value());
  auto beside = run(controller_->request_permission(kProbeOwner, probe_id(5), authority_, kProbeUser));
  EXPECT_EQ(beside ? "(succeeded)" : beside.error().text(), kFinishVoiceOperationFirst.text());
  // Clears the take, so the next refusal can come only from the lost session and not from a voice
  // operation in progress.
  controller_->cancel_all();

  authority_->holds = false;
  // Earlier probes in this test are already counted, so the number is taken just before the
  // request and compared for no change.
  const int probes = microphones_->probes;
  auto signed_out = run(controller_->request_permission(kProbeOwner, probe_id(6), authority_, kProbeUser));
  EXPECT_EQ(signed_out ? "(succeeded)" : signed_out.error().text(), kTakeEnded.text());
  EXPECT_EQ(microphones_->probes, probes) << "no probe without the session";
}

}  // namespace
}  // namespace vz::voice
