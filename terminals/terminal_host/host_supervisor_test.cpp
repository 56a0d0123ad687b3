/*
 * Checks which hosts the supervisor adopts, starts, lets go or gives up, against fake hosts inside
 * the test process, a scripted host program and the real one. Tests drive coroutines on one
 * io_context, to completion with run or step by step with turn_until, then read the supervisor's
 * state, the fake host's recorded requests and the data folder. With a manual clock, waiting code
 * stands still until the test advances the time. Hosts leave their records in the shared data
 * folder, so tests that loop over cases empty it first.
 */
#include "terminals/terminal_host/host_supervisor.hpp"
#include "terminals/terminal_host/host_startup.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "libs/core/log.hpp"
#include "libs/pty_host/client/host_discovery.hpp"
#include "libs/pty_host/client/testing/fake_host.hpp"
#include "libs/pty_host/host_files.hpp"
#include "terminals/terminal_host/host_supervisor_test_fixture.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using pty::testing::Answer;
using pty::testing::FakeHost;

const fs::path kFakeHostProgram = VZ_FAKE_PTY_HOST;
const fs::path kRealHostProgram = VZ_PTY_HOST_PROGRAM;

// Gives fixed ids that differ only in their last byte, so a test and its fake host can name the
// same session: session(1) is fifteen zero bytes and then 1.
core::Uuid session(std::uint8_t n) {
  core::Uuid::ByteArray bytes{};
  bytes[15] = n;
  return core::Uuid(bytes);
}

// For tests on the machine's clock: the limits stay (a loaded machine may
// need them), only the pause between reconnection attempts is short.
SupervisorTimings quick() {
  SupervisorTimings t;
  t.reconnect_pause = std::chrono::milliseconds(50);
  return t;
}

class SupervisorTest : public testing::HostSupervisorFixture {
 protected:
  std::shared_ptr<HostSupervisor> make(bool persistent, std::optional<fs::path> program, const core::Clock& clock,
                                       SupervisorTimings timings = quick()) {
    // The newest gate is the last one in the list, so a test can flip the switch of the supervisor
    // it just made through gates.back().
    gates.push_back(started_gate(clock, persistent));
    auto supervisor = make_supervisor(gates.back(), std::move(program), clock, timings);
    // Supervisors made in one test report into the same list, so its size counts the announcements
    // of all of them together.
    supervisor->set_on_unavailable([this](UnavailableReason reason) { announced.push_back(reason); });
    return supervisor;
  }

  // The fake host runs on the test's own io_context and in its process, so it answers only while
  // the test turns that context. A failed start is reported here and gives null.
  std::shared_ptr<FakeHost> fake_host(FakeHost::Options options = {}) {
    auto started = FakeHost::start(io.get_executor(), data_dir(), options);
    EXPECT_TRUE(started) << (started ? "" : started.error().describe());
    return started ? *started : nullptr;
  }

  // Runs at most one handler per turn, waiting up to 10 ms for it, until the condition holds. The
  // condition is evaluated once more after the loop, so one that has side effects must still hold
  // on that extra call.
  template <typename Ready>
  void turn_until(Ready ready, int turns = 2'000'000) {
    for (int i = 0; i < turns && !ready(); ++i) {
      // An io_context that ran out of work stays stopped, and without this call the next run would
      // return at once.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    // A failed assertion leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(ready()) << "condition never held";
  }

  core::SystemClock system_clock;
  core::ManualClock manual_clock;
  std::vector<std::shared_ptr<HostGate>> gates;
  std::vector<UnavailableReason> announced;
};

// Disabled is an answer and not a failure: it is neither kept as a fall-back nor announced. The
// missing record shows that the given program was not run.
TEST_F(SupervisorTest, WithPersistentTerminalsOffNothingIsStarted) {
  auto supervisor = make(false, kFakeHostProgram, system_clock);
  auto result = run(supervisor->ensure());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), UnavailableReason::Disabled);
  EXPECT_FALSE(supervisor->fallback_reason());
  EXPECT_TRUE(announced.empty());
  EXPECT_FALSE(fs::exists(data_dir() / "host.json"));
}

// The switch decides whether a host may be started, not whether a running one is used. This test
// adopts one with the switch off, then removes the reasons to keep it one by one until the drain
// succeeds.
TEST_F(SupervisorTest, ARunningHostIsAdoptedConfiguredAndLetGoWhenIdle) {
  auto host = fake_host();
  auto supervisor = make(false, std::nullopt, system_clock);
  auto adopted = run(supervisor->ensure());
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->generation, 1u);
  // The fake host reports the pid of the process it runs in, which is the test's own.
  EXPECT_EQ(adopted->client.host_pid(), ::getpid());
  EXPECT_EQ(supervisor->connections()->get(), std::optional<std::uint64_t>(1));
  ASSERT_FALSE(host->requests().empty());
  // The persistence setting goes out before any other request, so the host is configured before it
  // serves a terminal.
  EXPECT_EQ(host->requests().front().call, (pty::Call{pty::SetPersistenceCall{{true}}}));

  // Not idle: a routed terminal, a live session, persistent terminals on.
  auto route = supervisor->router()->register_route(session(1), adopted->generation);
  // A routed terminal stops the drain at its first check, before the host is asked for its
  // sessions.
  EXPECT_FALSE(run(supervisor->drain_if_idle()));
  supervisor->router()->unregister(session(1));
  // With the route gone, the host's list decides. It now names one live session that this
  // supervisor has no route for, and that alone must keep the connection.
  host->set_responder([](const pty::Request& request) {
    pty::SessionInfo live;
    live.session_id = session(2);
    live.alive = true;
    if (request.call.kind() == pty::CallOp::List) return Answer::ok(pty::Reply{pty::SessionsReply{{live}}});
    return pty::testing::default_answer(request.call, 1);
  });
  EXPECT_FALSE(run(supervisor->drain_if_idle()));
  // An empty responder puts the default answers back, so the list no longer holds the live
  // session.
  host->set_responder({});
  // Turning the switch on keeps even an idle host; turning it off again leaves nothing that holds
  // this one.
  gates.back()->set_builder_setting(true);
  EXPECT_FALSE(run(supervisor->drain_if_idle()));
  gates.back()->set_builder_setting(false);
  EXPECT_TRUE(supervisor->current());

  EXPECT_TRUE(run(supervisor->drain_if_idle()));
  EXPECT_FALSE(supervisor->current());
  // The copy of the adopted connection taken earlier sees the close too, because both refer to the
  // same client connection.
  EXPECT_TRUE(adopted->client.disconnected());
  EXPECT_EQ(supervisor->connections()->get(), std::nullopt);
  // Detach without a session id covers the whole connection. It is the last request because the
  // drain sends it just before it closes.
  EXPECT_EQ(host->requests().back().call, (pty::Call{pty::DetachCall{{std::nullopt}}}));
  EXPECT_TRUE(announced.empty());
}

// Covers the gap between the drain's first route check, which passes, and the close, which checks
// again under the router's lock.
TEST_F(SupervisorTest, ATerminalRoutedDuringTheDrainKeepsItsHost) {
  auto host = fake_host();
  auto supervisor = make(false, std::nullopt, system_clock);
  auto adopted = run(supervisor->ensure());
  ASSERT_TRUE(adopted);
  std::optional<RouteEnds> late;
  // The terminal is routed while the drain waits for the host's list.
  host->set_responder([&](const pty::Request& request) {
    // Only the first list request registers the route, so a second one would not try to register
    // the same session again.
    if (request.call.kind() == pty::CallOp::List && !late) {
      late = supervisor->router()->register_route(session(1), adopted->generation);
    }
    return pty::testing::default_answer(request.call, 1);
  });
  EXPECT_FALSE(run(supervisor->drain_if_idle()));
  ASSERT_TRUE(late.has_value());
  EXPECT_TRUE(supervisor->current());
  // The refusal has to come before anything is torn down: the connection stays open and current,
  // and the new route stays usable.
  EXPECT_FALSE(adopted->client.disconnected());
  EXPECT_TRUE(supervisor->router()->has_routes());
}

// A record is trusted only when its boot and pid match the host behind it. The switch is off, so a
// rejected record leaves nothing to adopt and nothing may be started.
TEST_F(SupervisorTest, RecordsThatDoNotNameThisHostAreNotAdopted) {
  const struct {
    const char* what;
    std::string boot;
    std::int32_t recorded_pid;  // 0: the host's own
  } cases[] = {
      {"another boot", "boot-of-another-day", 0},
      {"another pid", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_dir());
    auto host = fake_host({.boot_id = c.boot});
    // For the wrong pid the host's own record is read back, changed to pid 1 and written again,
    // while the host that answers still runs under the test's pid.
    if (c.recorded_pid != 0) {
      auto record = pty::HostInfo::read(pty::HostPaths(data_dir()).info());
      ASSERT_TRUE(record);
      record->pid = c.recorded_pid;
      ASSERT_TRUE(pty::HostInfo::write(*record, pty::HostPaths(data_dir()).info()));
    }
    auto supervisor = make(false, std::nullopt, system_clock);
    auto result = run(supervisor->ensure());
    ASSERT_FALSE(result);
    // The reason is Disabled, not ConnectFailed: a host that the record does not name counts as no
    // host at all.
    EXPECT_EQ(result.error(), UnavailableReason::Disabled);
    EXPECT_FALSE(run(supervisor->connect_existing()));
    // The boot is compared from the file alone, so no connection is made. The count is checked for
    // that case only.
    if (c.recorded_pid == 0) {
      EXPECT_EQ(host->accepted(), 0u) << "another boot's host is not even asked";
    }
    // The host is dropped before the next round empties the folder it uses.
    host.reset();
  }
}

// Without a host program, Missing cannot be cured by waiting, so it becomes the kept fall-back and
// not a back-off.
TEST_F(SupervisorTest, ALastingFailureIsKeptAndAnnouncedOnce) {
  auto supervisor = make(true, std::nullopt, system_clock);
  auto first = run(supervisor->ensure());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), UnavailableReason::Missing);
  EXPECT_EQ(supervisor->fallback_reason(), UnavailableReason::Missing);
  ASSERT_EQ(announced.size(), 1u);
  // The window gets the reason under its JSON name, together with a schema version.
  EXPECT_EQ(unavailable_payload(announced[0]).dump(), R"({"schemaVersion":1,"reason":"missing"})");
  // Refused at once from now on, and not announced again.
  auto host = fake_host();
  auto second = run(supervisor->ensure());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), UnavailableReason::Missing);
  // A host is running by now, and the count of zero proves that the kept reason is returned before
  // any connection is tried.
  EXPECT_EQ(host->accepted(), 0u);
  // A restart forgets the failure; a later failure is not announced again.
  supervisor->clear_failures();
  // Called directly to produce a second lasting failure. The announcement flag survives
  // clear_failures(), so the list still holds one entry.
  supervisor->fall_back(UnavailableReason::SpawnFailed);
  EXPECT_EQ(announced.size(), 1u);
  // Logs write this reason with an underscore, while the JSON name for the window is spawnFailed.
  EXPECT_EQ(to_log_name(UnavailableReason::SpawnFailed), "spawn_failed");
}

// The host accepts the connection but refuses the persistence setting. Such a connection must not
// become current, as its host would run with a setting nobody chose.
TEST_F(SupervisorTest, AConnectionThatCannotBeConfiguredIsClosedWithoutBackOff) {
  auto host = fake_host();
  host->set_responder([](const pty::Request& request) {
    if (request.call.kind() == pty::CallOp::SetPersistence) return Answer::error(pty::HostError::too_many_sessions());
    return pty::testing::default_answer(request.call, 1);
  });
  auto supervisor = make(true, kFakeHostProgram, system_clock);
  auto result = run(supervisor->ensure());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), UnavailableReason::ConnectFailed);
  EXPECT_FALSE(supervisor->current());
  // No retry time is set, so the next ensure() may try again at once; the reason is not kept as a
  // fall-back either.
  EXPECT_FALSE(supervisor->retry_at());
  EXPECT_FALSE(supervisor->fallback_reason());
  EXPECT_FALSE(fs::exists(data_dir() / "1.2.3")) << "nothing is started for a host that answers";
}

TEST_F(SupervisorTest, AStartedHostThatLosesTheHostLockLeadsToTheWinner) {
  // The winner holds the host lock; its record is of another boot, so only
  // the started child's exit 3 makes it acceptable.
  ASSERT_TRUE(pty::ensure_private_dir(data_dir()));
  // The outer result tells whether the attempt worked, the inner one whether the lock was free.
  // Both are needed, or the started program could win the lock itself.
  auto held = pty::HostLock::try_acquire(pty::HostPaths(data_dir()).lock());
  ASSERT_TRUE(held && *held);
  auto host = fake_host({.boot_id = "boot-of-another-day"});
  auto supervisor = make(true, kFakeHostProgram, system_clock);
  auto result = run(supervisor->ensure());
  ASSERT_TRUE(result) << static_cast<int>(result.error());
  // The adopted host is the fake one in this process, not the program that was started and gave
  // up.
  EXPECT_EQ(result->client.host_pid(), ::getpid());
  // The program was copied into the version's folder before it ran, so the copy is there although
  // its process lost.
  EXPECT_TRUE(fs::exists(data_dir() / "1.2.3" / "velmora-pty-host"));
}

// The tests that start a host program run with the scripted one and with
// velmora-pty-host itself.
class StartedHostTest : public SupervisorTest, public ::testing::WithParamInterface<const fs::path*> {
 protected:
  const fs::path& program() const { return *GetParam(); }
};

// The parameters are the addresses of the two paths, and the suffix of a test's name is chosen by
// comparing addresses.
INSTANTIATE_TEST_SUITE_P(Programs, StartedHostTest, ::testing::Values(&kFakeHostProgram, &kRealHostProgram),
                         [](const auto& info) { return info.param == &kFakeHostProgram ? "Scripted" : "Real"; });

// Two calls share one supervisor and a third comes from another one on the same folder. Within a
// supervisor and between supervisors, the calls have to settle on a single process.
TEST_P(StartedHostTest, ConcurrentEnsureCallsStartOneStagedHost) {
  auto supervisor = make(true, program(), system_clock);
  auto other = make(true, program(), system_clock);  // a second application on the same folder
  std::vector<EnsureResult> results;
  for (auto* s : {&supervisor, &supervisor, &other}) {
    // The shared pointer is copied into the callable, which co_spawn keeps until the coroutine
    // ends, so it does not depend on the loop variable.
    asio::co_spawn(
        io, [&, sup = *s]() -> asio::awaitable<void> { results.push_back(co_await sup->ensure()); }, asio::detached);
  }
  turn_until([&] { return results.size() == 3; });
  for (const auto& result : results) ASSERT_TRUE(result) << static_cast<int>(result.error());
  const std::int32_t pid = results[0]->client.host_pid();
  // A pid other than the test's shows that a separate program was started and no in-process host
  // was adopted.
  EXPECT_NE(pid, ::getpid());
  for (const auto& result : results) EXPECT_EQ(result->client.host_pid(), pid);
  auto record = pty::HostInfo::read(pty::HostPaths(data_dir()).info());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pid, pid);
  // The record carries the nonce of the launch: 32 lowercase hexadecimal digits, which is 16
  // bytes.
  ASSERT_TRUE(record->launch_nonce);
  EXPECT_EQ(record->launch_nonce->size(), 32u);
  EXPECT_EQ(record->launch_nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "1.2.3" / "velmora-pty-host"));
  EXPECT_TRUE(announced.empty());
}

// The test holds the spawn lock as another application would. Either the lock is freed and the
// host found then is used, or the wait ends at one fixed deadline.
TEST_F(SupervisorTest, AHeldSpawnLockIsWaitedForWithinOneDeadline) {
  for (bool released : {true, false}) {
    SCOPED_TRACE(released ? "released in time" : "held past the deadline");
    fs::remove_all(data_dir());
    ASSERT_TRUE(pty::ensure_private_dir(data_dir()));
    core::UniqueFd lock(::open((data_dir() / "spawn.lock").c_str(), O_RDWR | O_CREAT, 0600));
    // flock() belongs to the open file description, so a separate open of the same file is shut
    // out even inside this process.
    ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
    core::ManualClock clock;
    auto supervisor = make(true, kFakeHostProgram, clock, SupervisorTimings{});
    std::optional<EnsureResult> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await supervisor->ensure(); }, asio::detached);
    // Time may move only after the coroutine sleeps on the clock; an earlier advance would pass
    // before its wait began.
    turn_until([&] { return clock.pending_waits() > 0; });  // polling the lock
    std::shared_ptr<FakeHost> host;
    if (released) {
      // The holder started a host meanwhile: it is adopted, none is started.
      host = fake_host();
      // The order matters: the host has to be up before the lock is freed, or the supervisor would
      // get the lock, find no host and start one.
      lock.reset();
      clock.advance(std::chrono::milliseconds(25));
      turn_until([&] { return result.has_value(); });
      ASSERT_TRUE(*result);
      EXPECT_EQ((*result)->client.host_pid(), ::getpid());
      // The version's folder is missing, so the program was not even copied.
      EXPECT_FALSE(fs::exists(data_dir() / "1.2.3"));
    } else {
      // After 4900 ms the call is still polling, and 100 ms more ends it. The polls therefore
      // count against one limit of about 5 s and do not renew it.
      clock.advance(std::chrono::milliseconds(4900));
      turn_until([&] { return clock.pending_waits() > 0; });
      EXPECT_FALSE(result.has_value());
      clock.advance(std::chrono::milliseconds(100));
      turn_until([&] { return result.has_value(); });
      ASSERT_FALSE(*result);
      // Running out of time for the lock counts as a failed start, even though no program was run.
      EXPECT_EQ(result->error(), UnavailableReason::SpawnFailed);
    }
    supervisor->shutdown();
    turn_until([&] { return true; });
  }
}

TEST_F(SupervisorTest, FailedConnectionsBackOffOnTheClock) {
  std::vector<std::string> lines;
  // Keeps only the retry lines, since other log lines would upset the count below.
  core::set_log_sink([&](std::string_view line) {
    if (line.find("connect_retry") != std::string_view::npos) lines.emplace_back(line);
  });
  auto supervisor = make(true, std::nullopt, manual_clock, SupervisorTimings{});
  const auto start = manual_clock.now_monotonic();
  // Each wait is twice the one before it, until 32 s is cut to the limit of 30 s, where it stays.
  const int waits[] = {1, 2, 4, 8, 16, 30, 30};
  for (int seconds : waits) {
    supervisor->back_off();
    // The clock does not move in this loop, so every retry time is measured from the same instant
    // and shows the length of its wait directly.
    EXPECT_EQ(supervisor->retry_at(), manual_clock.now_monotonic() + std::chrono::seconds(seconds));
  }
  // The sink refers to a local vector and has to be removed before that vector goes away.
  core::set_log_sink({});
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[0].find("wait_ms=1000"), std::string::npos);
  EXPECT_NE(lines[2].find("wait_ms=4000"), std::string::npos);
  EXPECT_NE(lines[6].find("wait_ms=30000"), std::string::npos);

  // Inside the window the socket is not touched.
  auto host = fake_host();
  // The last back_off() set the retry time 30 s ahead, so this call is refused by the window
  // alone, although a host is now listening.
  auto refused = run(supervisor->ensure());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), UnavailableReason::ConnectFailed);
  EXPECT_EQ(host->accepted(), 0u);
  // A back-off passes with time, so it must not turn into a lasting fall-back.
  EXPECT_FALSE(supervisor->fallback_reason());
  // After it, a success clears the back-off: the next wait is 1 s again.
  manual_clock.advance(std::chrono::seconds(30));
  ASSERT_TRUE(run(supervisor->ensure()));
  EXPECT_FALSE(supervisor->retry_at());
  supervisor->back_off();
  // Back to the first step: success dropped the whole back-off, its doubled next delay included.
  EXPECT_EQ(supervisor->retry_at(), manual_clock.now_monotonic() + std::chrono::seconds(1));
  EXPECT_GT(manual_clock.now_monotonic(), start);
}

// The killed host cannot report anything, so its terminals' end has to come from the supervisor
// noticing the lost connection.
TEST_P(StartedHostTest, AKilledHostEndsItsTerminalsAndAnotherIsStarted) {
  auto supervisor = make(true, program(), system_clock);
  auto adopted = run(supervisor->ensure());
  ASSERT_TRUE(adopted);
  const std::int32_t first_pid = adopted->client.host_pid();
  // The route has no session behind it in the host, so the exit event it gets can only come from
  // the supervisor's side.
  auto route = supervisor->router()->register_route(session(1), adopted->generation);
  ASSERT_TRUE(route);
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);

  std::optional<pty::TerminalOutputEvent> last;
  // The receiver runs beside the test and keeps the latest event, which is the exit once the
  // output has ended.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto receiver = route->output->receiver();
        while (auto event = co_await receiver->recv()) last = std::move(event);
      },
      asio::detached);
  turn_until([&] { return route->output->ended(); });
  ASSERT_TRUE(last);
  const auto* exited = std::get_if<pty::TerminalOutputEvent::Exited>(&last->payload);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->status, host_stopped_exit());
  EXPECT_EQ(exited->status.signal, "terminal host stopped");

  // The routes are finished before the new host is started, so its arrival has to be waited for
  // separately.
  turn_until([&] {
    auto now = supervisor->current();
    return now && now->client.host_pid() != first_pid;
  });
  // A new connection gets a higher generation, which sets it apart from the one that was lost.
  EXPECT_GT(supervisor->current()->generation, adopted->generation);
  // A host that dies and is replaced is no reason to tell the user that terminals are unavailable.
  EXPECT_TRUE(announced.empty());
  EXPECT_FALSE(supervisor->fallback_reason());
}

// The reconnected host has the same pid as the lost one, so the terminal is attached again and
// sees a replay where it would otherwise see an exit.
TEST_F(SupervisorTest, ALostConnectionToALiveHostIsReattached) {
  const core::Uuid id = session(1);
  auto host = fake_host();
  auto supervisor = make(false, std::nullopt, manual_clock, SupervisorTimings{});
  auto adopted = run(supervisor->ensure());
  ASSERT_TRUE(adopted);
  auto route = supervisor->router()->register_route(id, adopted->generation);
  ASSERT_TRUE(route);

  // The host drops every connection but its process (this one) lives on.
  host->stop();
  // Waits until the supervisor has dropped the connection too; a host started sooner could be
  // mistaken for the old one.
  turn_until([&] { return !host->listening() && !supervisor->current(); });
  // The new fake host reports this process's pid as the old one did, so to the supervisor it is
  // the same host answering again.
  host = fake_host();
  // No handler runs between the start and this call, so the first attach already gets this answer
  // with the screen "ok".
  host->set_responder([&](const pty::Request& request) {
    if (request.call.kind() != pty::CallOp::Attach) return pty::testing::default_answer(request.call, 1);
    pty::Snapshot snapshot;
    snapshot.session_id = id;
    snapshot.alive = true;
    snapshot.screen = {'o', 'k'};
    return Answer::ok(pty::Reply{pty::AttachedReply{snapshot}});
  });
  std::optional<pty::TerminalOutputEvent> replay;
  turn_until([&] {
    // Time passes for the pauses between attempts until one reconnects.
    if (!supervisor->current()) manual_clock.advance(std::chrono::milliseconds(50));
    // Only the first event is kept, because it has to be the replay itself.
    if (!replay)
      if (auto taken = route->output->try_take()) replay = std::move(taken->event);
    return replay.has_value();
  });
  const auto* output = std::get_if<pty::TerminalOutputEvent::Output>(&replay->payload);
  ASSERT_NE(output, nullptr);
  // The replay starts with the reset prefix, so the old screen is cleared before the host's
  // snapshot is drawn.
  EXPECT_EQ(std::string(output->bytes.begin(), output->bytes.end()), std::string(kScreenResetPrefix) + "ok");
  ASSERT_TRUE(supervisor->current());
  // The host is the same but the connection is new, so the generation goes from 1 to 2 and the
  // route was bound to it.
  EXPECT_EQ(supervisor->current()->generation, 2u);
  EXPECT_TRUE(supervisor->router()->has_routes());
}

// In both cases the old pid still exists, so the supervisor cannot give up early on a dead
// process. It has to run out of attempts or meet a different host.
TEST_F(SupervisorTest, ALostHostThatDoesNotComeBackEndsItsTerminals) {
  // Nobody accepting means that every attempt is used, with four pauses of 1 s between them.
  // Another host ends the search at the first connection, after one pause at most.
  const struct {
    const char* what;
    bool another_host;  // a host of another pid answers the reconnection
    int min_pauses;     // 1 s pauses before giving up
    int max_pauses;
  } cases[] = {
      {"alive but not accepting", false, 4, 4},
      // The first attempt may come before the other host is up.
      {"another host answers", true, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data_dir());
    core::ManualClock clock;
    auto host = fake_host();
    auto supervisor = make(false, std::nullopt, clock, SupervisorTimings{});
    auto adopted = run(supervisor->ensure());
    ASSERT_TRUE(adopted);
    auto route = supervisor->router()->register_route(session(1), adopted->generation);
    ASSERT_TRUE(route);
    host->stop();
    turn_until([&] { return !host->listening() && !supervisor->current(); });
    if (c.another_host) host = fake_host({.pid = 1});  // pid 1 always exists
    // Time moves only while nothing else can happen.
    const auto start = clock.now_monotonic();
    std::optional<pty::TerminalOutputEvent> last;
    // Takes the waiting events before it asks whether the output has ended, so the final exit is
    // not missed.
    turn_until([&] {
      while (auto taken = route->output->try_take()) last = std::move(taken->event);
      if (route->output->ended()) return true;
      io.restart();
      // The clock moves by 50 ms only when no handler was ready. Work in progress therefore costs
      // no manual time, and the measured wait is made of the pauses.
      if (io.poll() == 0) clock.advance(std::chrono::milliseconds(50));
      return false;
    });
    const auto waited = clock.now_monotonic() - start;
    EXPECT_GE(waited, std::chrono::seconds(c.min_pauses));
    // The extra 500 ms leaves room for the 50 ms steps without letting a further 1 s pause go
    // unseen.
    EXPECT_LT(waited, std::chrono::seconds(c.max_pauses) + std::chrono::milliseconds(500));
    ASSERT_TRUE(last);
    EXPECT_EQ(std::get<pty::TerminalOutputEvent::Exited>(last->payload).status, host_stopped_exit());
    if (c.another_host) {
      // The other host is kept as the current one, even though the lost host's terminals have
      // ended.
      ASSERT_TRUE(supervisor->current());
      EXPECT_EQ(supervisor->current()->client.host_pid(), 1);
    }
    supervisor->shutdown();
    host.reset();
  }
}

// Letting go ends the connection, not the process: the same pid is found again afterwards, with
// the switch still off.
TEST_P(StartedHostTest, AnIdleHostStartedEarlierIsLetGoWhenPersistentTerminalsAreOff) {
  // An earlier run started the host with persistent terminals on.
  auto earlier = make(true, program(), system_clock);
  auto started = run(earlier->ensure());
  ASSERT_TRUE(started);
  const std::int32_t pid = started->client.host_pid();
  earlier->shutdown();
  // The copy of the connection is closed as well, so the earlier run holds nothing open while the
  // host process goes on.
  started->client.close();

  auto now = make(false, program(), system_clock);
  auto listed = run(now->list());  // adopts, lists, and lets the idle host go
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // list() tries the drain after it has its answer, so the connection it adopted for the question
  // is already gone.
  EXPECT_FALSE(now->current());
  auto adopted = run(now->ensure());  // still running: adopted again, not started
  ASSERT_TRUE(adopted);
  // The equal pid shows that the first drain left the process running and that no second host was
  // started.
  EXPECT_EQ(adopted->client.host_pid(), pid);
  EXPECT_TRUE(run(now->drain_if_idle()));
  EXPECT_TRUE(announced.empty());
}

// Collects the number after each "line" in order, so "line7 line8" gives 7 and 8. A "line" with no
// digit behind it is skipped.
std::vector<int> line_numbers(std::string_view text) {
  std::vector<int> out;
  for (auto at = text.find("line"); at != std::string_view::npos; at = text.find("line", at + 4)) {
    int n = 0;
    std::size_t i = at + 4;
    if (i >= text.size() || text[i] < '0' || text[i] > '9') continue;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') n = n * 10 + (text[i++] - '0');
    out.push_back(n);
  }
  return out;
}

// Lets the terminal fall behind a real host, then sorts the numbered lines by whether they came
// before, in or after the replayed screen. Gaps or repeats in the numbers would show a fault in
// the hand-over.
TEST_F(SupervisorTest, ATerminalThatFallsBehindTheRealHostIsReplayedWithoutRepeats) {
  auto supervisor = make(true, kRealHostProgram, system_clock);
  auto adopted = run(supervisor->ensure());
  ASSERT_TRUE(adopted);
  const core::Uuid id = core::Uuid::v4();
  auto route = supervisor->router()->register_route(id, adopted->generation);
  ASSERT_TRUE(route);
  pty::TerminalLaunch launch;
  launch.executable = "/bin/sh";
  // One line per output chunk, paced by the program; then it waits for input.
  launch.arguments = {"-c", "for i in $(seq 1 300); do echo line$i; sleep 0.002; done; read x"};
  launch.working_directory = "/";
  auto created = run(adopted->client.call(pty::Call{pty::CreateCall{{id, "", launch, std::nullopt, std::nullopt}}}));
  ASSERT_TRUE(created) << created.error().describe();

  // The terminal reads nothing until the router has started a resync.
  turn_until([&] { return supervisor->router()->background_tasks() > 0; });
  std::vector<int> before;
  std::vector<int> replayed;
  std::vector<int> after;
  bool replay_seen = false;
  turn_until([&] {
    while (auto taken = route->output->try_take()) {
      const auto* output = std::get_if<pty::TerminalOutputEvent::Output>(&taken->event.payload);
      if (output == nullptr) continue;
      const std::string text(output->bytes.begin(), output->bytes.end());
      // The reset prefix at the start of a chunk is what tells a replay from ordinary output.
      const bool replay = text.starts_with(kScreenResetPrefix);
      auto numbers = line_numbers(text);
      // Ordinary output counts as "before" until the first replay has been seen, and as "after"
      // from then on.
      auto& into = replay ? replayed : (replay_seen ? after : before);
      into.insert(into.end(), numbers.begin(), numbers.end());
      replay_seen = replay_seen || replay;
    }
    const bool last_seen = (!replayed.empty() && replayed.back() == 300) || (!after.empty() && after.back() == 300);
    return replay_seen && last_seen;
  });
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(replayed.empty());
  // What was delivered before the gap must run on without a hole: after 41 only 42 may follow.
  for (std::size_t i = 1; i < before.size(); ++i) EXPECT_EQ(before[i], before[i - 1] + 1);
  // After the replay, only lines the replayed screen did not show, once each.
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_GT(after[i], replayed.back());
    if (i > 0) {
      EXPECT_EQ(after[i], after[i - 1] + 1);
    }
  }
  (void)run(adopted->client.kill(id));
}

// Listing separates three states: no host gives an empty list, a reachable one gives its sessions,
// and one that seems to run but stays silent gives an error.
TEST_F(SupervisorTest, ListingNeverStartsAHost) {
  auto supervisor = make(true, kFakeHostProgram, manual_clock, SupervisorTimings{});
  auto empty = run(supervisor->list());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fs::exists(data_dir() / "host.json"));

  // A live host that does not answer: it seems to run but cannot be reached.
  auto host = fake_host({.control_hello = pty::testing::HelloAnswer::Silent});
  std::optional<pty::ClientResult<std::vector<pty::SessionInfo>>> unreachable;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { unreachable = co_await supervisor->list(); }, asio::detached);
  // Both waits must be pending before the clock moves; otherwise the limit could be set after the
  // advance and not run out.
  turn_until([&] { return host->accepted() == 1 && manual_clock.pending_waits() >= 2; });  // limit and hello wait
  manual_clock.advance(std::chrono::seconds(2));  // the connection attempt's limit
  turn_until([&] { return unreachable.has_value(); });
  ASSERT_FALSE(*unreachable);
  // An empty list here would claim that no sessions exist, while the silent host may still hold
  // some.
  EXPECT_EQ(unreachable->error().kind, pty::ClientErrorKind::Disconnected);
  EXPECT_TRUE(run(supervisor->host_may_be_running()));
  // Even an unreachable host does not make list() start another one.
  EXPECT_FALSE(fs::exists(data_dir() / "1.2.3"));
}

TEST_F(SupervisorTest, StartUpReadiesTheGateAndLetsAnEarlierRunsIdleHostGo) {
  auto host = fake_host();
  // The gate is made here and not with the fixture's helper, because the step to "ready" is part
  // of what the test checks.
  auto gate = std::make_shared<HostGate>(system_clock);  // not ready yet
  auto supervisor = HostSupervisor::create(io.get_executor(), blocking, system_clock,
                                           SupervisorConfig{.data_dir = data_dir(),
                                                            .app_version = "1.2.3",
                                                            .host_program = kFakeHostProgram,
                                                            .gate = gate,
                                                            .router = Router::create(io.get_executor(), system_clock),
                                                            .reaper = reaper.handle(),
                                                            .timings = quick()});
  supervisors.push_back(supervisor);
  run(start_terminal_host(*supervisor, *gate,
                          TerminalHostPreferences{.save_scrollback = false, .keep_agents_running = std::nullopt},
                          std::nullopt));
  EXPECT_TRUE(gate->ready());
  // The stored choice not to save scrollback becomes the supervisor's persistence setting, and the
  // host is told the same in its first request.
  EXPECT_FALSE(supervisor->persistence());
  // The running host was adopted with saved history off, listed, and let go.
  const auto requests = host->requests();
  // At least three requests: the setting, the list and the final detach. Further ones may come
  // between, so the last is checked from the back.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].call, (pty::Call{pty::SetPersistenceCall{{false}}}));
  EXPECT_EQ(requests[1].call.kind(), pty::CallOp::List);
  EXPECT_EQ(requests.back().call, (pty::Call{pty::DetachCall{{std::nullopt}}}));
  EXPECT_FALSE(supervisor->current());

  // Without preferences the gate is still marked ready.
  auto other_gate = std::make_shared<HostGate>(system_clock);
  // The temporary pointer behind the reference lives until the whole statement ends, so the
  // supervisor outlasts the run.
  run(start_terminal_host(*make(false, std::nullopt, system_clock), *other_gate, std::nullopt, std::nullopt));
  EXPECT_TRUE(other_gate->ready());
}

// Start-up read the stored switches before the user changed both in the
// window: the user's choices stay.
TEST_F(SupervisorTest, ChoicesMadeDuringStartUpOutliveTheStoredOnes) {
  auto gate = std::make_shared<HostGate>(system_clock);
  auto supervisor = HostSupervisor::create(io.get_executor(), blocking, system_clock,
                                           SupervisorConfig{.data_dir = data_dir(),
                                                            .app_version = "1.2.3",
                                                            .host_program = std::nullopt,
                                                            .gate = gate,
                                                            .router = Router::create(io.get_executor(), system_clock),
                                                            .reaper = reaper.handle(),
                                                            .timings = quick()});
  supervisors.push_back(supervisor);
  // The user's choices come first and are the opposite of the stored ones below, so a stored value
  // that overwrote one would show.
  EXPECT_TRUE(run(supervisor->set_persistence(false)));
  gate->set_builder_setting(true);
  run(apply_stored_preferences(*supervisor, *gate,
                               TerminalHostPreferences{.save_scrollback = true, .keep_agents_running = false},
                               std::nullopt));
  EXPECT_TRUE(gate->ready());
  // Still off, although the stored preferences ask for saved scrollback.
  EXPECT_FALSE(supervisor->persistence());
  EXPECT_EQ(gate->view().builder_setting, std::optional<bool>(true));
  // The user's setting also decides the effective state, not only the stored field.
  EXPECT_TRUE(gate->view().enabled);
}

TEST(SupervisorNames, NoncesAndReasons) {
  auto nonce = launch_nonce();
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 32u);
  EXPECT_EQ(nonce->find_first_not_of("0123456789abcdef"), std::string::npos);
  // These are the names the window receives, so changing one changes what it has to understand.
  const std::pair<UnavailableReason, std::string_view> names[] = {{UnavailableReason::Missing, "missing"},
                                                                  {UnavailableReason::SpawnFailed, "spawnFailed"},
                                                                  {UnavailableReason::ConnectFailed, "connectFailed"},
                                                                  {UnavailableReason::Storage, "storage"},
                                                                  {UnavailableReason::Disabled, "disabled"}};
  for (const auto& [reason, name] : names) EXPECT_EQ(to_json_name(reason), name);
  // Zero names no single process and counts as gone, while the test's own pid has to count as
  // alive.
  EXPECT_TRUE(host_process_gone(0));
  EXPECT_FALSE(host_process_gone(::getpid()));
}

}  // namespace
}  // namespace vz::terminals
