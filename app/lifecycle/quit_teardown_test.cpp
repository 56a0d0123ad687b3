// The quit teardown's order and bounds over a recording stand-in of the
// modules' stages, on the manual clock: a cancel that hangs holds up only
// the services step, and only for its 10 seconds.

#include "app/lifecycle/quit_teardown.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/test_support/fake_app_handle.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/clock.hpp"

namespace vz::app {
namespace {

using namespace std::chrono_literals;

// The name each stage of the walk is recorded under.
std::string_view quit_stage_name(platform::QuitStage stage) {
  using platform::QuitStage;
  // The tests compare these names, and `walk` matches `hanging_` and `lacking_` against them, so
  // two stages must not share one. Without a default label, a compiler that warns about switches
  // can point out a stage that has no name here.
  switch (stage) {
    case QuitStage::StopTasks:
      return "tasks";
    case QuitStage::StopLink:
      return "remote";
    case QuitStage::EndCallReview:
      return "reflection";
    case QuitStage::CancelDictation:
      return "dictation";
    case QuitStage::ForgetVocalynPreview:
      return "vocalyn_import";
    // Has a name of its own, so that the review ended among the services is told apart from the
    // one ended before them.
    case QuitStage::EndCallReviewAgain:
      return "persona_reflection";
    case QuitStage::StopPlugins:
      return "plugins";
    case QuitStage::ClearPresence:
      return "presence";
    case QuitStage::CancelVoiceCreation:
      return "voice_create";
    case QuitStage::CancelAutopilot:
      return "autopilot";
    case QuitStage::StopRoutineScheduler:
      return "routine_scheduler";
    case QuitStage::StopMessageWakes:
      return "message_wakes";
    case QuitStage::CancelChatReflections:
      return "chat_reflections";
    case QuitStage::DisposeProtocolSessions:
      return "protocol_sessions";
    case QuitStage::DiscardUnsentAttachments:
      return "unsent_attachments";
    case QuitStage::SweepTerminalAttachments:
      return "attachments";
    case QuitStage::Last:
      return "join";
  }
  return "?";
}

// Runs the teardown on a hand-stepped loop and a manual clock, but with a real pool thread. Stages
// record on the loop in `calls_`, pool steps in `blocking_calls_` under a mutex, so each list
// shows its own order but not how the two interleave.
class QuitTeardown : public ::testing::Test {
 protected:
  // A walk of the stages that records each stage's name; `hanging` (when
  // given) never finishes, and `lacking` (when given) is a stage no module
  // of this build takes part in.
  boost::asio::awaitable<void> walk(platform::QuitStage stage) {
    const std::string_view name = quit_stage_name(stage);
    if (name == lacking_) co_return;
    // Recorded before the possible hang, so a stage that is cut is still in the list.
    calls_.emplace_back(name);
    if (name == hanging_) co_await never_->wait();
  }
  std::function<void()> blocking_step(std::string name) {
    return [this, name = std::move(name)] {
      // Runs on the pool's thread while the test may be reading the list.
      std::lock_guard lock(blocking_mutex_);
      blocking_calls_.push_back(name);
    };
  }

  // Every step present: the services step's stages each record their name,
  // and the last job stands for keep-alive's.
  QuitTeardownSteps all_steps(std::string_view hanging = {}) {
    // Only a view is kept, so the name passed in has to outlive the run, as a literal does.
    hanging_ = hanging;
    QuitTeardownSteps steps;
    steps.stage = [this](platform::QuitStage stage) { return walk(stage); };
    steps.services_built = true;
    steps.last_job = blocking_step("keep_alive");
    steps.flush_crash_reports = blocking_step("crash_reports");
    return steps;
  }

  void start(QuitTeardownSteps steps) {
    boost::asio::co_spawn(io_, run_quit_teardown(std::move(steps), *clock_, pool_),
                          [this](std::exception_ptr) { done_ = true; });
    settle();
  }
  // Runs the loop until nothing more happens, the blocking pool's answers
  // included.
  void settle() {
    // The pool's thread answers at some moment of real time that a single `poll` could miss, hence
    // up to 50 rounds with a 1 ms sleep between them. A teardown that waits on the manual clock
    // uses up all the rounds; a finished one returns at once.
    for (int i = 0; i < 50; ++i) {
      io_.restart();
      io_.poll();
      if (done_) return;
      std::this_thread::sleep_for(1ms);
    }
  }
  void advance(std::chrono::milliseconds by) {
    clock_->advance(by);
    settle();
  }
  std::vector<std::string> blocking_calls() {
    // The list is copied under the lock, so the caller can compare it while the pool goes on.
    std::lock_guard lock(blocking_mutex_);
    return blocking_calls_;
  }

  // The stages inside the timed services step, in the order the teardown must walk them.
  static constexpr std::string_view kServices[] = {
      "dictation", "vocalyn_import", "persona_reflection", "plugins", "presence", "voice_create",
      "autopilot", "routine_scheduler", "message_wakes", "chat_reflections", "protocol_sessions",
      "unsent_attachments"};

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  core::BlockingPool pool_{1};
  boost::asio::io_context io_;
  std::shared_ptr<core::SetOnce<bool>> never_ = std::make_shared<core::SetOnce<bool>>();
  std::string_view hanging_;
  std::string_view lacking_;
  std::vector<std::string> calls_;
  std::mutex blocking_mutex_;
  std::vector<std::string> blocking_calls_;
  bool done_ = false;
};

TEST_F(QuitTeardown, StepsRunInTheirOrderAndTheJoinsComeLast) {
  testing::LogCapture log;
  // A service this build lacks is passed over.
  lacking_ = "presence";
  start(all_steps());
  ASSERT_TRUE(done_);
  // Three stages before the services, eleven of the twelve services and two after them make
  // sixteen names.
  std::vector<std::string> expected{"tasks", "remote", "reflection"};
  for (std::string_view name : kServices) {
    if (name != "presence") expected.emplace_back(name);
  }
  expected.insert(expected.end(), {"attachments", "join"});
  EXPECT_EQ(calls_, expected);
  // Both steps run in one pool job, so their order is fixed.
  EXPECT_EQ(blocking_calls(), (std::vector<std::string>{"keep_alive", "crash_reports"}));
  EXPECT_FALSE(log.contains("app.exit_teardown_timed_out"));
}

// The stages before "plugins" take no time on the manual clock, so the hanging one uses up the
// whole bound: still held at 9999 ms, cut at 10000 ms.
TEST_F(QuitTeardown, AHangingServiceIsCutAfterTenSecondsAndTheLaterOnesAreSkipped) {
  testing::LogCapture log;
  start(all_steps("plugins"));
  EXPECT_EQ(calls_.back(), "plugins");
  advance(9'999ms);
  EXPECT_EQ(calls_.back(), "plugins") << "the services step has its whole 10 seconds";
  EXPECT_FALSE(log.contains("app.exit_teardown_timed_out"));
  advance(1ms);
  ASSERT_TRUE(done_);
  EXPECT_TRUE(log.contains("event=app.exit_teardown_timed_out"));
  // The eight services after "plugins" are missing, while the attachments and the joins still run,
  // because they lie outside the timed step.
  EXPECT_EQ(calls_, (std::vector<std::string>{"tasks", "remote", "reflection", "dictation", "vocalyn_import",
                                              "persona_reflection", "plugins", "attachments", "join"}));
  EXPECT_EQ(blocking_calls(), (std::vector<std::string>{"keep_alive", "crash_reports"}));
}

TEST_F(QuitTeardown, TasksThatDoNotStopAreLeftAfterFiveSecondsWithoutALog) {
  testing::LogCapture log;
  start(all_steps("tasks"));
  advance(4'999ms);
  EXPECT_EQ(calls_, std::vector<std::string>{"tasks"});
  advance(1ms);
  ASSERT_TRUE(done_);
  EXPECT_EQ(calls_[1], "remote");
  EXPECT_EQ(calls_.back(), "join");
  // The message after the check is evaluated only when the check fails, so `front` is not called
  // on an empty list.
  EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

TEST_F(QuitTeardown, BeforeTheServicesExistOnlyTheTasksAndTheLastJobRun) {
  QuitTeardownSteps steps = all_steps();
  // The stage function stays set, so "tasks" still runs through it; this flag alone keeps back the
  // other stages, the joins included.
  steps.services_built = false;
  start(std::move(steps));
  ASSERT_TRUE(done_);
  EXPECT_EQ(calls_, std::vector<std::string>{"tasks"});
  EXPECT_EQ(blocking_calls(), (std::vector<std::string>{"keep_alive", "crash_reports"}));

  // Without task execution and keep-alive: the crash reports alone.
  calls_.clear();
  // Left true, it would make `settle` return after one round and let the check below pass on the
  // first run's result.
  done_ = false;
  // With no stage function and no last job, the teardown has to test each step before calling it.
  QuitTeardownSteps bare;
  bare.flush_crash_reports = blocking_step("crash_reports again");
  start(std::move(bare));
  ASSERT_TRUE(done_);
  EXPECT_TRUE(calls_.empty());
  // Only the last entry is compared, because the list still holds the two from the first run.
  EXPECT_EQ(blocking_calls().back(), "crash_reports again");
}

}  // namespace
}  // namespace vz::app
