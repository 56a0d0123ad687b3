/*
 * Runs real /bin/sh agents in panes that a shell takes over when the agent exits, and reads the
 * result through the manager as a window would. The fixture wraps an agent session with its shell
 * launch and admits it under the agent's id; the tests then cover a normal hand-back, a shell that
 * cannot start and an agent ended through the manager.
 */
#include "terminals/manager/handback_shell.hpp"

#include <gtest/gtest.h>

#include "terminals/manager/terminal_manager_test_support.hpp"
#include "tests/support/platform_fakes.hpp"

namespace vz::terminals {
namespace {

using namespace testing;

class Handback : public ManagerFixture {
 protected:
  // An agent pane: `agent` under /bin/sh, handed back to `shell`, admitted.
  core::Uuid start_agent_pane(std::string agent, pty::TerminalLaunch shell,
                              std::shared_ptr<platform::TerminalBackend> shell_backend,
                              std::shared_ptr<TerminalHookTracking> hooks = nullptr) {
    // The agent's session exists before the wrapper, and its id is noted here because the pane
    // must keep it after the shell takes over.
    auto agent_session = spawn(pty::testing::shell_launch(std::move(agent)));
    const core::Uuid id = agent_session->id();
    auto terminal = run(start_handback_terminal(std::move(shell), agent_session, std::move(shell_backend),
                                                std::move(hooks), {runtime.executor(), clock}));
    EXPECT_TRUE(terminal.has_value());
    EXPECT_EQ((*terminal)->id(), id);
    EXPECT_FALSE((*terminal)->process_exited());
    auto admitted = run(
        manager.admit_spawned(std::shared_ptr<pty::TerminalSession>(std::move(*terminal)), launch_owner(), {80, 24}));
    EXPECT_TRUE(admitted.has_value());
    return id;
  }
};

TEST_F(Handback, AnAgentThatExitsLeavesItsPaneToAShellWithoutAGap) {
  auto hooks = std::make_shared<RecordingHooks>();
  const auto owner = launch_owner();
  // The agent exits with 3 and the shell with 5, so the final code tells whose exit was reported.
  // The shell's "read x" keeps it alive until the test writes a line.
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
  // The reset must lie between the two outputs, so that modes the agent left set do not reach the
  // shell's first text.
  EXPECT_LT(agent, reset);
  EXPECT_LT(reset, shell);
  EXPECT_EQ(hooks->calls(), (std::vector<std::string>{"interrupted", "forget"}));

  ASSERT_TRUE(run(manager.write(owner, id, core::to_bytes("z\r"))).has_value());
  Reading after = read_to_exit(owner, id);
  EXPECT_NE(after.text.find("shell:z"), std::string::npos);
  ASSERT_TRUE(after.exited);
  EXPECT_EQ(after.answers.back().status.code, 5);  // the shell's exit, never the agent's
  std::vector<OutputAnswer> answers = before.answers;
  answers.insert(answers.end(), after.answers.begin(), after.answers.end());
  // Joins the answers from before and after the write; each number must follow the last by one,
  // with no break where the shell took over.
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i].sequence, answers[i - 1].sequence + 1);
}

TEST_F(Handback, AShellThatCannotStartEndsThePaneWithCode126) {
  auto missing = pty::testing::shell_launch("true");
  // The agent itself ends with 0, so the 126 below can only come from the failed shell start.
  missing.executable = "/nonexistent/shell";
  const core::Uuid id = start_agent_pane("exit 0", missing, manager.native_backend());
  Reading reading = read_to_exit(launch_owner(), id);
  ASSERT_TRUE(reading.exited);
  EXPECT_EQ(reading.answers.back().status, (pty::TerminalExitStatus{126, std::nullopt}));
}

TEST_F(Handback, AnAgentEndedThroughTheManagerIsNotHandedBack) {
  auto shells = std::make_shared<vz::testing::FakeTerminalBackend>();
  auto hooks = std::make_shared<RecordingHooks>();
  const auto owner = launch_owner();
  const core::Uuid id = start_agent_pane("echo agent-up; read x", pty::testing::shell_launch("true"), shells, hooks);
  // Waits until the agent is up and blocked in "read x", so that it is terminate that ends it and
  // not an exit of its own.
  read_until(owner, id, "agent-up");
  ASSERT_EQ(run(manager.terminate(owner, id)), ManagerResult<bool>(true));
  // The fake backend records launches; an empty list shows that the shell was never asked for.
  EXPECT_TRUE(shells->launches().empty());
}

}  // namespace
}  // namespace vz::terminals
