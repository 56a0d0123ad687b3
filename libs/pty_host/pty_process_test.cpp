#include "libs/pty_host/pty_process.hpp"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace vz::pty
