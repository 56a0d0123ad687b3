// Starting installed agent programs in workspace panes: the arguments they
// get, the folder they start in, the hooks they are given, and the shell
// that takes the pane over when they exit. Real pseudo-terminals and
// scripts standing in for the agent programs.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include <future>

#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/manager/terminal_manager_test_support.hpp"
#include "tests/support/platform_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals::testing {
namespace {

// A hook tracking that prepares launches: fixed hook arguments that also
// try to choose the conversation.
class PreparingHooks final : public agents::TerminalHookTracking {
 public:
  // Returns a copy made under the lock, so a test can compare the list while later calls are still
  // being recorded.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  boost::asio::awaitable<std::expected<agents::AgentHookLaunch, core::PlatformError>> prepare_agent(
      agents::AgentHookRequest request) override {
    // The suffix records whether the request carried a relay port, which is how the tests tell a
    // start meant for the terminal host from one held by this process.
    record(std::string("prepare:") + std::string(domain::agent_engine_id(request.engine)) +
           (request.relay_port ? ":relay" : ":local"));
    co_return agents::AgentHookLaunch{.arguments = {"--settings", "hooks.json", "--continue"}, .secret = "s"};
  }
  boost::asio::awaitable<void> strip(core::Uuid) override { co_return record("strip"); }
  boost::asio::awaitable<void> forget(core::Uuid) override {
    // Recorded before the promise is fulfilled, so whoever waits on `forgotten()` finds this call
    // in the list. It must also stay above the lock below: `record` takes the same mutex, which is
    // not recursive.
    record("forget");
    std::lock_guard lock(mutex_);
    // A promise can be fulfilled only once and throws the second time, and a test may start
    // several panes that each end in `forget`.
    if (!forgotten_set_) {
      forgotten_set_ = true;
      forgotten_.set_value();
    }
    co_return;
  }
  // Becomes ready at the first `forget`.
  std::shared_future<void> forgotten() const { return forgotten_future_; }
  boost::asio::awaitable<void> interrupted(core::Uuid) override { co_return record("interrupted"); }
  // Leaves no trace in the list, so input events cannot disturb the tests that compare the whole
  // sequence of calls.
  boost::asio::awaitable<void> input_resolved(core::Uuid) override { co_return; }
  boost::asio::awaitable<std::optional<agents::HookSnapshot>> snapshot(core::Uuid) override { co_return std::nullopt; }
  boost::asio::awaitable<void> readopt(core::Uuid, core::Uuid, domain::AgentEngine, std::optional<agents::PaneAccount>,
                                       std::optional<std::filesystem::path>) override {
    co_return;
  }
  boost::asio::awaitable<void> handle_retained(core::Bytes, std::uint16_t) override { co_return; }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Mutable because the const `calls()` has to lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::promise<void> forgotten_;
  // Has to be declared after `forgotten_`, since members are initialised in declaration order.
  // `get_future` may be called only once per promise, so the shared future is kept here and copies
  // are handed out.
  std::shared_future<void> forgotten_future_ = forgotten_.get_future().share();
  bool forgotten_set_ = false;
};

// Prepares a workspace root, a folder outside it and the recording hooks. A test describes a pane
// with `slot`, points it at a script written by `agent`, and passes both through `run_pane`, which
// returns the text the pane printed and fills in what it was started with.
class AgentSlots : public ManagerFixture {
 protected:
  void SetUp() override {
    ::setenv("SHELL", "/bin/sh", 1);
    // Resolved, because the tests look for this path in the folder the script prints.
    root_ = std::filesystem::canonical(dir_.path()) / "project";
    std::filesystem::create_directories(root_ / "src");
    std::filesystem::create_directories(dir_.path() / "elsewhere");
    manager.set_hook_tracking(hooks_);
  }

  // A stand-in agent: prints its folder and arguments, then exits.
  std::filesystem::path agent(std::string name) {
    // The file name matters: a name ending in ".CMD" makes the launch treat the script as a batch
    // wrapper.
    const std::filesystem::path program = dir_.path() / "bin" / name;
    std::filesystem::create_directories(program.parent_path());
    // `printf` repeats its format for each argument, so each one gets its own bracketed line.
    // "agent-done" comes last and therefore marks that the folder and the arguments have been
    // printed.
    std::ofstream(program) << "#!/bin/sh\nprintf 'cwd=%s\\n' \"$(pwd)\"\nprintf 'arg=[%s]\\n' \"$@\"\n"
                              "echo agent-done\n";
    ::chmod(program.c_str(), 0755);
    return program;
  }

  // Describes a pane with a workspace and no resume decision; tests change single fields
  // afterwards. Each call makes a new session id, so two panes started in one test stay apart.
  AgentSlotLaunch slot(domain::AgentEngine engine, std::filesystem::path program) const {
    return AgentSlotLaunch{.root = root_,
                           .session_id = core::Uuid::v4(),
                           .workspace_id = id('1'),
                           .pane_id = id('2'),
                           .engine = engine,
                           .size = {80, 24},
                           .executable = std::move(program),
                           .shim = std::nullopt,
                           .search_path = std::string("/usr/bin:/bin"),
                           .decision = std::nullopt};
  }

  // Starts the slot, admits it and reads until its hand-back shell answers.
  std::string run_pane(const AgentSlotLaunch& launch, AgentSlotStart& started) {
    auto spawned = run(manager.spawn_agent_slot(launch));
    // An expectation followed by a plain return, because GoogleTest's fatal assertions can only be
    // used in functions that return void.
    EXPECT_TRUE(spawned.has_value());
    if (!spawned) return {};
    // What the pane was started with, for the checks; the program's life
    // stays with the terminal.
    started = AgentSlotStart{.session = spawned->session,
                             .persistent = spawned->persistent,
                             .restore = spawned->restore,
                             .handback = spawned->handback,
                             .arguments = spawned->arguments};
    // The same owner is used to admit, read and write, so that all of these calls address the same
    // pane.
    const domain::TerminalOwner owner = launch_owner(launch.engine);
    auto admitted = run(manager.admit(AdmitArguments{.session = spawned->session,
                                                     .session_id = launch.session_id,
                                                     .owner = owner,
                                                     .wsl_distribution = std::nullopt,
                                                     .startup_input = std::nullopt,
                                                     .replay = std::nullopt,
                                                     .size = {80, 24},
                                                     .persistent = spawned->persistent}));
    EXPECT_TRUE(admitted.has_value());
    std::string text = read_until(owner, launch.session_id, "agent-done").text;
    // The pane now belongs to a shell in the same folder. Keys typed before
    // that shell runs reach the agent's ended terminal, so type until the
    // shell answers.
    for (int attempt = 0; attempt < 10 && text.find("shell-42") == std::string::npos; ++attempt) {
      // The sum keeps the terminal's echo from passing as an answer: the typed text contains
      // "shell-$((20+22))", and "shell-42" appears only when a shell has evaluated it.
      EXPECT_TRUE(run(manager.write(owner, launch.session_id, core::to_bytes("echo shell-$((20+22))\r"))).has_value());
      text += read_until(owner, launch.session_id, "shell-42", 3).text;
    }
    EXPECT_NE(text.find("shell-42"), std::string::npos) << text;
    return text;
  }

  vz::testing::TempDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<PreparingHooks> hooks_ = std::make_shared<PreparingHooks>();
};

TEST_F(AgentSlots, AFreshClaudePaneGetsItsHooksAndIsHandedToAShell) {
  AgentSlotStart started;
  const std::string text = run_pane(slot(domain::AgentEngine::ClaudeCode, agent("claude")), started);
  EXPECT_FALSE(started.persistent) << "no terminal host here";
  EXPECT_FALSE(started.restore) << "a pane with no decision reports nothing";
  // The plan has no arguments of its own here, so nothing is stripped and the hooks' "--continue"
  // reaches the program.
  EXPECT_EQ(started.arguments, (std::vector<std::string>{"--settings", "hooks.json", "--continue"}))
      << "no continuity service: no conversation id is chosen";
  EXPECT_NE(text.find("cwd=" + root_.string()), std::string::npos) << text;
  // The pane's shell has already answered when `run_pane` returns, so the program has ended and
  // its hooks are retired: first the interruption is reported, then the tracking is dropped.
  EXPECT_EQ(hooks_->calls(), (std::vector<std::string>{"prepare:claude-code:local", "interrupted", "forget"}));
}

TEST_F(AgentSlots, AResumedPaneDropsTheHooksConversationChoice) {
  AgentSlotLaunch launch = slot(domain::AgentEngine::ClaudeCode, agent("claude"));
  // Filled in by hand, with arguments and conversation set together; a decision without the
  // conversation would start fresh.
  ResumeDecision decision;
  decision.args = {"--resume", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"};
  decision.conversation = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  decision.directory = root_ / "src";
  launch.decision = decision;
  AgentSlotStart started;
  const std::string text = run_pane(launch, started);
  // The hooks supply "--settings", "hooks.json", "--continue". The plan has arguments, so
  // "--continue" is removed before "--resume" and the id are appended.
  EXPECT_EQ(started.arguments,
            (std::vector<std::string>{"--settings", "hooks.json", "--resume", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}));
  EXPECT_EQ(started.restore, TerminalRestoreOutcome{TerminalRestoreOutcome::Kind::Resumed});
  EXPECT_NE(text.find("cwd=" + (root_ / "src").string()), std::string::npos) << text;
}

TEST_F(AgentSlots, AFolderOutsideTheRootStartsInTheRoot) {
  AgentSlotLaunch launch = slot(domain::AgentEngine::Codex, agent("codex"));
  ResumeDecision decision;
  decision.reason = FreshStartReason::BeforeFirstReply;
  // The folder exists, so only its place outside the root can make the launch reject it.
  decision.directory = std::filesystem::canonical(dir_.path()) / "elsewhere";
  launch.decision = decision;
  AgentSlotStart started;
  const std::string text = run_pane(launch, started);
  // The carriage return ends the match right after the root; without it, a start in a folder below
  // the root would match as well.
  EXPECT_NE(text.find("cwd=" + root_.string() + "\r"), std::string::npos) << text;
  EXPECT_EQ(started.restore,
            (TerminalRestoreOutcome{TerminalRestoreOutcome::Kind::StartedFresh, FreshStartReason::BeforeFirstReply}));
}

TEST_F(AgentSlots, GeminiGetsNoHooksAndABatchWrapperLosesThem) {
  AgentSlotStart started;
  run_pane(slot(domain::AgentEngine::Gemini, agent("gemini")), started);
  EXPECT_TRUE(started.arguments.empty());
  // The list keeps growing over both panes of this test, so its length now is the index of the
  // first call made for the second pane.
  const std::vector<std::string> gemini_calls = hooks_->calls();
  EXPECT_EQ(std::count(gemini_calls.begin(), gemini_calls.end(), "prepare:gemini:local"), 0) << "no hooks prepared";

  // The extension is compared without regard to case and as a whole, so ".CMD" counts and ".cmdx"
  // does not.
  EXPECT_TRUE(is_batch_wrapper("/x/claude.CMD"));
  EXPECT_TRUE(is_batch_wrapper("/x/claude.bat"));
  EXPECT_FALSE(is_batch_wrapper("/x/claude.cmdx"));
  run_pane(slot(domain::AgentEngine::ClaudeCode, agent("claude.CMD")), started);
  EXPECT_TRUE(started.arguments.empty()) << "the wrapper cannot pass hook arguments on";
  const std::vector<std::string> calls = hooks_->calls();
  // Stops the test before the two lookups below could read past the end of the list.
  ASSERT_GE(calls.size(), gemini_calls.size() + 2);
  // The hooks are prepared first and stripped once the program turns out to be a batch wrapper, so
  // both calls must appear, in this order.
  EXPECT_EQ(calls[gemini_calls.size()], "prepare:claude-code:local");
  EXPECT_EQ(calls[gemini_calls.size() + 1], "strip");
}

TEST_F(AgentSlots, AProgramThatCannotStartForgetsItsHooks) {
  const auto failed = run(manager.spawn_agent_slot(slot(domain::AgentEngine::Codex, dir_.path() / "missing")));
  EXPECT_FALSE(failed.has_value());
  // Hooks are prepared before the program is started, so a failed start has to drop them again.
  // Nothing ran, hence no "interrupted" in between.
  EXPECT_EQ(hooks_->calls(), (std::vector<std::string>{"prepare:codex:local", "forget"}));
}

// The same panes with a fake terminal host installed, so that a launch first tries to have the
// host hold the agent. Tests steer the fake through `spawn_failure` and `port`, and read back the
// requests it received.
class HostHeldAgentSlots : public AgentSlots {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived `SetUp`, so the base one, which creates the folders
    // and installs the hooks, has to be called here.
    AgentSlots::SetUp();
    manager.set_persistent_backend(host_);
  }
  std::shared_ptr<vz::testing::FakePersistentTerminalBackend> host_ =
      std::make_shared<vz::testing::FakePersistentTerminalBackend>();
};

TEST_F(HostHeldAgentSlots, TheHostHoldsTheAgentAndItsHandBackRetiresTheHooks) {
  const AgentSlotLaunch launch = slot(domain::AgentEngine::ClaudeCode, agent("claude"));
  auto started = run(manager.spawn_agent_slot(launch));
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->persistent);
  // The handback is passed to `retire_hooks_on_host_handback` later, so the test cannot go on
  // without it.
  ASSERT_TRUE(started->handback);
  const std::vector<pty::CreateArgs> requests = host_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].session_id, launch.session_id);
  // This is the secret that `PreparingHooks` returned, so the host receives what the hook
  // preparation produced.
  EXPECT_EQ(requests[0].hook_secret, std::optional<std::string>("s"));
  ASSERT_TRUE(requests[0].fallback.has_value()) << "a shell takes the pane over in the host";
  // The shell that follows the agent must open in the folder the agent had, here the root because
  // there is no decision.
  EXPECT_EQ(requests[0].fallback->working_directory, root_.string());
  EXPECT_EQ(parse_host_owner_tag(requests[0].owner_tag), (HostOwnerTag{launch_owner(), std::nullopt}));
  // Starting under the host must not retire anything: the agent is still running there, so only
  // the preparation is recorded.
  EXPECT_EQ(hooks_->calls(), (std::vector<std::string>{"prepare:claude-code:relay"}));

  auto admitted = run(manager.admit(AdmitArguments{.session = started->session,
                                                   .session_id = launch.session_id,
                                                   .owner = launch_owner(),
                                                   .wsl_distribution = std::nullopt,
                                                   .startup_input = std::nullopt,
                                                   .replay = std::nullopt,
                                                   .size = {80, 24},
                                                   .persistent = true}));
  ASSERT_TRUE(admitted.has_value());
  // Registered before the host hands the pane back, using the handback object from the start; the
  // hand-back on the next line then sets off the retirement.
  manager.retire_hooks_on_host_handback(launch.session_id, started->handback);
  host_->hand_back(launch.session_id, platform::HandbackReport{});
  // The retirement finishes asynchronously, so the test waits for it. The time limit turns a lost
  // hand-back into a failure instead of a hang.
  ASSERT_EQ(hooks_->forgotten().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(hooks_->calls(), (std::vector<std::string>{"prepare:claude-code:relay", "interrupted", "forget"}));
}

TEST_F(HostHeldAgentSlots, AnUnavailableHostLeavesTheAgentToThisProcess) {
  // `Unavailable` is the failure that lets the launch go on without the host; the test with
  // `InvalidRequest` below shows one that does not.
  host_->spawn_failure = core::PlatformError::Unavailable;
  AgentSlotStart started;
  const std::string text = run_pane(slot(domain::AgentEngine::Codex, agent("codex")), started);
  EXPECT_FALSE(started.persistent);
  EXPECT_NE(text.find("agent-done"), std::string::npos) << text;
  const std::vector<std::string> calls = hooks_->calls();
  ASSERT_GE(calls.size(), 3u);
  // The first preparation names the host's relay and is useless once the host refuses, so it is
  // forgotten and a local one is made. Only the first three calls are compared, because the
  // agent's exit adds more.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"prepare:codex:relay", "forget", "prepare:codex:local"}))
      << "the hooks are prepared again without the host's relay";
}

TEST_F(HostHeldAgentSlots, AHostWithoutAHookPortIsNotTried) {
  // Without a port there is nothing for the hooks to relay to, so the launch goes straight to a
  // local terminal.
  host_->port.reset();
  auto started = run(manager.spawn_agent_slot(slot(domain::AgentEngine::ClaudeCode, agent("claude"))));
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(started->persistent);
  // Checks that the host was never asked, which a local result alone would not prove, since a
  // refused request also ends in a local terminal.
  EXPECT_TRUE(host_->requests().empty());
  EXPECT_EQ(hooks_->calls(), (std::vector<std::string>{"prepare:claude-code:local"}));
  // The lambda is called on the spot, only to change one field of the usual launch before it is
  // passed on.
  auto failed = run(manager.spawn_agent_slot([&] {
    AgentSlotLaunch launch = slot(domain::AgentEngine::ClaudeCode, agent("claude"));
    launch.workspace_id = core::Uuid{};  // no workspace: never held by the host
    return launch;
  }()));
  EXPECT_TRUE(failed.has_value());
  EXPECT_TRUE(host_->requests().empty());
}

TEST_F(HostHeldAgentSlots, AnotherHostFailureEndsTheStart) {
  host_->spawn_failure = core::PlatformError::InvalidRequest;
  const auto failed = run(manager.spawn_agent_slot(slot(domain::AgentEngine::ClaudeCode, agent("claude"))));
  EXPECT_FALSE(failed.has_value());
  // No second preparation follows: this error is returned to the caller instead of being answered
  // with a local start, and the hooks made for the relay are dropped.
  EXPECT_EQ(hooks_->calls(), (std::vector<std::string>{"prepare:claude-code:relay", "forget"}));
}

}  // namespace
}  // namespace vz::terminals::testing
