#include "libs/process/pty_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/killed_writer.hpp"
#include "tests/support/process_gone.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::pty {
namespace {

// The parent's descriptor 3 holds a file of its own (a database, say) when a
// child's set-up fails before its exec-error pipe sits on descriptor 3: the
// start must report the child's errno, and the file must stay untouched.
// The start runs in a helper process of the test, which may take over
// descriptor 3 without disturbing this program's own; the helper reaps the
// failed child itself.
TEST(StartOnSlave, ASetUpFailureComesBackThroughThePipeAndNowhereElse) {
  vz::testing::TempDir dir;
  const auto database = dir / "database";
  enum : int { Reported = 0, NoFile = 10, TakenForStarted = 11, WrongError = 12, NotForked = 13 };

  const pid_t helper = ::fork();
  if (helper == 0) {
    const int file = ::open(database.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (file < 0 || ::dup2(file, 3) < 0) ::_exit(NoFile);
    if (file != 3) ::close(file);
    // Not a terminal: making it the controlling terminal fails in the child.
    const int not_a_terminal = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto started = start_on_slave(
        ProcessCommand{.program = "/bin/true", .arguments = {}, .working_directory = "/", .environment = {}},
        not_a_terminal);
    if (!started) ::_exit(NotForked);
    ::waitpid(started->pid, nullptr, 0);
    if (!started->failed) ::_exit(TakenForStarted);
    ::_exit(started->failed->number == ENOTTY ? Reported : WrongError);
  }
  ASSERT_GT(helper, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), Reported);
  EXPECT_EQ(std::filesystem::file_size(database), 0u);
}

constexpr std::string_view kProgramVariable = "VZ_DIES_WITH_PARENT_PROGRAM";

// This test program, started again as the program of the test below, stands
// in for the program: it starts two children and is then killed, as a crash
// would end the program. The child that was to die with it is gone at once;
// the one that was not (a daemon meant to outlive the program) runs on
// until the test ends it.
TEST(StartWithPipes, AChildThatDiesWithItsParentEndsWhenTheProgramIsKilled) {
  vz::testing::TempDir dir;
  vz::testing::KillableWriter program("StartWithPipesProgram.StartsTwoChildrenUntilKilled", kProgramVariable,
                                      dir.path());
  ASSERT_TRUE(program.started());
  std::int32_t dying = 0;
  std::int32_t staying = 0;
  ASSERT_TRUE(program.read_ack(dying));
  ASSERT_TRUE(program.read_ack(staying));
  ASSERT_GT(dying, 0);
  ASSERT_GT(staying, 0);
  ASSERT_TRUE(program.kill_and_reap());
  EXPECT_TRUE(vz::testing::ends_soon(dying)) << "a child started to die with the program outlived it";
  EXPECT_EQ(::kill(staying, 0), 0) << "a child meant to outlive the program was ended with it";
  ::kill(staying, SIGKILL);
  EXPECT_TRUE(vz::testing::ends_soon(staying));
}

TEST(StartWithPipesProgram, StartsTwoChildrenUntilKilled) {
  if (std::getenv(std::string(kProgramVariable).c_str()) == nullptr) {
    GTEST_SKIP() << "started only by AChildThatDiesWithItsParentEndsWhenTheProgramIsKilled";
  }
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (const bool dies : {true, false}) {
    auto started = start_with_pipes(ProcessCommand{.program = "/bin/sleep",
                                                   .arguments = {"60"},
                                                   .working_directory = "/",
                                                   .environment = {},
                                                   .dies_with_parent = dies},
                                    PipedStdio{.input = null, .output = null, .error = null});
    const std::int32_t pid = started && !started->failed ? started->pid : 0;
    ASSERT_TRUE(vz::testing::write_all(vz::testing::kAckDescriptor, &pid, sizeof pid));
  }
  for (;;) ::pause();
}

}  // namespace
}  // namespace vz::pty
