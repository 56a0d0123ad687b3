#include "libs/process/session_sweeper.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "tests/support/killed_writer.hpp"
#include "tests/support/process_gone.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/written_pid.hpp"

namespace vz::pty {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSweptProgramVariable = "VZ_SESSION_SWEEPER_PROGRAM";

struct Started {
  std::int32_t sweeper = 0;
  std::int32_t leader = 0;
};

// This test program, started again, stands in for the desktop program: it
// forks its sweeper first, then starts an agent program that runs a tool in
// its own session and another that escapes to a session of its own; then
// it is killed, as a crash would end it. The agent's tool would otherwise
// run on after its leader died with the program.
TEST(SessionSweeper, AnAgentsToolsEndWhenTheProgramIsKilled) {
  vz::testing::TempDir dir;
  vz::testing::KillableWriter program("SessionSweeperProgram.StartsAnAgentUntilKilled", kSweptProgramVariable, dir.path());
  ASSERT_TRUE(program.started());
  Started started;
  ASSERT_TRUE(program.read_ack(started));
  ASSERT_GT(started.sweeper, 0);
  ASSERT_GT(started.leader, 0);
  const std::int32_t tool = vz::testing::written_pid(dir / "tool");
  const std::int32_t escaped = vz::testing::written_pid(dir / "escaped");
  ASSERT_GT(tool, 0);
  ASSERT_GT(escaped, 0);
  ASSERT_FALSE(vz::testing::process_gone(tool));

  ASSERT_TRUE(program.kill_and_reap());
  EXPECT_TRUE(vz::testing::ends_soon(started.leader)) << "the agent program outlived the program";
  EXPECT_TRUE(vz::testing::ends_soon(tool)) << "a tool in the agent's session outlived the program";
  EXPECT_TRUE(vz::testing::ends_soon(started.sweeper)) << "the sweeper outlived its sweeps";
  EXPECT_FALSE(vz::testing::process_gone(escaped)) << "a process of another session was ended";
  ::kill(escaped, SIGKILL);
  EXPECT_TRUE(vz::testing::ends_soon(escaped));
}

TEST(SessionSweeperProgram, StartsAnAgentUntilKilled) {
  const char* folder = std::getenv(std::string(kSweptProgramVariable).c_str());
  if (folder == nullptr) GTEST_SKIP() << "started only by AnAgentsToolsEndWhenTheProgramIsKilled";
  auto sweeper = SessionSweeper::start();
  ASSERT_TRUE(sweeper.has_value());
  core::SystemClock clock;
  ChildReaper reaper(clock, ReaperOptions{.sweeper = *sweeper});
  const fs::path dir(folder);
  const std::string script = "sleep 60 & echo $! > '" + (dir / "tool.tmp").string() + "'; mv '" +
                             (dir / "tool.tmp").string() + "' '" + (dir / "tool").string() +
                             "'; setsid sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 60' '" +
                             (dir / "escaped").string() + "'; exec sleep 60";
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto agent = reaper.handle().start_piped_child(PipedChildStart{
      .command = ProcessCommand{.program = "/bin/sh", .arguments = {"-c", script}, .working_directory = "/", .environment = {}},
      .stdio = PipedStdio{.input = null, .output = null, .error = null},
      .stop = StopState::create()});
  ASSERT_TRUE(agent.has_value());
  const Started ack{.sweeper = (*sweeper)->pid(), .leader = agent->pid};
  ASSERT_TRUE(vz::testing::write_all(vz::testing::kAckDescriptor, &ack, sizeof ack));
  for (;;) ::pause();
}

}  // namespace
}  // namespace vz::pty
