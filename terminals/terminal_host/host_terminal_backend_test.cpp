// Host-held terminals: the backend and its sessions against the real
// terminal host program (a shell that outlives the application's side) and
// against the scripted host (every failure of a create, the client's
// requests).

#include "terminals/terminal_host/host_terminal_backend.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "libs/core/log.hpp"
#include "libs/pty_host/client/testing/fake_host.hpp"
#include "libs/pty_host/history/history_writer.hpp"
#include "libs/pty_host/host_files.hpp"
#include "terminals/terminal_host/host_session.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"
#include "terminals/terminal_host/host_supervisor_test_fixture.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using pty::testing::Answer;
using pty::testing::FakeHost;

const fs::path kBackendHostProgram = VZ_PTY_HOST_PROGRAM;

// Counts log lines holding a text while it lives.
class LogLines {
 public:
  // The sink is global and holds this object's address, so the destructor has to remove it, and
  // two of these must not overlap. The mutex allows for lines logged from other threads, such as
  // the blocking pool's.
  LogLines() {
    core::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { core::set_log_sink({}); }
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One numbered line ("n1", "n2", ...) every 10 ms, for half a minute.
constexpr const char* kCountingScript =
    "i=0; while [ $i -lt 3000 ]; do i=$((i+1)); printf 'n%d\\n' $i; sleep 0.01; done";

// The size of 80 by 24 matters to the tests: it is what an attach must report back, and it bounds
// how many counted lines fit on a visible screen.
pty::CreateArgs backend_create_args(core::Uuid id, std::string script) {
  return pty::CreateArgs{.session_id = id,
                         .owner_tag = "owner",
                         .launch = pty::TerminalLaunch{.executable = "/bin/sh",
                                                       .arguments = {"-c", std::move(script)},
                                                       .working_directory = "/",
                                                       .environment = {},
                                                       .columns = 80,
                                                       .rows = 24},
                         .fallback = std::nullopt,
                         .hook_secret = std::nullopt};
}

// A rendered screen as lines: its rows are placed by cursor moves, so every
// escape sequence becomes a line end.
std::string screen_lines(std::string_view bytes) {
  // The alternatives match, in order: control sequences such as cursor moves, operating system
  // commands ended by BEL or ESC backslash, character set selections, and short single-character
  // escapes. For example, "n41", a cursor move to row 2, then "n42" and another move become "n41"
  // and "n42" on lines of their own, which counted_lines() can read.
  static const std::regex escapes(
      "\x1b(\\[[0-9;?]*[ -/]*[@-~]|\\][^\x07\x1b]*(\x07|\x1b\\\\)|[()][0-9A-Za-z]|[=>78cM])");
  return std::regex_replace(std::string(bytes), escapes, "\n");
}

// A number counts only once its line end has arrived. If a read stops after "n12" of "n123",
// nothing is found yet, where a looser pattern would report 12 and break the checks for
// consecutive lines. The carriage return is optional because a terminal usually turns a newline
// into both characters, while screen_lines() inserts a bare newline.
std::vector<long> counted_lines(std::string_view text) {
  static const std::regex number("n([0-9]+)\r?\n");
  std::vector<long> found;
  // The regex iterator keeps iterators into the string it walks, so the text needs an owner that
  // outlives the loop.
  const std::string owned(text);
  for (auto it = std::sregex_iterator(owned.begin(), owned.end(), number); it != std::sregex_iterator(); ++it) {
    found.push_back(std::stol((*it)[1].str()));
  }
  return found;
}

// Calling make() again on the same data folder plays the next run of the application: it gets its
// own gate, router and supervisor, and shares only the folder and the io_context.
class HostTerminalBackendTest : public testing::HostSupervisorFixture {
 protected:
  // One side of the application: gate, router, supervisor and backend.
  std::shared_ptr<HostTerminalBackend> make(bool persistent, std::optional<fs::path> program,
                                            SupervisorTimings timings = {}) {
    auto supervisor = make_supervisor(started_gate(clock, persistent), std::move(program), clock, timings);
    return std::make_shared<HostTerminalBackend>(supervisor, blocking, clock);
  }

  // Serves the same data folder as the supervisors made here, so one made without a program can
  // still reach a host by adopting this one.
  std::shared_ptr<FakeHost> fake_host() {
    auto started = FakeHost::start(io.get_executor(), data_dir(), {});
    EXPECT_TRUE(started);
    return started ? *started : nullptr;
  }

  // Reads until `done` holds for the text read so far (a guard of 60 s
  // keeps a broken test from hanging).
  std::string read_until(pty::TerminalOutputReceiver& output, const std::function<bool(std::string_view)>& done,
                         std::optional<pty::TerminalExitStatus>* exit = nullptr) {
    // The coroutine takes what it needs as parameters, which live in its own frame, and captures
    // nothing.
    return run([](pty::TerminalOutputReceiver& receiver, std::function<bool(std::string_view)> stop,
                  const core::Clock& guard_clock,
                  std::optional<pty::TerminalExitStatus>* ended) -> asio::awaitable<std::string> {
      std::string text;
      const auto guard = guard_clock.now_monotonic() + std::chrono::seconds(60);
      // The condition is tested before receiving, so text that already satisfies it costs no
      // further event. The deadline is looked at only between events; the timeout on the receive
      // covers a channel that stays silent. Either way the text so far is returned, so callers
      // have to check it again.
      while (!stop(text) && guard_clock.now_monotonic() < guard) {
        auto receiving = core::with_timeout(guard_clock, std::chrono::seconds(60), receiver.recv());
        auto event = co_await std::move(receiving);
        // Ends the read when the wait timed out or when the channel has no more events.
        if (!event || !*event) break;
        // An exit event is stored but does not end the loop; reading goes on until the condition
        // holds or the channel closes.
        if (auto* bytes = std::get_if<pty::TerminalOutputEvent::Output>(&(*event)->payload)) {
          text += core::to_string(bytes->bytes);
        } else if (ended != nullptr) {
          *ended = std::get<pty::TerminalOutputEvent::Exited>((*event)->payload).status;
        }
      }
      co_return text;
    }(output, done, clock, exit));
  }

  core::SystemClock clock;
};

// The shell numbers its lines, so continuity can be checked by arithmetic: the replayed screen
// must end at some number and live output must begin at the next, although the count ran on
// between the two attachments.
TEST_F(HostTerminalBackendTest, AShellOutlivesTheApplicationsSideAndResumesWithNoLineLostOrDoubled) {
  auto first = make(true, kBackendHostProgram);
  const core::Uuid id = core::Uuid::v4();
  // One line per write, paced, so the count runs on while nobody listens.
  auto spawned = run(first->spawn_with_fallback(backend_create_args(id, kCountingScript)));
  ASSERT_TRUE(spawned) << core::code(spawned.error());
  auto output = run(spawned->session->take_output());
  ASSERT_TRUE(output);
  const std::string before =
      read_until(**output, [](std::string_view text) { return counted_lines(text).size() >= 20; });
  ASSERT_GE(counted_lines(before).size(), 20u);
  EXPECT_FALSE(run(spawned->session->take_output())) << "the output is handed out once";

  // The application goes away without a word: its client is dropped.
  const std::int32_t host_pid = supervisors.front()->current()->client.host_pid();
  // The client is closed before the supervisor shuts down, so the host sees a lost connection and
  // gets no request to end or detach the session. The output, the session and the backend are then
  // dropped, so that nothing of the first side takes part in what follows.
  supervisors.front()->current()->client.close();
  supervisors.front()->shutdown();
  output->reset();
  spawned->session.reset();
  first.reset();

  // The next run of the application joins the session: its screen first,
  // then the output that follows it.
  auto second = make(false, std::nullopt);
  // This side has persistent terminals off and no host program, so it cannot start a host. A
  // successful attach therefore means that the running one was adopted, which the pid comparison
  // confirms.
  auto attached = run(second->attach(id));
  ASSERT_TRUE(attached) << core::code(attached.error());
  ASSERT_TRUE(attached->has_value());
  EXPECT_EQ((*attached)->owner_tag, "owner");
  EXPECT_TRUE((*attached)->alive);
  EXPECT_EQ((*attached)->columns, 80);
  EXPECT_EQ(supervisors.back()->current()->client.host_pid(), host_pid) << "the same host was adopted";
  // The replay is a drawing and not a log, so it is flattened into lines before the numbers are
  // read.
  const std::vector<long> shown = counted_lines(screen_lines(core::to_string((*attached)->replay)));
  ASSERT_FALSE(shown.empty()) << core::to_string((*attached)->replay);
  auto live_output = run((*attached)->session->take_output());
  ASSERT_TRUE(live_output);
  const long last_shown = shown.back();
  const std::string after =
      read_until(**live_output, [&](std::string_view text) { return counted_lines(text).size() >= 30; });
  const std::vector<long> live = counted_lines(after);
  ASSERT_GE(live.size(), 30u);
  // The screen must hold a run without gaps up to its last line. With 97, 98 and 99 shown, index 0
  // expects 99 - 2 = 97 and index 2 expects 99; the loop below then wants live output to start at
  // 100.
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], last_shown - long(shown.size() - 1 - i));
  for (std::size_t i = 0; i < live.size(); ++i) {
    ASSERT_EQ(live[i], last_shown + 1 + long(i)) << "line " << i << " after the screen's last line " << last_shown;
  }
  // Ending the session also has to remove its route, or the id would stay taken on this side.
  EXPECT_EQ(run((*attached)->session->terminate_process_tree()), pty::PlatformResult{});
  EXPECT_FALSE(supervisors.back()->router()->has_route(id));
}

// A view that joins a running terminal again is drawn the host's screen in
// its place among the output: after the screen's last line, the output goes
// on with the next, none lost or doubled, while the count runs on.
TEST_F(HostTerminalBackendTest, ASessionDrawsItsScreenAgainInItsPlaceAmongTheOutput) {
  auto backend = make(true, kBackendHostProgram);
  const core::Uuid id = core::Uuid::v4();
  auto spawned = run(backend->spawn_with_fallback(backend_create_args(id, kCountingScript)));
  ASSERT_TRUE(spawned) << core::code(spawned.error());
  auto output = run(spawned->session->take_output());
  ASSERT_TRUE(output);
  ASSERT_GE(counted_lines(read_until(**output, [](std::string_view text) { return counted_lines(text).size() >= 10; }))
                .size(),
            10u);

  // The redraw is requested in the middle of the stream, and its screen arrives through the same
  // output channel as the shell's lines.
  ASSERT_TRUE(spawned->session->redraw_screen());
  // Waits for the marker that opens a redrawn screen, then for 40 numbered lines after it. That is
  // more than the 24 rows of the terminal, so a screenful alone does not end the wait and the join
  // between screen and live output is covered.
  const std::string after = read_until(**output, [](std::string_view text) {
    const std::size_t reset = text.find(kScreenResetPrefix);
    return reset != std::string_view::npos && counted_lines(screen_lines(text.substr(reset))).size() >= 40;
  });
  const std::size_t reset = after.find(kScreenResetPrefix);
  ASSERT_NE(reset, std::string::npos) << "no screen came";
  const std::vector<long> shown = counted_lines(screen_lines(after.substr(reset)));
  ASSERT_GE(shown.size(), 40u);
  // Starts at the second line and compares neighbours, since the number at the top of the screen
  // depends on timing. A lost line shows as a step of 2, a doubled one as a step of 0.
  for (std::size_t i = 1; i < shown.size(); ++i) ASSERT_EQ(shown[i], shown[i - 1] + 1) << "line " << i;
  EXPECT_EQ(run(spawned->session->terminate_process_tree()), pty::PlatformResult{});
  EXPECT_FALSE(spawned->session->redraw_screen()) << "an ended session has no route";
}

TEST_F(HostTerminalBackendTest, AHostKilledWithSignalNineLeavesItsLastScreenAsAnUncleanScreen) {
  auto backend = make(true, kBackendHostProgram);
  const core::Uuid id = core::Uuid::v4();
  // The shell prints once and then replaces itself with sleep, so the session is still running
  // when its host is killed and the screen stays unchanged.
  auto spawned =
      run(backend->spawn_with_fallback(backend_create_args(id, "printf 'before-the-crash\\n'; exec sleep 60")));
  ASSERT_TRUE(spawned);
  auto output = run(spawned->session->take_output());
  ASSERT_TRUE(output);
  read_until(**output, [](std::string_view text) { return text.find("before-the-crash") != std::string_view::npos; });
  // The host checkpoints a changed screen every 5 s on its own clock.
  const fs::path checkpoint = pty::HostPaths(data_dir()).session(id) / pty::kCheckpointFileName;
  // Up to 1500 turns of at most 10 ms give 15 s, three times the checkpoint interval. Each turn
  // runs the io_context instead of sleeping, so the connection to the host stays served; restart()
  // is needed because an earlier run may have left the context stopped.
  for (int turn = 0; turn < 1500 && !fs::exists(checkpoint); ++turn) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(checkpoint));
  const std::int32_t pid = supervisors.front()->current()->client.host_pid();
  // SIGKILL cannot be caught, so the host has no chance to record an end in the session's meta.
  // That missing end is what makes the saved screen unclean.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  std::optional<pty::TerminalExitStatus> exit;
  // The condition never holds, so this reads until the channel closes and collects the exit event
  // on the way.
  read_until(
      **output, [](std::string_view) { return false; }, &exit);
  EXPECT_EQ(exit, host_stopped_exit()) << "the terminal ends with the host";
  auto screen = run(backend->unclean_screen(id));
  ASSERT_TRUE(screen);
  EXPECT_NE(core::to_string(*screen).find("before-the-crash"), std::string::npos);
  // An id the host never served has no folder, so there is no meta to read.
  EXPECT_FALSE(run(backend->unclean_screen(core::Uuid::v4()))) << "no saved history";
}

TEST(UncleanScreen, OnlyASessionWhoseSavedHistoryShowsNoCleanEnd) {
  const core::Uuid id = core::Uuid::v4();
  struct Case {
    std::string name;
    std::function<void(pty::SessionMeta&, pty::Checkpoint&)> change;
    bool shown;
  };
  // The first case is a history that qualifies; each other case spoils exactly one condition of
  // it, so a wrong result points to a single check in read_unclean_screen().
  const std::vector<Case> cases = {
      {"running when the host went", [](pty::SessionMeta&, pty::Checkpoint&) {}, true},
      {"ended cleanly", [](pty::SessionMeta& meta, pty::Checkpoint&) { meta.ended_at = 2'000; }, false},
      {"another session's history",
       [](pty::SessionMeta& meta, pty::Checkpoint&) { meta.session_id = core::Uuid::v4(); }, false},
      {"an empty screen", [](pty::SessionMeta&, pty::Checkpoint& checkpoint) { checkpoint.screen.clear(); }, false},
  };
  for (const Case& c : cases) {
    vz::testing::TempDir dir;
    const fs::path folder = pty::HostPaths(dir.path()).session(id);
    fs::create_directories(folder);
    pty::SessionMeta meta;
    meta.session_id = id;
    meta.owner_tag = "owner";
    meta.started_at = 1'000;
    meta.boot_id = "boot";
    pty::Checkpoint checkpoint;
    checkpoint.seq = 3;
    checkpoint.screen = core::to_bytes("screen");
    // Applied to the values in memory before they are written, so the reader meets the change as
    // real file content.
    c.change(meta, checkpoint);
    ASSERT_TRUE(pty::write_meta(folder, meta));
    dir.write(fs::relative(folder / pty::kCheckpointFileName, dir.path()).string(),
              core::write_json(pty::to_json(checkpoint)));
    EXPECT_EQ(read_unclean_screen(dir.path(), id).has_value(), c.shown) << c.name;
  }
}

TEST_F(HostTerminalBackendTest, WithPersistentTerminalsOffNothingIsSpawnedOrStarted) {
  // A usable host program is given on purpose: if no host appears, the gate prevented it and not a
  // missing program.
  auto backend = make(false, kBackendHostProgram);
  auto spawned = run(backend->spawn_with_fallback(backend_create_args(core::Uuid::v4(), "exit 0")));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), core::PlatformError::Unavailable);
  EXPECT_EQ(run(backend->hook_port()), std::nullopt);
  // attach() does not ask the gate itself. It finds no connection and no host that may be running,
  // and reports an empty success.
  auto attached = run(backend->attach(core::Uuid::v4()));
  ASSERT_TRUE(attached);
  EXPECT_FALSE(attached->has_value()) << "no host: nothing to join";
  EXPECT_EQ(run(backend->kill_all()), pty::PlatformResult{});
  EXPECT_EQ(run(backend->list()), (std::expected<std::vector<pty::SessionInfo>, core::PlatformError>{}));
  // None of the calls above may have started a host, and a started one would have left this file.
  EXPECT_FALSE(fs::exists(data_dir() / "host.json"));
}

TEST_F(HostTerminalBackendTest, AFailedCreateIsClassifiedAndLeavesNoRoute) {
  struct Case {
    std::string name;
    std::optional<pty::ErrorCode> host_error;  // none: no answer in time
    core::PlatformError expected;
    std::string_view logged;
    bool discarded;  // a kill followed the create
  };
  const std::vector<Case> cases = {
      {"already exists", pty::ErrorCode::AlreadyExists, core::PlatformError::OperationFailed, "failure=Exists", false},
      {"limit", pty::ErrorCode::Limit, core::PlatformError::Unavailable, "failure=Refused", false},
      {"invalid", pty::ErrorCode::InvalidRequest, core::PlatformError::Unavailable, "failure=Refused", false},
      {"no answer", std::nullopt, core::PlatformError::OperationFailed, "failure=Unknown", true},
  };
  auto host = fake_host();
  SupervisorTimings timings;
  // Shortens the wait for the unanswered create. The kill that follows it is answered at once by
  // the default responder, well within the 2 s discard limit.
  timings.request_timeout = std::chrono::milliseconds(200);
  auto backend = make(true, std::nullopt, timings);
  for (const Case& c : cases) {
    host->set_responder([&](const pty::Request& request) {
      // Only the create is made to fail; the connection set-up and the discarding kill get normal
      // answers, so the spawn reaches the step under test.
      if (request.call.kind() != pty::CallOp::Create) return pty::testing::default_answer(request.call, ::getpid());
      if (!c.host_error) return Answer::silence();
      return Answer::error(pty::HostError{*c.host_error, "no"});
    });
    // The host keeps its requests across cases, so the search below starts at those made by this
    // one. Looking right after the spawn is enough, because the spawn waits for the kill before it
    // returns.
    const std::size_t before = host->requests().size();
    LogLines log;
    const core::Uuid id = core::Uuid::v4();
    auto spawned = run(backend->spawn_with_fallback(backend_create_args(id, "exit 0")));
    ASSERT_FALSE(spawned) << c.name;
    EXPECT_EQ(spawned.error(), c.expected) << c.name;
    EXPECT_EQ(log.count(c.logged), 1u) << c.name;
    EXPECT_FALSE(supervisors.back()->router()->has_route(id)) << c.name;
    const auto requests = host->requests();
    // Compares the whole call, id included: the kill must name the session whose create went
    // unanswered.
    const bool killed = std::any_of(requests.begin() + long(before), requests.end(),
                                    [&](const pty::Request& r) { return r.call == pty::Call{pty::KillCall{{id}}}; });
    EXPECT_EQ(killed, c.discarded) << c.name;
  }
}

TEST_F(HostTerminalBackendTest, ASessionSendsItsRequestsThroughTheHostAndEndsQuietlyWhenTheHostForgotIt) {
  auto host = fake_host();
  host->set_responder([](const pty::Request& request) {
    switch (request.call.kind()) {
      case pty::CallOp::Create:
        return Answer::ok(pty::Reply{pty::CreatedReply{}});
      case pty::CallOp::Write:
      case pty::CallOp::Resize:
        return Answer::ok(pty::Reply{pty::AckReply{}});
      default:
        return pty::testing::default_answer(request.call, ::getpid());
    }
  });
  auto backend = make(true, std::nullopt);
  const core::Uuid id = core::Uuid::v4();
  auto spawned = run(backend->spawn_with_fallback(backend_create_args(id, "cat")));
  ASSERT_TRUE(spawned) << core::code(spawned.error());
  auto& session = *spawned->session;
  EXPECT_FALSE(session.process_exited());
  EXPECT_TRUE(run(session.write(core::to_bytes("typed"))));
  EXPECT_TRUE(run(session.write_startup(core::to_bytes("startup"))));
  EXPECT_TRUE(run(session.resize(100, 30)));
  auto requests = host->requests();
  // The requests are counted from the end, because those that set up the connection and the
  // session come first and their number does not matter here. The last three must be the two
  // writes and the resize, in the order they were made.
  ASSERT_GE(requests.size(), 3u);
  const std::size_t n = requests.size();
  EXPECT_EQ(requests[n - 3].call, (pty::Call{pty::WriteCall{{id, core::to_bytes("typed"), false}}}));
  // A startup write is the same call as a typed one, told apart only by the flag, which is true
  // here and false above.
  EXPECT_EQ(requests[n - 2].call, (pty::Call{pty::WriteCall{{id, core::to_bytes("startup"), true}}}));
  EXPECT_EQ(requests[n - 1].call, (pty::Call{pty::ResizeCall{{id, 100, 30}}}));

  struct Case {
    pty::ErrorCode code;
    core::PlatformError resize;
  };
  for (const Case& c : {Case{pty::ErrorCode::InvalidRequest, core::PlatformError::InvalidRequest},
                        Case{pty::ErrorCode::Failed, core::PlatformError::OperationFailed}}) {
    // From here on the host rejects every call, so the same resize shows how two host error codes
    // reach the caller as different failures.
    host->set_responder([&](const pty::Request&) { return Answer::error(pty::HostError{c.code, "no"}); });
    EXPECT_EQ(run(session.resize(90, 20)), std::unexpected(c.resize));
  }
  // For a kill, NotFound means that the goal is already reached, so it has to count as success and
  // still remove the route.
  host->set_responder([](const pty::Request& request) {
    if (request.call.kind() == pty::CallOp::Kill)
      return Answer::error(pty::HostError{pty::ErrorCode::NotFound, "gone"});
    return pty::testing::default_answer(request.call, ::getpid());
  });
  EXPECT_EQ(run(session.terminate_process_tree()), pty::PlatformResult{}) << "a session the host forgot has ended";
  EXPECT_FALSE(supervisors.back()->router()->has_route(id));
}

TEST(ClientErrors, BecomeTerminalFailuresByOneTable) {
  using K = pty::ClientErrorKind;
  using P = core::PlatformError;
  struct Case {
    pty::ClientError error;
    P expected;
  };
  auto host = [](pty::ErrorCode code) { return pty::ClientError::host_error(pty::HostError{code, "x"}); };
  // Covers every way a client error reaches callers through platform_error_of(), which the backend
  // uses for listing, killing all and detaching all. Spawning does not go through it: there
  // AlreadyExists becomes OperationFailed, so that the manager looks for the session in the host,
  // while this table gives InvalidRequest.
  const std::vector<Case> cases = {
      {pty::ClientError::of(K::Io), P::Unavailable},
      {pty::ClientError::of(K::Closed), P::Unavailable},
      {pty::ClientError::of(K::Timeout), P::Unavailable},
      {pty::ClientError::of(K::Disconnected), P::Unavailable},
      {pty::ClientError::of(K::Protocol), P::OperationFailed},
      {host(pty::ErrorCode::InvalidRequest), P::InvalidRequest},
      {host(pty::ErrorCode::NotFound), P::Unavailable},
      {host(pty::ErrorCode::AlreadyExists), P::InvalidRequest},
      {host(pty::ErrorCode::Limit), P::Unavailable},
      {host(pty::ErrorCode::Unavailable), P::Unavailable},
      {host(pty::ErrorCode::Failed), P::OperationFailed},
  };
  for (const Case& c : cases) EXPECT_EQ(platform_error_of(c.error), c.expected) << c.error.describe();
}

}  // namespace
}  // namespace vz::terminals
