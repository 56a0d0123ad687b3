/*
 * Runs agents as small shell scripts and checks what a pane shows, accepts and answers while it
 * passes from agent to shell. Most tests go through the manager by way of `start_agent_pane`; the
 * last one holds the hand-back terminal directly. The time between the agent's exit and the
 * shell's start is normally too short to hit, so `HeldRetirement` stops the hand-back before the
 * shell is asked for and `GatedShells` stops it inside the spawn. Each signals a future on arrival
 * and goes on when the test releases it.
 */
#include "terminals/manager/agents/handback_shell.hpp"

#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/core/async/watch.hpp"

#include "terminals/manager/terminal_manager_test_support.hpp"
#include "tests/support/platform_fakes.hpp"

namespace vz::terminals {
namespace {

using namespace testing;

// A hook tracking whose retirement of the agent waits until the test lets
// it go: the agent has exited, and the shell has not started yet.
class HeldRetirement final : public agents::TerminalHookTracking {
 public:
  // A promise gives out its future once, so call this once for each object.
  std::future<void> entered() { return entered_.get_future(); }
  void let_go() { released_.set(true); }

  boost::asio::awaitable<void> forget(core::Uuid) override { co_return; }
  boost::asio::awaitable<void> interrupted(core::Uuid) override {
    // Tells the test that the agent has exited. A promise can be set only once, so one object
    // serves one agent.
    entered_.set_value();
    // The flag is checked first, so a release that came before the agent's exit causes no wait.
    if (!released_.get()) co_await released_.changed(0);
  }
  boost::asio::awaitable<void> input_resolved(core::Uuid) override { co_return; }
  boost::asio::awaitable<std::optional<agents::HookSnapshot>> snapshot(core::Uuid) override { co_return std::nullopt; }
  boost::asio::awaitable<void> readopt(core::Uuid, core::Uuid, domain::AgentEngine, std::optional<agents::PaneAccount>,
                                       std::optional<std::filesystem::path>) override {
    co_return;
  }
  boost::asio::awaitable<void> handle_retained(core::Bytes, std::uint16_t) override { co_return; }

 private:
  std::promise<void> entered_;
  core::Watch<bool> released_{false};
};

// Starts shells through the real backend once the test opens the gate.
class GatedShells final : public platform::TerminalBackend {
 public:
  explicit GatedShells(std::shared_ptr<platform::TerminalBackend> backend) : backend_(std::move(backend)) {}

  std::future<void> asked() { return asked_.get_future(); }
  void open() { gate_.set(true); }

  boost::asio::awaitable<platform::SessionResult> spawn(pty::TerminalLaunch launch) override {
    // Signalled before the gate is looked at, so the test learns that a spawn is under way while
    // it is still held. Like the promise above, it allows one spawn per object.
    asked_.set_value();
    if (!gate_.get()) co_await gate_.changed(0);
    auto spawning = backend_->spawn(std::move(launch));
    co_return co_await std::move(spawning);
  }

 private:
  std::shared_ptr<platform::TerminalBackend> backend_;
  std::promise<void> asked_;
  core::Watch<bool> gate_{false};
};

class Handback : public ManagerFixture {
 protected:
  // An agent pane: `agent` under /bin/sh, handed back to `shell`, admitted.
  core::Uuid start_agent_pane(std::string agent, pty::TerminalLaunch shell,
                              std::shared_ptr<platform::TerminalBackend> shell_backend,
                              std::shared_ptr<agents::TerminalHookTracking> hooks = nullptr) {
    auto agent_session = spawn(pty::testing::shell_launch(std::move(agent)));
    const core::Uuid id = agent_session->id();
    auto terminal = run(start_handback_terminal(std::move(shell), agent_session, std::move(shell_backend),
                                                std::move(hooks), {runtime.executor(), clock}));
    EXPECT_TRUE(terminal.has_value());
    EXPECT_EQ((*terminal)->id(), id);
    // Holds even for an agent that exits at once, as in "exit 0": the terminal counts as running
    // while a shell is still to follow.
    EXPECT_FALSE((*terminal)->process_exited());
    auto admitted = run(
        manager.admit_spawned(std::shared_ptr<pty::TerminalSession>(std::move(*terminal)), launch_owner(), {80, 24}));
    EXPECT_TRUE(admitted.has_value());
    // The terminal keeps the agent's id, so this one id addresses the pane before and after the
    // hand-back.
    return id;
  }
};

TEST_F(Handback, AnAgentThatExitsLeavesItsPaneToAShellWithoutAGap) {
  auto hooks = std::make_shared<RecordingHooks>();
  const auto owner = launch_owner();
  // Agent and shell end with different codes, 3 and 5, so the final status shows whose exit the
  // pane reported.
  const core::Uuid id = start_agent_pane("printf agent-said; exit 3",
                                         pty::testing::shell_launch("echo shell-up; read x; echo \"shell:$x\"; exit 5"),
                                         manager.native_backend(), hooks);
  Reading before = read_until(owner, id, "shell-up");
  EXPECT_FALSE(before.exited);
  const std::size_t agent = before.text.find("agent-said");
  const std::size_t reset = before.text.find(pty::kHandbackResetSequence);
  const std::size_t shell = before.text.find("shell-up");
  ASSERT_NE(agent, std::string::npos);
  ASSERT_NE(reset, std::string::npos);
  EXPECT_LT(agent, reset);
  EXPECT_LT(reset, shell);
  EXPECT_EQ(hooks->calls(), (std::vector<std::string>{"interrupted", "forget"}));

  // The terminal turns the carriage return into a newline, which completes the shell's `read x`
  // with "z" and makes it print "shell:z".
  ASSERT_TRUE(run(manager.write(owner, id, core::to_bytes("z\r"))).has_value());
  Reading after = read_to_exit(owner, id);
  EXPECT_NE(after.text.find("shell:z"), std::string::npos);
  ASSERT_TRUE(after.exited);
  EXPECT_EQ(after.answers.back().status.code, 5);  // the shell's exit, never the agent's
  std::vector<OutputAnswer> answers = before.answers;
  answers.insert(answers.end(), after.answers.begin(), after.answers.end());
  // Joins the answers from both readings and checks that their numbers rise by exactly one, so the
  // hand-back neither skipped nor repeated an answer.
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i].sequence, answers[i - 1].sequence + 1);
}

TEST_F(Handback, ReadsSayOnceThePaneWasHandedBackAndHowTheAgentEnded) {
  const auto owner = launch_owner();
  const core::Uuid id = start_agent_pane("echo agent-up; read x; exit 3",
                                         pty::testing::shell_launch("echo shell-up; read x"), manager.native_backend());
  // The agent then blocks in `read x`, so the next reply is surely taken while it is alive and
  // must not mention a hand-back.
  read_until(owner, id, "agent-up");
  auto running = run(manager.read_reply(owner, id));
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->handed_back, std::nullopt);
  // Completes the agent's `read x`, after which it exits with 3, the code expected in the reply
  // below.
  ASSERT_TRUE(run(manager.write(owner, id, core::to_bytes("go\r"))).has_value());
  read_until(owner, id, "shell-up");
  auto reply = run(manager.read_reply(owner, id));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->handed_back, (pty::TerminalExitStatus{3, std::nullopt}));
  EXPECT_NE(core::write_json(to_json(*reply)).find(R"("handedBack":{"code":3,"signal":null})"), std::string::npos);
}

TEST_F(Handback, AShellThatCannotStartEndsThePaneWithCode126) {
  auto missing = pty::testing::shell_launch("true");
  missing.executable = "/nonexistent/shell";
  // The agent itself ends with 0, so the 126 read below cannot be its status.
  const core::Uuid id = start_agent_pane("exit 0", missing, manager.native_backend());
  Reading reading = read_to_exit(launch_owner(), id);
  ASSERT_TRUE(reading.exited);
  EXPECT_EQ(reading.answers.back().status, (pty::TerminalExitStatus{126, std::nullopt}));
}

TEST_F(Handback, AnAgentEndedThroughTheManagerIsNotHandedBack) {
  auto shells = std::make_shared<vz::testing::FakeTerminalBackend>();
  auto hooks = std::make_shared<RecordingHooks>();
  const auto owner = launch_owner();
  // The agent waits for input that never comes, so only the termination can end it. The fake
  // backend records launches, and an empty list shows that no shell was asked for.
  const core::Uuid id = start_agent_pane("echo agent-up; read x", pty::testing::shell_launch("true"), shells, hooks);
  read_until(owner, id, "agent-up");
  ASSERT_EQ(run(manager.terminate(owner, id)), ManagerResult<bool>(true));
  EXPECT_TRUE(shells->launches().empty());
}

TEST_F(Handback, InputThatReachesTheExitedAgentIsRefusedAndNeverRunByTheShell) {
  auto hooks = std::make_shared<HeldRetirement>();
  auto entered = hooks->entered();
  const auto owner = launch_owner();
  const core::Uuid id =
      start_agent_pane("exit 0", pty::testing::shell_launch("echo shell-up; read x; echo \"shell:$x\""),
                       manager.native_backend(), hooks);
  // Retirement has begun and is held, so from here until `let_go` the agent is gone and no shell
  // has been started.
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready) << "the agent exited";
  auto terminal = manager.admitted(id);
  ASSERT_NE(terminal, nullptr);
  // The agent is gone and the shell not there yet: the keys were typed for
  // the agent, so they are refused rather than answered as written.
  EXPECT_EQ(run(terminal->session->write(core::to_bytes("typed-in-gap\r"))),
            pty::PlatformResult(std::unexpected(core::PlatformError::Unavailable)));

  hooks->let_go();
  Reading shown = read_until(owner, id, "shell-up");
  ASSERT_NE(shown.text.find("shell-up"), std::string::npos) << shown.text;
  // The shell's single `read x` takes the first line it gets. Had the earlier keys been kept, x
  // would be "typed-in-gap" and "shell:after" would not appear.
  ASSERT_TRUE(run(manager.write(owner, id, core::to_bytes("after\r"))).has_value());
  Reading after = read_to_exit(owner, id);
  EXPECT_NE(after.text.find("shell:after"), std::string::npos) << after.text;
  EXPECT_EQ(after.text.find("typed-in-gap"), std::string::npos) << after.text;
}

TEST_F(Handback, AStopWhileTheShellStartsEndsTheTerminalWithCode126) {
  auto shells = std::make_shared<GatedShells>(manager.native_backend());
  auto asked = shells->asked();
  auto agent = spawn(pty::testing::shell_launch("exit 3"));
  // Built without the fixture's helper because the test needs the `HandbackTerminal` itself. With
  // null hooks the retirement returns at once and the hand-back goes on to the gated spawn. The 30
  // s sleep keeps a started shell from ending by itself during the test.
  auto made = run(start_handback_terminal(pty::testing::shell_launch("echo shell-up; sleep 30"), agent, shells, nullptr,
                                          {runtime.executor(), clock}));
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<pty::HandbackTerminal> terminal = std::move(*made);
  auto output = output_of(*terminal);
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready) << "the agent exited and the shell is starting";

  // The stop sets the stop flag and waits for the start, which the gate
  // holds; the gate opens on the stop's strand, so only once the stop waits.
  auto stop = [](std::shared_ptr<pty::HandbackTerminal> t,
                 std::shared_ptr<GatedShells> gate) -> boost::asio::awaitable<pty::PlatformResult> {
    // Named first: g++ 12 destroys the copies a lambda captures twice when
    // the lambda is written inside a co_await's full expression.
    auto opening = [gate] { gate->open(); };
    auto executor = co_await boost::asio::this_coro::executor;
    // Only queued here: the strand runs one handler at a time, so the gate opens after this
    // coroutine has suspended inside the stop.
    boost::asio::post(executor, std::move(opening));
    auto stopping = t->terminate_process_tree();
    co_return co_await std::move(stopping);
  };
  // Without the strand another worker thread could run the posted opening before the stop had
  // begun, and the shell might start normally.
  auto stopped = boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), stop(terminal, shells),
                                       boost::asio::use_future);
  pty::testing::Collected got;
  // The output is read while the stop is still running; its future is waited for only after the
  // stream has ended.
  ASSERT_TRUE(read_to_end(*output, got));
  EXPECT_EQ(got.exit, (pty::TerminalExitStatus{126, std::nullopt})) << "not an exit of unknown status";
  EXPECT_EQ(got.text.find("shell-up"), std::string::npos) << "the shell was ended, never shown";
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace vz::terminals
