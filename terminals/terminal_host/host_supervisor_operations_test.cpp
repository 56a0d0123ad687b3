// The supervisor's operations for the window's commands: restarting the
// host (a real one that goes, and hosts that do not), status and kill.

#include <gtest/gtest.h>

#include <csignal>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "libs/pty_host/client/host_discovery.hpp"
#include "libs/pty_host/client/testing/fake_host.hpp"
#include "libs/pty_host/host_files.hpp"
#include "terminals/terminal_host/host_supervisor.hpp"
#include "terminals/terminal_host/host_supervisor_test_fixture.hpp"
#include "terminals/terminal_host/host_terminal_backend.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using pty::testing::FakeHost;

const fs::path kRestartHostProgram = VZ_PTY_HOST_PROGRAM;

// A process that stands in for a host that does not go when asked, on the
// shared child process helper's reaper.
vz::testing::ChildCommand stand_in_command(const char* script) {
  return vz::testing::ChildCommand{
      .program = "/bin/sh", .arguments = {"-c", script}, .output = vz::testing::ChildCommand::Output::Discarded};
}

// These tests run on the machine's clock, since restart() waits by polling and signalling
// processes that exist outside the test.
class SupervisorOperationsTest : public testing::HostSupervisorFixture {
 protected:
  std::shared_ptr<HostSupervisor> make(bool persistent, std::optional<fs::path> program) {
    SupervisorTimings timings;
    // restart() spends up to this long waiting for the old host to stop accepting connections and
    // exit before it sends a signal. The fake host keeps accepting, so the cases below use up the
    // whole wait; 300 ms keeps them short.
    timings.restart_wait = std::chrono::milliseconds(300);
    return make_supervisor(started_gate(clock, persistent), std::move(program), clock, timings);
  }

  core::SystemClock clock;
};

// Runs restart() against a host program that obeys the shutdown request, so the old process has to
// be gone, another pid adopted and the open terminal told how it ended.
TEST_F(SupervisorOperationsTest, ARestartReplacesTheRealHostAndEndsItsTerminalsAsTerminated) {
  auto supervisor = make(true, kRestartHostProgram);
  HostTerminalBackend backend(supervisor, blocking, clock);
  auto spawned = run(backend.spawn_with_fallback(pty::CreateArgs{.session_id = core::Uuid::v4(),
                                                                 .owner_tag = "owner",
                                                                 .launch = {.executable = "/bin/sh",
                                                                            .arguments = {"-c", "exec sleep 60"},
                                                                            .working_directory = "/",
                                                                            .environment = {}},
                                                                 .fallback = std::nullopt,
                                                                 .hook_secret = std::nullopt}));
  ASSERT_TRUE(spawned);
  // The output is taken before the restart, because the exit event read further down arrives on
  // this stream.
  auto output = run(spawned->session->take_output());
  ASSERT_TRUE(output);
  const std::int32_t old_pid = supervisor->current()->client.host_pid();

  run(supervisor->restart());
  ASSERT_TRUE(supervisor->current());
  EXPECT_NE(supervisor->current()->client.host_pid(), old_pid);
  EXPECT_TRUE(host_process_gone(old_pid));
  std::optional<pty::TerminalExitStatus> last;
  // Reads until the stream ends and keeps the last exit. Its status is the one restart() hands to
  // the router before it kills the sessions.
  while (auto event = run((*output)->recv())) {
    if (auto* exited = std::get_if<pty::TerminalOutputEvent::Exited>(&event->payload)) last = exited->status;
  }
  EXPECT_EQ(last, (pty::TerminalExitStatus{std::nullopt, "terminated"}));
  auto status = run(supervisor->status());
  EXPECT_EQ(status.mode, SupervisorStatus::Mode::Host);
  EXPECT_EQ(status.host.pid, supervisor->current()->client.host_pid());
  // The `sleep 60` session belonged to the old host, so the new one starts with none.
  EXPECT_EQ(status.host.sessions, 0u);
}

// The fake host answers from this test's process but reports the pid of a separate shell. Asking
// it to shut down therefore never ends that shell, and restart() has to go on to the signals.
TEST_F(SupervisorOperationsTest, AHostThatDoesNotGoIsEndedOnlyWhileItsNumberIsStillThatHost) {
  struct Case {
    std::string name;
    const char* script;
    bool recorded_before_it_started;  // the record is older than the process
    bool ended;
  };
  // The shell that ignores SIGTERM makes the loop reach SIGKILL. The last one must receive no
  // signal, since its record cannot describe it.
  const std::vector<Case> cases = {
      {"goes on SIGTERM", "exec sleep 60", false, true},
      {"ignores SIGTERM", "trap '' TERM; exec sleep 60", false, true},
      {"a process that started after the record", "exec sleep 60", true, false},
  };
  for (const Case& c : cases) {
    vz::testing::ChildProcess stand_in(stand_in_command(c.script));
    ASSERT_TRUE(stand_in.started()) << c.name;
    FakeHost::Options options;
    options.pid = stand_in.pid();
    options.write_record = false;
    auto host = FakeHost::start(io.get_executor(), data_dir(), options);
    ASSERT_TRUE(host) << c.name;
    pty::HostInfo record;
    record.pid = stand_in.pid();
    // The check accepts a process that started up to 1000 ms after the recorded time. A record of
    // 1'000 allows starts up to 2'000 ms after the Unix epoch, so a shell started now is refused;
    // a record one second ahead of now is accepted.
    record.started_at = c.recorded_before_it_started ? 1'000 : static_cast<std::uint64_t>(clock.now_unix_ms()) + 1'000;
    record.app_version = "1.2.3";
    record.boot_id = pty::boot_id();
    const fs::path info = pty::HostPaths(data_dir()).info();
    ASSERT_TRUE(pty::HostInfo::write(record, info));

    // With no host program the final ensure() can only fall back, so no new host writes a record
    // that would blur the check on the file.
    auto supervisor = make(true, std::nullopt);
    run(supervisor->restart());
    const bool gone = c.ended ? stand_in.wait_for(std::chrono::seconds(20)).has_value() : !stand_in.running();
    EXPECT_EQ(gone, c.ended) << c.name;
    EXPECT_EQ(fs::exists(info), !c.ended) << c.name << ": the record goes only with its host";
    if (!c.ended) {
      // This shell was spared by restart(), so the test has to end it itself.
      stand_in.kill();
      stand_in.wait();
    }
    (*host)->stop();
    supervisor->shutdown();
    fs::remove_all(data_dir());
  }
}

TEST_F(SupervisorOperationsTest, StatusAndKillWithoutAHost) {
  auto off = make(false, std::nullopt);
  EXPECT_EQ(run(off->status()).mode, SupervisorStatus::Mode::Disabled);
  EXPECT_EQ(run(off->kill(core::Uuid::v4())), pty::ClientResult<void>{}) << "no host: nothing to end";
  auto on = make(true, std::nullopt);
  EXPECT_EQ(run(on->status()).mode, SupervisorStatus::Mode::NotStarted);
  EXPECT_FALSE(run(on->ensure()));
  auto status = run(on->status());
  EXPECT_EQ(status.mode, SupervisorStatus::Mode::InProcess);
  // The recorded fall-back reason wins; ConnectFailed is reported only when there is a back-off
  // and no fall-back.
  EXPECT_EQ(status.reason, UnavailableReason::Missing);
  EXPECT_EQ(run(on->detach_all()), pty::ClientResult<void>{});
}

}  // namespace
}  // namespace vz::terminals
