// The manager's paths through the terminal host: host-held shells and their
// fallback, the owner-tag check of a reattach, the size nudge, unreachable
// notes, cold replay and the recovery of a failed create. The host here is
// the in-memory one of the platform fakes; the real daemon's tests drive the
// same paths through its client.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/core/async/runtime.hpp"
#include "libs/core/log.hpp"
#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/manager/host_spawn.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/manager/terminal_manager_test_support.hpp"
#include "tests/support/platform_fakes.hpp"

namespace vz::terminals {
namespace {

using namespace testing;
using vz::testing::FakePersistentTerminalBackend;

class HostPaths : public ManagerFixture {
 protected:
  std::shared_ptr<FakePersistentTerminalBackend> host = std::make_shared<FakePersistentTerminalBackend>();

  HostPaths() { manager.set_persistent_backend(host); }

  // A session the host holds (as after a restart of this program), created
  // under `tag` with the given size.
  core::Uuid hold(std::string tag, std::uint16_t columns = 120, std::uint16_t rows = 40) {
    const core::Uuid session = core::Uuid::v4();
    auto launch = pty::testing::shell_launch("true");
    launch.columns = columns;
    launch.rows = rows;
    auto created = run(host->spawn_with_fallback(pty::CreateArgs{
        .session_id = session, .owner_tag = std::move(tag), .launch = launch, .fallback = {}, .hook_secret = {}}));
    EXPECT_TRUE(created.has_value());
    return session;
  }
};

TEST_F(HostPaths, AWorkspaceShellIsHeldByTheHostUnderItsOwnerTag) {
  const auto owner = workspace_owner();
  const core::Uuid session = core::Uuid::v4();
  auto spawned = run(manager.spawn_shell(pty::testing::shell_launch("true"), owner, session));
  ASSERT_TRUE(spawned.has_value());
  EXPECT_TRUE(spawned->persistent);
  EXPECT_EQ(spawned->session->id(), session);
  const std::vector<pty::CreateArgs> requests = host->requests();
  ASSERT_EQ(requests.size(), 1u);
  const pty::CreateArgs& request = requests[0];
  EXPECT_EQ(parse_host_owner_tag(request.owner_tag), (HostOwnerTag{owner, std::nullopt})) << request.owner_tag;
  EXPECT_FALSE(request.fallback.has_value());
  // The launch went with the terminal background hint.
  EXPECT_EQ(request.launch.environment.back(), (pty::EnvironmentEntry{"COLORFGBG", "15;0"}));
}

TEST_F(HostPaths, AShellFallsBackToThisProcessOnlyWhenTheHostIsUnavailable) {
  struct Case {
    domain::TerminalOwner owner;
    std::optional<core::PlatformError> host_failure;
    std::optional<core::PlatformError> expected_error;
    bool host_asked;
  };
  const std::vector<Case> cases = {
      {workspace_owner(), core::PlatformError::Unavailable, std::nullopt, true},
      {launch_owner(), core::PlatformError::OperationFailed, core::PlatformError::OperationFailed, true},
      {{domain::TerminalOwner::Agent{id('3'), id('4')}}, std::nullopt, std::nullopt, false},
      {{domain::TerminalOwner::AgentInstall{id('5'), domain::AgentEngine::Codex}}, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    host = std::make_shared<FakePersistentTerminalBackend>();
    host->spawn_failure = c.host_failure;
    manager.set_persistent_backend(host);
    auto spawned = run(manager.spawn_shell(pty::testing::shell_launch("true"), c.owner, core::Uuid::v4()));
    EXPECT_EQ(host->requests().size(), c.host_asked ? 1u : 0u);
    if (c.expected_error) {
      EXPECT_EQ(error_of(spawned), *c.expected_error);
      continue;
    }
    ASSERT_TRUE(spawned.has_value());
    EXPECT_FALSE(spawned->persistent);
    EXPECT_NE(std::dynamic_pointer_cast<pty::PosixTerminalSession>(spawned->session), nullptr);
  }
}

TEST_F(HostPaths, AReattachJoinsOnlyTheSamePane) {
  const auto owner = launch_owner();
  struct Case {
    std::string name;
    std::string tag;
    bool joined;
  };
  const std::vector<Case> cases = {
      {"same pane", *host_owner_tag(owner, std::nullopt), true},
      {"another account", *host_owner_tag(owner, id('9')), true},
      {"another engine", *host_owner_tag(launch_owner(domain::AgentEngine::Codex), std::nullopt), false},
      {"foreign version", R"({"version":2,"owner":)" + core::write_json(domain::to_json(owner)) + "}", false},
      {"not a tag", "pane:1", false},
  };
  for (const Case& c : cases) {
    const core::Uuid session = hold(c.tag);
    host->set_screen(session, core::to_bytes("screen"));
    auto outcome = run(manager.reattach_persistent(session, std::nullopt, owner, std::nullopt));
    if (!c.joined) {
      EXPECT_EQ(error_of(outcome), core::PlatformError::InvalidRequest) << c.name;
      EXPECT_EQ(host->released().back(), session) << c.name;
      EXPECT_EQ(manager.admitted(session), nullptr) << c.name;
      continue;
    }
    ASSERT_TRUE(outcome.has_value() && outcome->has_value()) << c.name;
    EXPECT_EQ(core::write_json(to_json(**outcome)),
              R"({"sessionId":")" + session.to_string() +
                  R"(","attachedToExisting":true,"host":{"backend":"posix","buildNumber":null},)"
                  R"("restore":{"kind":"reattached"}})")
        << c.name;
    auto terminal = manager.admitted(session);
    ASSERT_NE(terminal, nullptr);
    EXPECT_TRUE(terminal->persistent);
    // The saved screen comes first, as replay.
    auto reply = run(manager.read_reply(owner, session));
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->answer.replay);
    EXPECT_EQ(core::to_string(reply->answer.bytes), "screen");
  }
}

TEST_F(HostPaths, AReattachedAgentPaneHasItsHooksBackUntilTheHostHandsItToTheShell) {
  auto hooks = std::make_shared<RecordingHooks>();
  manager.set_hook_tracking(hooks);
  const auto pane = launch_owner(domain::AgentEngine::Codex);
  const core::Uuid session = hold(*host_owner_tag(pane, std::nullopt));
  for (const char* call : {"first", "second", "third"}) {
    host->retain_hook(
        session,
        pty::RetainedHook{.kind = pty::RetainedHookKind::Stop, .received_at_ms = 1, .raw = core::to_bytes(call)});
  }
  auto outcome = run(manager.reattach_persistent(session, std::filesystem::path("/work"), pane, std::nullopt));
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
  EXPECT_EQ(hooks->calls(),
            (std::vector<std::string>{"readopt", "retained:first", "retained:second", "retained:third"}))
      << "registered again, then the kept calls in the order the host kept them";

  host->hand_back(session, platform::HandbackReport{pty::TerminalExitStatus{.code = 0, .signal = std::nullopt}});
  ASSERT_TRUE(pty::testing::eventually([&] { return hooks->calls().size() == 6; }));
  EXPECT_EQ(hooks->calls(), (std::vector<std::string>{"readopt", "retained:first", "retained:second", "retained:third",
                                                      "interrupted", "forget"}));

  // A plain workspace shell has no agent hooks to give back.
  const core::Uuid shell = hold(*host_owner_tag(workspace_owner(), std::nullopt));
  ASSERT_TRUE(run(manager.reattach_persistent(shell, std::nullopt, workspace_owner(), std::nullopt)).has_value());
  EXPECT_EQ(hooks->calls().size(), 6u);
}

TEST_F(HostPaths, APassReadoptsOnlyLiveUnjoinedClaudeAndCodexPanesOnce) {
  auto hooks = std::make_shared<RecordingHooks>();
  manager.set_hook_tracking(hooks);
  const domain::TerminalOwner codex = launch_owner(domain::AgentEngine::Codex);
  const domain::TerminalOwner claude{
      domain::TerminalOwner::WorkspaceLaunch{id('1'), id('6'), domain::AgentEngine::ClaudeCode}};
  const domain::TerminalOwner joined_pane{
      domain::TerminalOwner::WorkspaceLaunch{id('1'), id('7'), domain::AgentEngine::Codex}};
  const core::Uuid readopted_codex = hold(*host_owner_tag(codex, std::nullopt));
  const core::Uuid readopted_claude = hold(*host_owner_tag(claude, id('9')));
  const core::Uuid gemini = hold(*host_owner_tag(launch_owner(domain::AgentEngine::Gemini), std::nullopt));
  const core::Uuid standing = hold(*host_owner_tag({domain::TerminalOwner::Agent{id('3'), id('4')}}, std::nullopt));
  const core::Uuid shell = hold(*host_owner_tag(workspace_owner(), std::nullopt));
  const core::Uuid foreign = hold("pane:1");
  const core::Uuid handed_back = hold(*host_owner_tag(codex, std::nullopt));
  host->hand_back(handed_back, platform::HandbackReport{});
  // A pane that joined its session already has its hooks from the join.
  const core::Uuid joined = hold(*host_owner_tag(joined_pane, std::nullopt));
  ASSERT_TRUE(run(manager.reattach_persistent(joined, std::nullopt, joined_pane, std::nullopt)).has_value());
  ASSERT_EQ(hooks->calls(), std::vector<std::string>{"readopt"});

  struct SinkReset {
    ~SinkReset() { core::set_log_sink({}); }
  } sink_reset;
  auto lines = std::make_shared<std::vector<std::string>>();
  auto lines_mutex = std::make_shared<std::mutex>();
  core::set_log_sink([lines, lines_mutex](std::string_view line) {
    std::lock_guard lock(*lines_mutex);
    if (line.find("terminal_host.sessions_readopted") != std::string_view::npos) lines->emplace_back(line);
  });
  const auto readopted_lines = [&] {
    std::lock_guard lock(*lines_mutex);
    return *lines;
  };
  EXPECT_EQ(run(manager.readopt_live_host_sessions()), 2u);
  ASSERT_EQ(readopted_lines().size(), 1u);
  EXPECT_NE(readopted_lines()[0].find("readopted=2"), std::string::npos) << readopted_lines()[0];
  EXPECT_EQ(hooks->calls(), (std::vector<std::string>{"readopt", "readopt", "readopt"}));
  for (const core::Uuid session : {readopted_codex, readopted_claude, joined}) {
    EXPECT_TRUE(hooks->is_registered(session));
  }
  for (const core::Uuid session : {gemini, standing, shell, foreign, handed_back}) {
    EXPECT_FALSE(hooks->is_registered(session));
  }
  // A second pass (a reconnection) finds them registered, and says nothing.
  EXPECT_EQ(run(manager.readopt_live_host_sessions()), 0u);
  EXPECT_EQ(hooks->calls().size(), 3u);
  EXPECT_EQ(readopted_lines().size(), 1u);
  // Nothing is re-adopted while the program quits.
  hold(*host_owner_tag(codex, std::nullopt));
  manager.mark_quitting();
  EXPECT_EQ(run(manager.readopt_live_host_sessions()), 0u);
}

TEST_F(HostPaths, APassWithoutHookTrackingOrHostDoesNothing) {
  hold(*host_owner_tag(launch_owner(domain::AgentEngine::Codex), std::nullopt));
  EXPECT_EQ(run(manager.readopt_live_host_sessions()), 0u) << "no hook tracking";
  auto hooks = std::make_shared<RecordingHooks>();
  manager.set_hook_tracking(hooks);
  manager.set_persistent_backend(nullptr);
  EXPECT_EQ(run(manager.readopt_live_host_sessions()), 0u) << "no host";
  EXPECT_TRUE(hooks->calls().empty());
}

TEST_F(HostPaths, EveryHostConnectionRunsAPass) {
  auto hooks = std::make_shared<RecordingHooks>();
  manager.set_hook_tracking(hooks);
  const domain::TerminalOwner codex = launch_owner(domain::AgentEngine::Codex);
  const core::Uuid first = hold(*host_owner_tag(codex, std::nullopt));
  host->connect(1);
  core::TaskHandle task =
      core::spawn(runtime.executor(), TerminalManager::readopt_host_sessions_on_connect(manager, host->connections()),
                  {.name = "readoption", .on_failure = {}});
  // Already connected at its start: a pass at once.
  ASSERT_TRUE(pty::testing::eventually([&] { return hooks->is_registered(first); }));
  host->disconnect();
  const core::Uuid second = hold(*host_owner_tag(codex, std::nullopt));
  host->connect(2);
  ASSERT_TRUE(pty::testing::eventually([&] { return hooks->is_registered(second); }));
  EXPECT_EQ(hooks->calls(), (std::vector<std::string>{"readopt", "readopt"})) << "each session once";
  task.cancel();
}

TEST_F(HostPaths, OnlyWorkspaceOwnersReattachAndNeverWhileQuitting) {
  const core::Uuid session = hold("pane:1");
  for (const domain::TerminalOwner& owner :
       {domain::TerminalOwner{domain::TerminalOwner::Agent{id('3'), id('4')}},
        domain::TerminalOwner{domain::TerminalOwner::AgentInstall{id('5'), domain::AgentEngine::Codex}}}) {
    EXPECT_EQ(run(manager.reattach_persistent(session, std::nullopt, owner, std::nullopt)), JoinOutcome());
  }
  host->attach_failure = core::PlatformError::OperationFailed;  // the host would fail if asked
  manager.mark_quitting();
  EXPECT_EQ(run(manager.reattach_persistent(session, std::nullopt, workspace_owner(), std::nullopt)), JoinOutcome());
  EXPECT_FALSE(manager.take_host_unreachable(session));
}

// The window may ask for its first terminal before start-up has decided on
// the terminal host: the start waits for the decision rather than starting
// a shell of its own under a kept terminal's id, but not for ever.
TEST_F(HostPaths, AStartWaitsForStartUpToDecideOnTheHost) {
  struct Case {
    std::string name;
    bool decided;
  };
  const std::vector<Case> cases = {{"start-up opens the host path", true}, {"start-up never decides", false}};
  for (const Case& c : cases) {
    core::ManualClock manual;
    TerminalManager starting = TerminalManager::native(runtime.executor(), manual, runtime.blocking(),
                                                       std::make_shared<pty::NativePtyBackend>(context));
    starting.defer_host_path();
    const auto owner = workspace_owner();
    const core::Uuid session = hold(*host_owner_tag(owner, std::nullopt));
    auto joining = boost::asio::co_spawn(runtime.executor(),
                                         starting.reattach_persistent(session, std::nullopt, owner, std::nullopt),
                                         boost::asio::use_future);
    ASSERT_TRUE(pty::testing::eventually([&] { return manual.pending_waits() == 1; })) << c.name;
    if (c.decided) {
      starting.set_persistent_backend(host);
      starting.settle_host_path();
    } else {
      manual.advance(TerminalManagerLimits{}.host_path_wait);
    }
    JoinOutcome outcome = joining.get();
    ASSERT_TRUE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome->has_value(), c.decided) << c.name;
    EXPECT_EQ(starting.admitted(session) != nullptr, c.decided) << c.name;
  }
}

TEST_F(HostPaths, AReattachAtTheHostsOwnSizeNudgesTheProgramToRedraw) {
  const auto owner = launch_owner();
  struct Case {
    TerminalSize requested;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes;
  };
  const std::vector<Case> cases = {
      {{120, 40}, {{120, 39}, {120, 40}}},
      {{100, 30}, {{100, 30}}},
  };
  for (const Case& c : cases) {
    const core::Uuid session = hold(*host_owner_tag(owner, std::nullopt), 120, 40);
    auto outcome = run(manager.reattach_persistent(session, std::nullopt, owner, c.requested));
    ASSERT_TRUE(outcome.has_value() && outcome->has_value());
    EXPECT_EQ(host->session(session)->resizes(), c.resizes);
    EXPECT_EQ(manager.admitted(session)->size(), c.requested);
  }
  // One row: a single resize even at the host's size.
  const core::Uuid small = hold(*host_owner_tag(owner, std::nullopt), 120, 1);
  ASSERT_TRUE(run(manager.reattach_persistent(small, std::nullopt, owner, TerminalSize{120, 1})).has_value());
  EXPECT_EQ(host->session(small)->resizes(), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{120, 1}}));
}

TEST_F(HostPaths, AnUnreachableHostLeavesOneNoteThatTheNextReplyTakes) {
  const auto owner = workspace_owner();
  const core::Uuid session = core::Uuid::v4();
  host->attach_failure = core::PlatformError::OperationFailed;
  EXPECT_EQ(error_of(run(manager.attach_only(session, owner))), core::PlatformError::Unavailable);
  EXPECT_TRUE(manager.take_host_unreachable(session));
  EXPECT_FALSE(manager.take_host_unreachable(session));
  host->attach_failure = core::PlatformError::InvalidRequest;
  EXPECT_EQ(error_of(run(manager.attach_only(session, owner))), core::PlatformError::InvalidRequest);
  EXPECT_FALSE(manager.take_host_unreachable(session));
  host->attach_failure.reset();
  EXPECT_EQ(run(manager.attach_only(session, owner)), JoinOutcome());
}

TEST_F(HostPaths, TheNotesHoldAtMost256Sessions) {
  std::vector<core::Uuid> sessions;
  for (int i = 0; i < 257; ++i) sessions.push_back(core::Uuid::v4());
  for (const core::Uuid& session : sessions) manager.note_host_unreachable(session);
  EXPECT_TRUE(manager.take_host_unreachable(sessions.back()));
  EXPECT_FALSE(manager.take_host_unreachable(sessions.front()));
  EXPECT_FALSE(manager.take_host_unreachable(sessions[255]));
}

TEST_F(HostPaths, AnAdmittedTerminalIsObservedAgainWithItsOutputReplayed) {
  const auto owner = workspace_owner();
  const core::Uuid session = start(owner, "echo seen-before; read x");
  ASSERT_NE(read_until(owner, session, "seen-before").text.find("seen-before"), std::string::npos);
  auto joined = run(manager.attach_only(session, owner));
  ASSERT_TRUE(joined.has_value() && joined->has_value());
  EXPECT_TRUE((*joined)->attached_to_existing);
  EXPECT_FALSE((*joined)->restore.has_value());
  auto reply = run(manager.read_reply(owner, session));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->answer.replay);
  EXPECT_NE(core::to_string(reply->answer.bytes).find("seen-before"), std::string::npos);
  // Another owner is refused and learns nothing.
  EXPECT_EQ(error_of(run(manager.attach_only(session, workspace_owner('2')))), core::PlatformError::InvalidRequest);
}

// The output a view was sent was written for the sizes of its day; a view
// that joins again is drawn the host's screen as it is now, after the resize
// to its own size, and the output ring is not replayed under it. The screen
// is an answer of its own, given as replay (the view paints it before it
// fits itself to its pane), and the read that the view before it left
// waiting is answered first and takes nothing.
TEST_F(HostPaths, AViewJoiningATerminalWhoseHostKeepsItsScreenIsDrawnThatScreen) {
  const auto owner = launch_owner();
  const core::Uuid session = hold(*host_owner_tag(owner, std::nullopt), 80, 24);
  ASSERT_TRUE(run(manager.reattach_persistent(session, std::nullopt, owner, std::nullopt)).has_value());
  auto fake = host->session(session);
  fake->push_output("written at 80 columns");
  ASSERT_NE(read_until(owner, session, "80 columns").text.find("80 columns"), std::string::npos);

  fake->keep_screen("the screen at 60 columns");
  auto terminal = manager.admitted(session);
  auto left_waiting =
      boost::asio::co_spawn(runtime.executor(), manager.read_reply(owner, session), boost::asio::use_future);
  // Until the read waits, holding the output.
  const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (auto free = terminal->output_mutex.try_lock()) {
    free->release();
    ASSERT_LT(std::chrono::steady_clock::now(), given_up) << "the read never waited";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(run(manager.attach_existing(owner, terminal, session, {60, 24})).has_value());
  auto stale = left_waiting.get();
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->answer.kind, OutputAnswer::Kind::Idle);
  EXPECT_EQ(fake->resizes().back(), (std::pair<std::uint16_t, std::uint16_t>{60, 24}));
  EXPECT_FALSE(terminal->replay_pending.load());
  fake->push_output("typed after");
  auto screen = run(manager.read_reply(owner, session));
  ASSERT_TRUE(screen.has_value());
  EXPECT_TRUE(screen->answer.replay);
  EXPECT_EQ(core::to_string(screen->answer.bytes), "the screen at 60 columns");
  auto after = run(manager.read_reply(owner, session));
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->answer.replay);
  EXPECT_EQ(core::to_string(after->answer.bytes), "typed after");
  EXPECT_EQ(after->answer.sequence, screen->answer.sequence + 1);
}

TEST_F(HostPaths, AttachingAnotherViewResizesOnlyWhenTheSizeDiffers) {
  const auto owner = launch_owner();
  const core::Uuid session = hold(*host_owner_tag(owner, std::nullopt), 80, 24);
  ASSERT_TRUE(run(manager.reattach_persistent(session, std::nullopt, owner, std::nullopt)).has_value());
  auto terminal = manager.admitted(session);
  ASSERT_TRUE(run(manager.attach_existing(owner, terminal, session, {80, 24})).has_value());
  EXPECT_TRUE(host->session(session)->resizes().empty());
  EXPECT_TRUE(terminal->replay_pending.load());
  ASSERT_TRUE(run(manager.attach_existing(owner, terminal, session, {90, 30})).has_value());
  EXPECT_EQ(terminal->size(), (TerminalSize{90, 30}));
  EXPECT_EQ(error_of(run(manager.attach_existing(workspace_owner(), terminal, session, {80, 24}))),
            core::PlatformError::InvalidRequest);
}

TEST_F(HostPaths, AColdReplayIsTheSavedScreenAndTheResetSuffix) {
  const core::Uuid session = core::Uuid::v4();
  host->set_unclean_screen(session, core::to_bytes("abc"));
  auto replay = run(manager.cold_replay(workspace_owner(), session));
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(core::to_string(*replay), std::string("abc\x1b[?1049l\x1b[?2004l\x1b[?25h\x1b[0m\r\n"));
  EXPECT_EQ(replay->size(), 31u);
  EXPECT_FALSE(run(manager.cold_replay(workspace_owner(), core::Uuid::v4())).has_value());
  EXPECT_FALSE(run(manager.cold_replay({domain::TerminalOwner::Agent{id('3'), id('4')}}, session)).has_value());
}

TEST_F(HostPaths, AFailedCreateIsRecoveredOnlyFromFailuresThatMayHaveCreatedTheSession) {
  const auto owner = launch_owner();
  const core::Uuid session = hold(*host_owner_tag(owner, std::nullopt));
  host->attach_failure = core::PlatformError::OperationFailed;  // proves the host is not asked
  for (auto kind : {core::PlatformError::InvalidRequest, core::PlatformError::Unavailable}) {
    EXPECT_EQ(error_of(run(manager.recover_host_spawn(owner, std::nullopt, session, {80, 24}, kind))), kind);
  }
  EXPECT_FALSE(manager.take_host_unreachable(session));
  host->attach_failure.reset();
  auto recovered =
      run(manager.recover_host_spawn(owner, std::nullopt, session, {80, 24}, core::PlatformError::OperationFailed));
  ASSERT_TRUE(recovered.has_value());
  EXPECT_EQ(recovered->restore->kind, TerminalRestoreOutcome::Kind::Reattached);
  EXPECT_EQ(error_of(run(manager.recover_host_spawn(owner, std::nullopt, core::Uuid::v4(), {80, 24},
                                                    core::PlatformError::ShortcutConflict))),
            core::PlatformError::ShortcutConflict);
}

TEST_F(HostPaths, AHandBackLaunchThatBreaksTheRulesNeverReachesTheHost) {
  auto bad = pty::testing::shell_launch("true");
  bad.executable = "sh";
  HostSpawn spawn(HostSpawnRequest{.owner_tag = "t", .handback_launch = bad, .hook_secret = {}, .session_id = id('1')},
                  host, runtime.blocking(), std::make_shared<platform::TerminalBackground>());
  EXPECT_EQ(error_of(run(spawn.spawn(pty::testing::shell_launch("true")))), core::PlatformError::InvalidRequest);
  EXPECT_TRUE(host->requests().empty());
}

TEST_F(HostPaths, OnlyTheLatestHandBackReceiverIsKeptAndTakenOnce) {
  auto fallback = pty::testing::shell_launch("exec sh");
  HostSpawn first(
      HostSpawnRequest{.owner_tag = "t", .handback_launch = fallback, .hook_secret = "ab12", .session_id = id('1')},
      host, runtime.blocking(), std::make_shared<platform::TerminalBackground>());
  ASSERT_TRUE(run(first.spawn(pty::testing::shell_launch("true"))).has_value());
  auto first_watch = host->session(id('1'));
  ASSERT_TRUE(run(host->kill_all()).has_value());
  ASSERT_TRUE(run(first.spawn(pty::testing::shell_launch("true"))).has_value());
  host->hand_back(id('1'), platform::HandbackReport{pty::TerminalExitStatus{0, std::nullopt}});
  auto taken = first.take_handed_back();
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE((*taken)->get().has_value());  // the second create's receiver
  EXPECT_FALSE(first.take_handed_back().has_value());
  ASSERT_EQ(host->requests().size(), 2u);
  EXPECT_EQ(host->requests()[1].hook_secret, "ab12");
  ASSERT_TRUE(host->requests()[1].fallback.has_value());
  EXPECT_EQ(host->requests()[1].fallback->environment.back().first, "COLORFGBG");
}

}  // namespace
}  // namespace vz::terminals
