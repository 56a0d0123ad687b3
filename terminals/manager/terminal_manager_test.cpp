/*
 * Drives the manager through its public calls, mostly against programs running on a real
 * pseudo-terminal, and checks ownership, limits, exits, hook notices and the spawn deadline. The
 * fixtures build on ManagerFixture, whose run() completes a coroutine and hands its result to the
 * test thread. Tests that need other limits replace `manager` before they start a terminal in it.
 * Reads that should stay pending are started as futures, while the deadline test moves a manual
 * clock instead of waiting. A test that captures log lines has to remove its sink before its local
 * list goes away.
 */
#include "terminals/manager/terminal_manager.hpp"

#include <future>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/core/async/race.hpp"
#include "libs/core/log.hpp"
#include "terminals/manager/terminal_manager_test_support.hpp"
#include "tests/support/platform_fakes.hpp"

namespace vz::terminals {
namespace {

using namespace testing;

class Manager : public ManagerFixture {};

TEST_F(Manager, AShellStartedThroughTheManagerEchoesWhatIsTyped) {
  const auto owner = workspace_owner();
  // The program stops at `read line`, so it is sure to be running when the test writes. Its last
  // echo shows what really arrived.
  const core::Uuid id = start(owner, "echo ready; read line; echo \"got:$line\"");
  EXPECT_NE(read_until(owner, id, "ready").text.find("ready"), std::string::npos);
  // A carriage return is what the Enter key sends. The terminal's usual input setting turns it
  // into the newline that `read` waits for.
  ASSERT_TRUE(run(manager.write(owner, id, core::to_bytes("hello\r"))).has_value());
  Reading rest = read_to_exit(owner, id);
  EXPECT_NE(rest.text.find("got:hello"), std::string::npos);
  ASSERT_TRUE(rest.exited);
  EXPECT_EQ(rest.answers.back().status.code, 0);
  // The window's numbers run on without a gap up to the exit.
  for (std::size_t i = 1; i < rest.answers.size(); ++i) {
    // Each answer is compared with the one before it, up to and including the exit, so a lost or
    // repeated number would show here.
    EXPECT_EQ(rest.answers[i].sequence, rest.answers[i - 1].sequence + 1);
  }
  // The exit repeats on every later read.
  auto again = run(manager.read_reply(owner, id));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->answer.kind, OutputAnswer::Kind::Exited);
  // The repeated exit keeps its first number. A window that reads again sees the same answer, not
  // a new one.
  EXPECT_EQ(again->answer.sequence, rest.answers.back().sequence);
}

TEST_F(Manager, RequestsOfAnotherOwnerTouchNothing) {
  const auto owner = workspace_owner('1');
  const core::Uuid terminal = start(owner, "echo ready; read line; echo \"got:$line\"");
  const domain::TerminalOwner other_workspace = workspace_owner('2');
  // Has the same workspace id as the real owner and differs only in its profile, so matching the
  // workspace alone would let it through.
  const domain::TerminalOwner other_profile{domain::TerminalOwner::Workspace{
      testing::id('1'), domain::TerminalPreference{domain::TerminalPreference::Wsl{"Ubuntu"}}}};
  // A nil workspace id stands for an owner that is not valid at all.
  const domain::TerminalOwner invalid{domain::TerminalOwner::Workspace{core::Uuid{}, {}}};
  for (const auto& stranger : {other_workspace, other_profile, invalid}) {
    EXPECT_EQ(error_of(manager.managed(stranger, terminal)), core::PlatformError::InvalidRequest);
    EXPECT_EQ(error_of(run(manager.read_reply(stranger, terminal))), core::PlatformError::InvalidRequest);
    EXPECT_EQ(error_of(run(manager.write(stranger, terminal, core::to_bytes("x\r")))),
              core::PlatformError::InvalidRequest);
    // For a stranger, ending the terminal is an error and not merely "nothing ended". The write at
    // the end of the test proves that the program was left running.
    EXPECT_EQ(error_of(run(manager.terminate(stranger, terminal))), core::PlatformError::InvalidRequest);
  }
  EXPECT_EQ(error_of(manager.managed(owner, core::Uuid::v4())), core::PlatformError::InvalidRequest);
  // An id the table does not know is treated differently by the two calls. Looking it up is an
  // invalid request, while ending it succeeds with false, since there is nothing left to end.
  auto unknown = run(manager.terminate(owner, core::Uuid::v4()));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);
  // The terminal kept running for its own owner.
  ASSERT_TRUE(run(manager.write(owner, terminal, core::to_bytes("mine\r"))).has_value());
  EXPECT_NE(read_until(owner, terminal, "got:mine").text.find("got:mine"), std::string::npos);
}

TEST_F(Manager, AFullTableRefusesAndEndsTheNewSessionUntilATerminalIsEnded) {
  TerminalManagerLimits limits;
  // A limit of two lets the test fill the table with two programs that wait for input and so do
  // not exit by themselves.
  limits.max_terminals = 2;
  manager = TerminalManager::native(runtime.executor(), clock, runtime.blocking(),
                                    std::make_shared<pty::NativePtyBackend>(context), nullptr, limits);
  const auto owner = workspace_owner();
  const core::Uuid first = start(owner, "read line");
  start(owner, "read line");
  // Started outside the manager, so the program is already running when its admission is refused.
  // The manager then has to end it, or it would go on with no table entry to reach it by.
  auto third = spawn(pty::testing::shell_launch("read line"));
  EXPECT_EQ(error_of(run(manager.admit_spawned(third, owner, {80, 24}))), core::PlatformError::Unavailable);
  EXPECT_TRUE(third->process_exited());
  EXPECT_EQ(manager.session_ids().size(), 2u);

  // Ending one terminal frees its place: the table goes from two entries to one, and the fourth
  // session fits.
  ASSERT_EQ(run(manager.terminate(owner, first)), ManagerResult<bool>(true));
  auto fourth = spawn(pty::testing::shell_launch("read line"));
  EXPECT_TRUE(run(manager.admit_spawned(fourth, owner, {80, 24})).has_value());
}

TEST_F(Manager, ASecondAdmissionUnderARegisteredIdIsRefusedAndTheFirstKeepsRunning) {
  const auto owner = workspace_owner();
  const core::Uuid id = start(owner, "echo ready; read line; echo \"got:$line\"");
  auto intruder = spawn(pty::testing::shell_launch("read line"));
  // The intruder is a session of its own but is offered under the first one's id. The refusal has
  // to end the intruder without touching the terminal registered there.
  auto refused = run(manager.admit(AdmitArguments{.session = intruder,
                                                  .session_id = id,
                                                  .owner = owner,
                                                  .wsl_distribution = std::nullopt,
                                                  .startup_input = std::nullopt,
                                                  .replay = std::nullopt,
                                                  .size = {80, 24},
                                                  .persistent = false}));
  EXPECT_EQ(error_of(refused), core::PlatformError::InvalidRequest);
  EXPECT_TRUE(intruder->process_exited());
  ASSERT_TRUE(run(manager.write(owner, id, core::to_bytes("still\r"))).has_value());
  EXPECT_NE(read_until(owner, id, "got:still").text.find("got:still"), std::string::npos);
}

TEST_F(Manager, TwoTerminationsOfOneTerminalRemoveItOnce) {
  const auto owner = workspace_owner();
  const core::Uuid id = start(owner, "read line");
  // The values are passed as arguments and not captured. A coroutine keeps its parameters in its
  // own frame, whereas captures live in the lambda object.
  auto both = run([](TerminalManager m, domain::TerminalOwner o,
                     core::Uuid i) -> boost::asio::awaitable<std::tuple<ManagerResult<bool>, ManagerResult<bool>>> {
    co_return co_await core::together(m.terminate(o, i), m.terminate(o, i));
  }(manager, owner, id));
  // Both calls find the terminal requested at the same time, but only one removes it. The other
  // succeeds with false, as for an id that is already gone.
  EXPECT_EQ(std::get<0>(both), ManagerResult<bool>(true));
  EXPECT_EQ(std::get<1>(both), ManagerResult<bool>(false));
  EXPECT_EQ(manager.admitted(id), nullptr);
  EXPECT_EQ(error_of(run(manager.read_reply(owner, id))), core::PlatformError::InvalidRequest);
}

TEST_F(Manager, LiveCountsLeaveOutReportedExitsAndTerminalsTheHostKeeps) {
  const auto owner = workspace_owner();
  // This program ends at once, yet it goes on counting as live until a read has reported its exit.
  const core::Uuid finished = start(owner, "exit 0");
  start(owner, "read line");
  auto held = spawn(pty::testing::shell_launch("read line"));
  // The session runs on the same kind of pseudo-terminal as the others. Only the persistent flag
  // makes the manager treat it as held by the host.
  ASSERT_TRUE(run(manager.admit(AdmitArguments{.session = held,
                                               .session_id = held->id(),
                                               .owner = owner,
                                               .wsl_distribution = std::nullopt,
                                               .startup_input = std::nullopt,
                                               .replay = std::nullopt,
                                               .size = {80, 24},
                                               .persistent = true}))
                  .has_value());
  // Three are present: the finished one whose exit is unread, the waiting one and the held one.
  // The held one would outlive a detach, which leaves two in the second count.
  EXPECT_EQ(manager.live_presence_count(), 3u);
  EXPECT_EQ(manager.live_sessions_ending_on_detach(), 2u);
  ASSERT_TRUE(read_to_exit(owner, finished).exited);
  // Reading the exit takes one off both counts: the waiting and the held terminal remain present,
  // and only the waiting one would end on detach.
  EXPECT_EQ(manager.live_presence_count(), 2u);
  EXPECT_EQ(manager.live_sessions_ending_on_detach(), 1u);
}

TEST_F(Manager, TypedInputReachesTheHookTrackingAsInputOrInterrupt) {
  auto hooks = std::make_shared<RecordingHooks>();
  manager.set_hook_tracking(hooks);
  const auto owner = workspace_owner();
  // Raw mode lets the bytes through unchanged, so \x03 arrives as data and does not interrupt the
  // program. The writes below add up to 1 + 3 + 3 + 6 + 2 + 1 = 16 bytes, exactly what `head`
  // waits for before the dump is complete.
  const core::Uuid id = start(owner, "stty raw -echo; echo ready; head -c 16 | od -An -tx1; read x");
  read_until(owner, id, "ready");
  // Six writes lead to four calls. The first is the interrupt key. The focus report (\x1b[I) and
  // the cursor position report (\x1b[1;1R) are sent by a terminal on its own, not typed, so they
  // count as no input. The arrow key, the two invalid bytes and the letter do.
  const std::vector<std::string> writes = {"\x03", "\x1b[I", "\x1b[A", "\x1b[1;1R", std::string("\xff\xfe", 2), "a"};
  for (const std::string& bytes : writes) ASSERT_TRUE(run(manager.write(owner, id, core::to_bytes(bytes))).has_value());
  EXPECT_EQ(hooks->calls(),
            (std::vector<std::string>{"interrupted", "input_resolved", "input_resolved", "input_resolved"}));
  // Every byte reached the terminal, the invalid UTF-8 too.
  EXPECT_NE(read_until(owner, id, "ff fe 61").text.find("03 1b 5b 49 1b 5b 41 1b 5b 31 3b 31 52 ff fe 61"),
            std::string::npos);
}

TEST_F(Manager, TheHookTrackingForgetsAHostHeldSessionAtItsFirstReportedExitOnly) {
  auto hooks = std::make_shared<RecordingHooks>();
  // The fake tracking gives this same answer each time it is asked, so the hook fields can still
  // appear in a reply after the session was forgotten.
  hooks->answer = agents::HookSnapshot{.turn_started_at_unix_ms = 1'700'000'000'000,
                                       .work_title = "Fix the build",
                                       .waiting_for_input = true,
                                       .usage = std::nullopt};
  manager.set_hook_tracking(hooks);
  const auto owner = workspace_owner();
  auto held = spawn(pty::testing::shell_launch("exit 4"));
  ASSERT_TRUE(run(manager.admit(AdmitArguments{.session = held,
                                               .session_id = held->id(),
                                               .owner = owner,
                                               .wsl_distribution = std::nullopt,
                                               .startup_input = std::nullopt,
                                               .replay = std::nullopt,
                                               .size = {80, 24},
                                               .persistent = true}))
                  .has_value());
  Reading reading = read_to_exit(owner, held->id());
  ASSERT_TRUE(reading.exited);
  // A second read of the same exit. The single "forget" expected below shows that repeating the
  // exit does not repeat the call.
  auto again = run(manager.read_reply(owner, held->id()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(hooks->calls(), std::vector<std::string>{"forget"});
  // The program printed nothing, so the exit is the first answer and has sequence 0. The empty
  // usage leaves no field in the JSON.
  EXPECT_EQ(core::write_json(to_json(*again)),
            R"({"kind":"exited","sequence":0,"status":{"code":4,"signal":null},)"
            R"("turnStartedAtUnixMs":1700000000000,"workTitle":"Fix the build","waitingForInput":true})");
}

// Reads that would wait an hour for output: only a notice ends them.
class Notices : public ManagerFixture {
 protected:
  Notices() {
    TerminalManagerLimits limits;
    limits.read_wait = std::chrono::hours(1);
    // The manager is replaced first and given its tracking afterwards; tracking set on the
    // fixture's manager would not reach the new one. `hooks` is already usable here, because
    // member initialisers run before the constructor's body.
    manager = TerminalManager::native(runtime.executor(), clock, runtime.blocking(),
                                      std::make_shared<pty::NativePtyBackend>(context), nullptr, limits);
    manager.set_hook_tracking(hooks);
    hooks->answer = agents::HookSnapshot{};
  }

  // Starts the read on the runtime and returns at once, so the test thread can check whether it is
  // still waiting.
  std::future<ManagerResult<TerminalReadReply>> read_later(core::Uuid id) {
    return boost::asio::co_spawn(runtime.executor(), manager.read_reply(owner, id), boost::asio::use_future);
  }
  // Takes the reply out of the future, so it can be called once per read. It expects an idle
  // answer, which means the read was ended by a notice and not by output or an exit. A reply
  // without hook state counts as not waiting.
  static bool waits(std::future<ManagerResult<TerminalReadReply>>& read) {
    auto reply = read.get();
    EXPECT_TRUE(reply.has_value());
    EXPECT_EQ(reply->answer.kind, OutputAnswer::Kind::Idle);
    return reply->hooks && reply->hooks->waiting_for_input;
  }
  // Changes only what the tracking will answer next. It wakes no read by itself; that takes
  // notice_hook_change or a write.
  void set_waiting(bool waiting) {
    hooks->answer = agents::HookSnapshot{.turn_started_at_unix_ms = std::nullopt,
                                         .work_title = std::nullopt,
                                         .waiting_for_input = waiting,
                                         .usage = std::nullopt};
  }

  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  const domain::TerminalOwner owner = launch_owner();
};

TEST_F(Notices, AHookChangeEndsAReadsWaitWithTheNewState) {
  const core::Uuid id = start(owner, "read line");
  auto read = read_later(id);
  // Shows that the read is really waiting before the change is made. Without this, a read that
  // returned at once could pass for one that was woken.
  EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout) << "nothing to say yet";
  set_waiting(true);
  manager.notice_hook_change(id);
  // The 30 seconds only allow for a slow machine. They are far below the hour the read would
  // otherwise wait, so a missing notice fails the test.
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waits(read));

  // A change while no read waits is told by the next read at once.
  set_waiting(false);
  // No read is waiting at this point, so the notice has to be remembered for the next one.
  manager.notice_hook_change(id);
  auto next = read_later(id);
  ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(waits(next));
  manager.notice_hook_change(core::Uuid::v4());  // no such terminal: nothing
}

TEST_F(Notices, InputAnsweringAnAgentTheWindowSawWaitingEndsAReadsWait) {
  // Without echo, typed input produces no output that could end a read. The first `read` takes the
  // answer below; the second keeps the program running, so no exit ends a read either.
  const core::Uuid id = start(owner, "stty -echo; echo ready; read line; read line");
  read_until(owner, id, "ready");
  set_waiting(true);
  manager.notice_hook_change(id);
  // This read tells the window that the agent is waiting. Typing ends a later read only because
  // the window was last told so.
  auto told = read_later(id);
  ASSERT_EQ(told.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(waits(told));

  // Typed without an echo: only the notice of the answered question can
  // end this read.
  auto read = read_later(id);
  EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout);
  // Set before the write, so that the read woken by the write already finds the new state.
  set_waiting(false);
  ASSERT_TRUE(run(manager.write(owner, id, core::to_bytes("y\r"))).has_value());
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(waits(read));
  EXPECT_EQ(hooks->calls(), std::vector<std::string>{"input_resolved"});

  // Once the window knows the agent goes on, typing tells it nothing new.
  auto quiet = read_later(id);
  // There is no line end here, so the second `read` goes on waiting and the program does not exit.
  // The window already knows that the agent is not waiting, so the write brings no notice.
  ASSERT_TRUE(run(manager.write(owner, id, core::to_bytes("z"))).has_value());
  EXPECT_EQ(quiet.wait_for(300ms), std::future_status::timeout);
  // The plain notice still ends the read, which shows that it was waiting all along, and leaves no
  // read pending when the test ends.
  manager.notice_hook_change(id);
  ASSERT_EQ(quiet.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(waits(quiet));
}

TEST_F(Manager, StartupInputIsWrittenBeforeTheTerminalIsRegistered) {
  const auto owner = workspace_owner();
  auto session = spawn(pty::testing::shell_launch("read line; echo \"first:$line\""));
  // The program's only `read` gets this text as its first line. The trailing \n is turned into the
  // carriage return that a key press would send.
  auto admitted = run(manager.admit_spawned(session, owner, {80, 24}, shell_command_input("typed\n")));
  ASSERT_TRUE(admitted.has_value());
  EXPECT_NE(read_to_exit(owner, admitted->session_id).text.find("first:typed"), std::string::npos);
}

TEST_F(Manager, ASpawnWhileQuittingNeverStarts) {
  manager.mark_quitting();
  bool started = false;
  // The body of an awaitable runs only once it is awaited. The flag therefore stays false if the
  // manager refuses before it awaits the spawn it was given.
  auto spawn_marking = [](bool* flag) -> boost::asio::awaitable<platform::SessionResult> {
    *flag = true;
    co_return std::unexpected(core::PlatformError::OperationFailed);
  };
  std::vector<std::string> lines;
  core::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(error_of(run(manager.bounded_spawn("terminal", spawn_marking(&started)))),
            core::PlatformError::Unavailable);
  // Removed before `lines` goes out of scope, since the sink holds a reference to it.
  core::set_log_sink({});
  EXPECT_FALSE(started);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("event=terminal.spawn_refused_quitting step=terminal"), std::string::npos);
}

TEST(ManagerDeadline, AHangingSpawnIsCancelledAtTheDeadline) {
  core::ManualClock clock;
  core::Runtime& runtime = pty::testing::session_runtime();
  auto fake = std::make_shared<vz::testing::FakeTerminalBackend>();
  // Only bounded_spawn is called, so the shell and WSL services can be null. A null background is
  // replaced by a default one when the manager's state is built.
  TerminalManager manager(TerminalManagerContext{.executor = runtime.executor(),
                                                 .clock = clock,
                                                 .blocking = runtime.blocking(),
                                                 .native_backend = fake,
                                                 .shells = nullptr,
                                                 .wsl = nullptr,
                                                 .background = nullptr});
  // Sleeps on the same manual clock as the deadline. Its own error differs from the one expected
  // below, so the result shows which of the two ended the spawn.
  auto hang = [](const core::Clock& c) -> boost::asio::awaitable<platform::SessionResult> {
    co_await c.sleep_for(std::chrono::hours(1));
    co_return std::unexpected(core::PlatformError::InvalidRequest);
  };
  std::vector<std::string> lines;
  core::set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  std::promise<platform::SessionResult> done;
  auto future = done.get_future();
  boost::asio::co_spawn(
      runtime.executor(),
      [&]() -> boost::asio::awaitable<void> {
        done.set_value(co_await manager.bounded_spawn("workspace_slot.agent", hang(clock)));
      },
      boost::asio::detached);
  // Waits until both the spawn's sleep and the deadline are registered with the clock. Advancing
  // earlier would let a timer start late and shift the point at which it fires.
  ASSERT_TRUE(pty::testing::eventually([&] { return clock.pending_waits() >= 2; }));
  // One millisecond short of the 20,000 ms deadline, so the spawn must still be pending. The
  // single millisecond added next reaches it exactly.
  clock.advance(std::chrono::milliseconds(19'999));
  EXPECT_EQ(future.wait_for(0ms), std::future_status::timeout);
  clock.advance(1ms);
  auto result = future.get();
  core::set_log_sink({});
  EXPECT_EQ(error_of(result), core::PlatformError::OperationFailed);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("event=terminal.launch_deadline_exceeded step=workspace_slot.agent deadline_ms=20000"),
            std::string::npos);
}

TEST(ShellCommandInput, TypesEveryLineWithACarriageReturn) {
  // A \n or \r\n becomes one \r, and a last line without an ending gets one, so "ls" becomes
  // "ls\r". Blank lines are kept: "a\n\nb" has two \r in a row. A lone \r stays as it is, and
  // empty text types nothing, not even Enter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"\n", "\r"}, {"a\r\nb\n", "a\rb\r"}, {"ls", "ls\r"}, {"a\n\nb", "a\r\rb\r"}, {"x\ry", "x\ry\r"}};
  for (const auto& [text, keys] : cases) EXPECT_EQ(core::to_string(shell_command_input(text)), keys) << text;
}

}  // namespace
}  // namespace vz::terminals
