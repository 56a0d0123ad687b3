// The early exit guard and the hand-back watch on the manual clock, over a
// real continuity sink and main database file: which exits count as a
// failed resume, that the report comes before the exit reaches the reader,
// and that output passes unchanged.

#include "terminals/manager/agents/early_exit_guard.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "persistence/database.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/platform_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals::early_exit_guard_test {
namespace {

using namespace std::chrono_literals;
using pty::testing::block_on;
using pty::testing::eventually;

const core::Uuid kWorkspace = *core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-0000000000a1");
const core::Uuid kPane = *core::Uuid::parse("0190c4f2-5a3b-7c1d-8e9f-0000000000b1");
constexpr std::string_view kConversation = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Members are destroyed in reverse order: `guard_` goes before the sink it reports to, and both go
// before the runtime that runs their tasks.
class EarlyExitGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = persistence::Database::open(dir_.path() / "velmora-zenth.sqlite3", {.clock = clock_});
    ASSERT_TRUE(opened.has_value()) << opened.error().detail();
    database_.emplace(std::move(*opened));
    sink_ = ContinuitySink::create({.executor = runtime_.executor(),
                                    .clock = *clock_,
                                    .blocking = runtime_.blocking(),
                                    .persistence = persistence::PersistenceService(*database_, runtime_.blocking()),
                                    .claude_home = dir_.path() / "claude",
                                    .codex_home = dir_.path() / "codex"});
    // `told_` is the tests' measure of a report. It is atomic because the listener may run on a
    // worker thread while the test thread reads the count.
    sink_->set_attention_listener([this](const core::Uuid&) { ++told_; });
  }
  // The listener captures `this`, so the sink is stopped before the fixture's members go away.
  void TearDown() override { sink_->stop(); }

  ContinuityContext context() const {
    return ContinuityContext{.root = dir_.path().string(),
                             .directory = std::nullopt,
                             .pane = kPane,
                             .workspace = kWorkspace,
                             .account = persistence::AgentPaneAccount::external(),
                             .origin = persistence::AgentPaneOrigin::Native,
                             .engine = domain::AgentEngine::ClaudeCode};
  }
  // Replaces the guard of an earlier case, which also destroys that guard's forwarding task.
  // Returns null if the output could not be taken, so callers assert the result first.
  std::unique_ptr<pty::TerminalOutputReceiver> guarded(const std::shared_ptr<vz::testing::FakeTerminalSession>& inner) {
    guard_ = std::make_unique<EarlyExitGuard>(context(), std::string(kConversation), inner, sink_, runtime_.executor());
    auto taken = block_on(runtime_.executor(), guard_->take_output());
    EXPECT_TRUE(taken.has_value());
    return taken ? std::move(*taken) : nullptr;
  }
  // Clears the pane's attention so that its next failure is told again.
  void run_choose_keep() {
    auto chosen = block_on(runtime_.executor(),
                           sink_->choose(kPane, kWorkspace, domain::AgentEngine::ClaudeCode,
                                         persistence::PaneChoice{persistence::PaneChoice::Keep{}}, std::nullopt));
    EXPECT_TRUE(chosen.has_value());
  }
  // Blocks the test thread until an event arrives; an empty result means the stream has ended.
  std::optional<pty::TerminalOutputEvent> next(pty::TerminalOutputReceiver& receiver) {
    return block_on(runtime_.executor(), receiver.recv());
  }

  vz::testing::TempDir dir_;
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>(1'700'000'000'000);
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::optional<persistence::Database> database_;
  std::shared_ptr<ContinuitySink> sink_;
  std::unique_ptr<EarlyExitGuard> guard_;
  std::atomic<int> told_ = 0;
};

// `after` is how far the manual clock moves between the guard's creation and the agent's exit.
struct ExitCase {
  const char* name;
  std::chrono::milliseconds after;
  pty::TerminalExitStatus status;
  bool reported;
};

// Both sides of the window are covered: 4.9 s truncates to 4 and is reported, 6 s is not. The
// signal case is early but has no code, so it does not count as a failure in this form.
TEST_F(EarlyExitGuardTest, OnlyANonZeroCodeWithinTheWindowIsReportedBeforeTheExitIsPassedOn) {
  const ExitCase cases[] = {
      {"code 1 after 2 s", 2000ms, {1, std::nullopt}, true},
      {"code 1 after 4.9 s", 4900ms, {1, std::nullopt}, true},
      {"code 1 after 6 s", 6000ms, {1, std::nullopt}, false},
      {"code 0 after 1 s", 1000ms, {0, std::nullopt}, false},
      {"a signal after 1 s", 1000ms, {std::nullopt, "SIGKILL"}, false},
  };
  for (const ExitCase& exit : cases) {
    SCOPED_TRACE(exit.name);
    told_ = 0;
    auto inner = std::make_shared<vz::testing::FakeTerminalSession>();
    auto receiver = guarded(inner);
    ASSERT_TRUE(receiver);
    inner->push_output("one");
    inner->push_output("two");
    // The clock moves before the exit is pushed, so `forward` already reads the later time when it
    // receives the exit.
    clock_->advance(exit.after);
    inner->finish(exit.status);
    std::vector<std::string> chunks;
    std::optional<pty::TerminalOutputEvent> event;
    while ((event = next(*receiver))) {
      if (const auto* chunk = std::get_if<pty::TerminalOutputEvent::Output>(&event->payload)) {
        chunks.push_back(core::to_string(chunk->bytes));
        continue;
      }
      EXPECT_EQ(std::get<pty::TerminalOutputEvent::Exited>(event->payload).status, exit.status);
      // Checked as the exit arrives and not only after the loop: if `forward` sent first and
      // reported afterwards, the count could still be 0 here.
      EXPECT_EQ(told_.load(), exit.reported ? 1 : 0) << "the report is made before the exit arrives";
    }
    EXPECT_EQ(chunks, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(told_.load(), exit.reported ? 1 : 0);
    // A failure told once stays told: the next case starts clean.
    if (exit.reported) run_choose_keep();
  }
}

TEST_F(EarlyExitGuardTest, AReaderThatDropsTheStreamStillLetsAnEarlyFailureBeReported) {
  auto inner = std::make_shared<vz::testing::FakeTerminalSession>();
  auto receiver = guarded(inner);
  ASSERT_TRUE(receiver);
  // Closes the channel while `forward` has sent nothing yet, so the task has not noticed. The exit
  // is then the first event it receives: it reports, and only the send after that fails.
  receiver.reset();
  ASSERT_TRUE(block_on(runtime_.executor(), guard_->write(core::to_bytes("x"))).has_value());
  EXPECT_EQ(inner->writes(), (std::vector<std::string>{"x"})) << "input passes through";
  clock_->advance(1s);
  inner->finish({1, std::nullopt});
  // With the stream dropped there is no event to wait for, so the count is polled.
  EXPECT_TRUE(eventually([&] { return told_.load() == 1; }));
}

TEST_F(EarlyExitGuardTest, ASecondTakeOfTheOutputFailsAsTheInnerSessionDoes) {
  auto inner = std::make_shared<vz::testing::FakeTerminalSession>();
  // The receiver returned here is dropped at once, which does not give the output back: the second
  // take asks the same inner session and passes its error on.
  ASSERT_TRUE(guarded(inner));
  auto again = block_on(runtime_.executor(), guard_->take_output());
  EXPECT_FALSE(again.has_value());
}

// An empty `status` is a hand-back whose exit status is unknown; it is not used when `after` is
// empty.
struct HandbackCase {
  const char* name;
  std::optional<std::chrono::milliseconds> after;  // none: not handed back in the window
  std::optional<pty::TerminalExitStatus> status;
  bool reported;
};

TEST_F(EarlyExitGuardTest, TheHandBackWatchReportsAnUnknownOrFailedStatusWithinTheWindow) {
  const HandbackCase cases[] = {
      {"unknown status at 3 s", 3000ms, std::nullopt, true},
      {"code 2 at 3 s", 3000ms, pty::TerminalExitStatus{2, std::nullopt}, true},
      {"code 0 at 3 s", 3000ms, pty::TerminalExitStatus{0, std::nullopt}, false},
      {"not within 5 s", std::nullopt, std::nullopt, false},
  };
  for (const HandbackCase& handback : cases) {
    SCOPED_TRACE(handback.name);
    told_ = 0;
    auto watch = std::make_shared<core::Watch<std::optional<platform::HandbackReport>>>();
    const std::size_t waits = clock_->pending_waits();
    watch_early_handback(watch, sink_, context(), std::string(kConversation));
    // The added wait on the clock shows that `watch` has set its deadline. If the clock moved
    // earlier, the deadline would be counted from the later time, and a 5 s step would not reach
    // it.
    ASSERT_TRUE(eventually([&] { return clock_->pending_waits() > waits; }));
    if (handback.after) {
      clock_->advance(*handback.after);
      watch->set(platform::HandbackReport{handback.status});
    } else {
      clock_->advance(5s);
      // Once the count is back to its old value the deadline wait is gone, so the hand-back set
      // next arrives after the watch has given up.
      ASSERT_TRUE(eventually([&] { return clock_->pending_waits() == waits; })) << "the watch ended";
      watch->set(platform::HandbackReport{std::nullopt});
    }
    if (handback.reported) {
      EXPECT_TRUE(eventually([&] { return told_.load() == 1; }));
      run_choose_keep();
    } else {
      // Nothing signals that a report was not made, so a wrong one gets 50 ms of real time to show
      // itself.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(told_.load(), 0);
    }
  }
}

// The first watch starts with a report in place: the outer optional is filled while the exit
// status inside it is empty. No clock time passes, so 0 s with an unknown status is an early
// failure.
TEST_F(EarlyExitGuardTest, AHandBackAlreadyThereCountsAtOnceAndAMissingReceiverEndsTheWatch) {
  auto watch =
      std::make_shared<core::Watch<std::optional<platform::HandbackReport>>>(platform::HandbackReport{std::nullopt});
  watch_early_handback(watch, sink_, context(), std::string(kConversation));
  EXPECT_TRUE(eventually([&] { return told_.load() == 1; }));
  const std::size_t waits = clock_->pending_waits();
  watch_early_handback(nullptr, sink_, context(), std::string(kConversation));
  // A null receiver returns before any task is started, so no deadline wait is added.
  EXPECT_EQ(clock_->pending_waits(), waits);
}

}  // namespace
}  // namespace vz::terminals::early_exit_guard_test
