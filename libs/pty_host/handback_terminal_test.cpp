/*
 * Exercises HandbackTerminal mostly with real shell processes in both roles, the agent and the
 * fallback. Most tests hand `wrap` an agent session and a launch, take the one output receiver
 * with `output_of`, and read it into a `Collected` whose text, items and exit are then checked.
 * Marker texts order the steps: a script that prints its marker and then blocks in `read line` is
 * still running when the marker arrives. ScriptedAgent replaces the real agent where it must
 * already be dead while its exit event is still unsent.
 */
#include "libs/pty_host/handback_terminal.hpp"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "libs/pty_host/pty_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::pty {
namespace {

using vz::testing::error_of;

using namespace std::chrono_literals;
using testing::Collected;
using testing::shell_launch;

// An agent session whose output and failures the test controls, for the
// races with the agent's exit that a real process cannot time.
class ScriptedAgent final : public TerminalSession {
 public:
  core::Uuid id() const override { return id_; }
  bool process_exited() const override { return exited.load(); }
  boost::asio::awaitable<std::expected<std::unique_ptr<TerminalOutputReceiver>, core::PlatformError>> take_output()
      override {
    // The move below empties the channel's receiver, so a second call is answered InvalidRequest.
    if (!channel.receiver) co_return std::unexpected(core::PlatformError::InvalidRequest);
    std::unique_ptr<TerminalOutputReceiver> receiver = std::move(channel.receiver);
    co_return receiver;
  }
  boost::asio::awaitable<PlatformResult> write(core::Bytes) override {
    if (exited) co_return std::unexpected(core::PlatformError::Unavailable);
    co_return PlatformResult{};
  }
  boost::asio::awaitable<PlatformResult> resize(std::uint16_t, std::uint16_t) override {
    // The wrapper must not pass this failure on: the race test expects its own resize to succeed
    // and the size to reach the shell.
    if (exited) co_return std::unexpected(core::PlatformError::OperationFailed);
    co_return PlatformResult{};
  }
  boost::asio::awaitable<PlatformResult> terminate_process_tree() override {
    ++terminations;
    co_return PlatformResult{};
  }

  // The flag goes up before the event is sent, so whoever receives Exited already finds writes
  // refused. Closing comes last, which makes the exit the channel's final item; it carries
  // sequence 0 because this agent sends no output before it.
  void exit_now(std::int32_t code) {
    exited = true;
    channel.sender.try_send({0, TerminalOutputEvent::Exited{{.code = code, .signal = std::nullopt}}});
    channel.sender.close();
  }

  OutputChannel channel = bounded_output_channel(8);
  // Atomic because the test sets it directly while the session's tasks may be reading it.
  std::atomic<bool> exited{false};
  std::atomic<int> terminations{0};

 private:
  core::Uuid id_ = core::Uuid::v4();
};

class Handback : public testing::SessionFixture {
 protected:
  std::unique_ptr<HandbackTerminal> wrap(std::shared_ptr<TerminalSession> agent, TerminalLaunch fallback) {
    // Captures the fixture, so the session must not outlive it; the tests keep the session in a
    // local of the test body, which is destroyed first.
    OnAgentExit on_exit = [this]() -> boost::asio::awaitable<void> {
      ++agent_exits_reported;
      co_return;
    };
    auto made = run(HandbackTerminal::create(std::move(agent), std::move(fallback), native, std::move(on_exit),
                                             HandbackContext{runtime.executor(), clock}));
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }

  std::shared_ptr<PtyBackend> native = std::make_shared<NativePtyBackend>(context);
  std::atomic<int> agent_exits_reported{0};
};

// Gives an empty string for an item that is not output, such as Exited, so such an item can never
// equal the reset sequence.
std::string text_of(const TerminalOutputEvent& item) {
  const auto* output = std::get_if<TerminalOutputEvent::Output>(&item.payload);
  return output != nullptr ? std::string(output->bytes.begin(), output->bytes.end()) : std::string();
}

TEST_F(Handback, AgentExitHandsTheTerminalToTheShell) {
  auto agent = start(shell_launch("echo agent-out; exit 0"));
  // Read before the agent is moved into the wrapper, which has to report the same id.
  const auto agent_id = agent->id();
  auto session = wrap(std::move(agent), shell_launch("echo shell-out; read line; echo \"got=$line\"; exit 4"));
  auto handed_back = session->handed_back_flag();
  auto agent_exit = session->agent_exit_record();
  EXPECT_EQ(session->id(), agent_id);
  auto output = output_of(*session);

  Collected got;
  // Once this text arrives the switch is complete and the shell is blocked in `read line`, so the
  // refusal of start-up input below cannot come from the shell having exited.
  ASSERT_TRUE(read_until(*output, got, "shell-out"));
  EXPECT_TRUE(handed_back->load());
  EXPECT_EQ(agent_exit->get(), (TerminalExitStatus{.code = 0, .signal = std::nullopt}));
  EXPECT_EQ(run(session->write_startup(core::to_bytes("x"))), std::unexpected(core::PlatformError::Unavailable));
  ASSERT_TRUE(run(session->write(core::to_bytes("hello\n"))));
  ASSERT_TRUE(read_to_end(*output, got));

  // Agent output, then the reset sequence as one item, then the shell.
  const auto reset = std::find_if(got.items.begin(), got.items.end(),
                                  [](const auto& item) { return text_of(item) == kHandbackResetSequence; });
  ASSERT_NE(reset, got.items.end());
  // 8 + 8 + 6 + 4 + 2 bytes: two mode resets, the cursor, the attributes and the line break.
  EXPECT_EQ(kHandbackResetSequence.size(), 28u);
  // A missing text also fails here or in the next check: `find` then gives npos, the largest
  // value, which is less than nothing.
  EXPECT_LT(got.text.find("agent-out"), got.text.find(kHandbackResetSequence));
  EXPECT_LT(got.text.find(kHandbackResetSequence), got.text.find("shell-out"));
  // The terminal may echo the typed "hello" by itself; the "got=" prefix proves that the shell
  // read the line.
  EXPECT_NE(got.text.find("got=hello"), std::string::npos);

  // Only the shell's exit, numbered on from the items before it.
  EXPECT_EQ(got.exit, (TerminalExitStatus{.code = 4, .signal = std::nullopt}));
  EXPECT_EQ(
      std::count_if(got.items.begin(), got.items.end(),
                    [](const auto& item) { return std::holds_alternative<TerminalOutputEvent::Exited>(item.payload); }),
      1);
  // Agent output, the inserted reset item and shell output share one count from 0, so a gap or a
  // restart at the switch fails here.
  for (std::size_t i = 0; i < got.items.size(); ++i) EXPECT_EQ(got.items[i].sequence, i);
  EXPECT_EQ(agent_exits_reported.load(), 1);
  // HandbackTerminal does not override `process_exited`, so this is the base class's answer:
  // false, although both processes have ended.
  EXPECT_FALSE(session->process_exited());
  EXPECT_EQ(run(session->write(core::to_bytes("late"))), std::unexpected(core::PlatformError::Unavailable));
}

TEST_F(Handback, ShellThatCannotStartEndsWithCode126) {
  vz::testing::TempDir dir;
  auto fallback = shell_launch("exit 0");
  // A path inside a fresh temporary folder, so the launch has nothing to execute.
  fallback.executable = (dir / "no-such-shell").string();
  auto session = wrap(start(shell_launch("echo agent-out; exit 0")), fallback);
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_to_end(*output, got));

  EXPECT_EQ(got.exit, (TerminalExitStatus{.code = 126, .signal = std::nullopt}));
  EXPECT_EQ(got.text.find(kHandbackResetSequence), std::string::npos);
  // The flag and the exit record describe a completed switch: without a shell both stay unset,
  // even though the agent did exit with 0.
  EXPECT_FALSE(session->handed_back_flag()->load());
  EXPECT_EQ(session->agent_exit_record()->get(), std::nullopt);
}

TEST_F(Handback, ShellStartsWithTheLatestSize) {
  auto session = wrap(start(shell_launch("echo agent-ready; read line")), shell_launch("stty size"));
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_until(*output, got, "agent-ready"));
  ASSERT_TRUE(run(session->resize(100, 40)));
  // Ends the agent's `read line`, so the hand-back starts only after the resize has been answered.
  ASSERT_TRUE(run(session->write(core::to_bytes("\n"))));
  ASSERT_TRUE(read_to_end(*output, got));
  // `resize` takes columns first, while `stty size` prints rows first: (100, 40) reads "40 100".
  EXPECT_NE(got.text.find("40 100"), std::string::npos) << got.text;
}

TEST_F(Handback, TerminateWhileTheAgentRunsStartsNoShell) {
  vz::testing::TempDir dir;
  const auto marker = dir / "shell-started";
  auto session = wrap(start(shell_launch("echo agent-ready; read line")), shell_launch("touch " + marker.string()));
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_until(*output, got, "agent-ready"));

  EXPECT_TRUE(run(session->terminate_process_tree()));
  EXPECT_EQ(run(session->write(core::to_bytes("x"))), std::unexpected(core::PlatformError::Unavailable));
  // Unlike a resize that races the agent's exit, one after termination is refused, as no shell
  // will follow to use the size.
  EXPECT_EQ(run(session->resize(90, 30)), std::unexpected(core::PlatformError::Unavailable));
  // The channel ends, with or without the agent's exit.
  ASSERT_TRUE(read_to_end(*output, got));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(session->handed_back_flag()->load());
}

TEST_F(Handback, DroppingTheSessionEndsTheAgent) {
  auto session = wrap(start(shell_launch("echo \"pid=$$\"; read line")), shell_launch("exit 0"));
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_until(*output, got, "pid="));
  const int pid = std::atoi(got.text.c_str() + got.text.find("pid=") + 4);
  ASSERT_TRUE(testing::process_alive(pid));
  session.reset();
  // The receiver is still held here, so dropping the session alone must end the agent. Polled
  // because the destructor only cancels the watcher, and the agent goes when the state is
  // released.
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(pid); }, 2000ms));
}

TEST_F(Handback, OutputIsHandedOutOnce) {
  auto session = wrap(start(shell_launch("read line")), shell_launch("exit 0"));
  // The receiver is discarded at once, yet the next call is still refused: taking it counts, not
  // holding it.
  ASSERT_TRUE(run(session->take_output()).has_value());
  EXPECT_EQ(error_of(run(session->take_output())), core::PlatformError::InvalidRequest);
}

TEST_F(Handback, AgentWhoseOutputIsTakenIsTerminated) {
  auto agent = start(shell_launch("read line"));
  ASSERT_TRUE(run(agent->take_output()).has_value());
  // Passes a copy of the pointer so that the agent can still be examined after the failure.
  auto made = run(HandbackTerminal::create(agent, shell_launch("exit 0"), native, nullptr,
                                           HandbackContext{runtime.executor(), clock}));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), core::PlatformError::InvalidRequest);
  // Checked without polling: the agent must have ended by the time `create` answers.
  EXPECT_TRUE(agent->process_exited());
}

TEST_F(Handback, InputRacingTheAgentExitIsRefusedAndItsSizeKeptForTheShell) {
  auto agent = std::make_shared<ScriptedAgent>();
  auto* scripted = agent.get();
  auto session = wrap(agent, shell_launch("stty size"));
  auto output = output_of(*session);

  // The agent is gone but its exit has not reached the watcher yet.
  scripted->exited = true;
  // Typed for the agent: the shell must not run it, and the window must not
  // be told it was written.
  EXPECT_EQ(run(session->write(core::to_bytes("typed"))), std::unexpected(core::PlatformError::Unavailable));
  EXPECT_TRUE(run(session->resize(120, 50)));
  EXPECT_EQ(run(session->write_startup(core::to_bytes("x"))), std::unexpected(core::PlatformError::Unavailable));

  // Only now does the watcher get the exit event it waits for, and the shell starts with the 120
  // by 50 size stored above.
  scripted->exit_now(0);
  Collected got;
  ASSERT_TRUE(read_to_end(*output, got));
  EXPECT_NE(got.text.find("50 120"), std::string::npos) << got.text;
  EXPECT_EQ(session->agent_exit_record()->get()->code, 0);
}

}  // namespace
}  // namespace vz::pty
