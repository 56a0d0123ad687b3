/*
 * Exercises staging against real files in a temporary folder and starting against real child
 * processes. The staging tests share one small shell script as the host program and look at the
 * resulting file, its mode and its inode. The process tests start /bin/sh or /bin/sleep through a
 * reaper and check what the child saw of itself, how its end is reported and what becomes of it
 * when the reaper goes. They rely on Linux's /proc.
 */
#include "terminals/terminal_host/host_staging.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <poll.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/process/process_exit_signal.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

namespace fs = std::filesystem;
using vz::testing::read_file;
using vz::testing::TempDir;

TEST(HostStaging, VersionsMustBeOneSafePathComponent) {
  // 64 bytes is the longest version accepted; the 65 below are one too many.
  const std::string longest(64, '7');
  for (std::string_view good : {std::string_view("1.4.2"), std::string_view("1.4.2-beta.3"),
                                std::string_view("2.0.0+build.7"), std::string_view(longest)}) {
    EXPECT_TRUE(valid_version(good)) << good;
  }
  const std::string too_long(65, '1');
  for (std::string_view bad :
       {std::string_view(""), std::string_view(too_long), std::string_view(".hidden"), std::string_view("1.0/2"),
        std::string_view("1 0"), std::string_view(".."), std::string_view("1.0\n")}) {
    EXPECT_FALSE(valid_version(bad)) << bad;
  }
}

// `reaper` is built from `clock`, so it must stay declared after it: members are destroyed in
// reverse order.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override { program = dir.write("bin/velmora-pty-host", "#!/bin/sh\necho host\n"); }

  // Spelled out by hand, not taken from the staging constants, so that a change of the folder
  // layout fails here.
  fs::path staged() const { return dir / "data" / "1.0.0" / "velmora-pty-host"; }

  TempDir dir;
  fs::path program;
  core::SystemClock clock;
  pty::ChildReaper reaper{clock};
};

// Masks with 07777 so that a stray setuid, setgid or sticky bit would show too. It returns a
// value, so it can use EXPECT but not ASSERT.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(StagingTest, StagesAPrivateCopyAndReusesIt) {
  auto first = stage_pty_host(program, dir / "data", "1.0.0", false);
  ASSERT_EQ(first, staged());
  EXPECT_EQ(read_file(staged()), read_file(program));
  EXPECT_EQ(mode_of(staged()), 0700u);
  EXPECT_EQ(mode_of(staged().parent_path()), 0700u);

  // A matching copy is used as it is (a rewrite would rename a new file in).
  struct stat before {};
  ASSERT_EQ(::stat(staged().c_str(), &before), 0);
  EXPECT_EQ(stage_pty_host(program, dir / "data", "1.0.0", false), staged());
  struct stat after {};
  ASSERT_EQ(::stat(staged().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A damaged copy is replaced; an old temporary file does not get in the way.
  fs::resize_file(staged(), 3);
  dir.write("data/1.0.0/.velmora-pty-host.0000000000000000.tmp", "left over");
  EXPECT_EQ(stage_pty_host(program, dir / "data", "1.0.0", false), staged());
  EXPECT_EQ(read_file(staged()), read_file(program));
  std::size_t temporaries = 0;
  for (const auto& entry : fs::directory_iterator(staged().parent_path())) {
    temporaries += entry.path().filename().string().ends_with(".tmp") ? 1 : 0;
  }
  EXPECT_EQ(temporaries, 1u);  // only the one left over
}

TEST_F(StagingTest, FailedStagingFallsBackToTheProgramOutsideAnImage) {
  // The name exists but is no regular file, which fails whatever the program's digest is. The two
  // calls after it differ only in the image flag.
  fs::create_directories(staged());  // a folder where the copy belongs
  EXPECT_EQ(stage_pty_host(program, dir / "data", "1.0.0", false), program);
  EXPECT_EQ(stage_pty_host(program, dir / "data", "1.0.0", true), std::nullopt);
  // Refused for its leading dot, before the program is read.
  EXPECT_EQ(stage_pty_host(program, dir / "data", "../up", false), program);
  // A version not used before, so the folder made above plays no part: the failure comes from
  // opening the missing program.
  EXPECT_EQ(stage_pty_host(dir / "missing", dir / "data", "1.0.1", true), std::nullopt);
}

TEST_F(StagingTest, ACopyThatDiffersFromTheDigestIsRemovedNotInstalled) {
  auto digest = sha256_file(program);
  ASSERT_TRUE(digest);
  core::Sha256Digest wrong = *digest;
  // One flipped bit lets the copy itself succeed and fails only the digest check.
  wrong[0] ^= 1;
  // stage_versioned_copy() does not make the folder; stage() does that for it.
  fs::create_directories(staged().parent_path());
  const fs::path temporary = staged().parent_path() / ".velmora-pty-host.1.tmp";
  auto copied = stage_versioned_copy(program, temporary, wrong, staged());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, StagingErrorKind::Mismatch);
  EXPECT_FALSE(fs::exists(staged()));
  // An existing temporary name is never written through.
  dir.write("data/1.0.0/.velmora-pty-host.2.tmp", "someone else's");
  // The digest is right this time, so only the exclusive creation of the taken name can fail.
  auto clash = stage_versioned_copy(program, staged().parent_path() / ".velmora-pty-host.2.tmp", *digest, staged());
  ASSERT_FALSE(clash);
  EXPECT_EQ(read_file(staged().parent_path() / ".velmora-pty-host.2.tmp"), "someone else's");
}

TEST_F(StagingTest, TheStartedHostHasNoStreamsAndAGroupOfItsOwn) {
  const fs::path out = dir / "facts";
  // `$$` stays the main shell's pid inside `$(...)`, so readlink reports that shell's streams and
  // not the pipe of the substitution. Field 5 of /proc/PID/stat is the process group. Only the
  // final echo is redirected, after the streams have been read.
  const std::string script =
      "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2); "
      "g=$(cut -d' ' -f5 /proc/$$/stat); echo \"$a $b $c $g $$ ${VZ_HOST_MARK:-unset} ${HOME:-gone}\" > \"$1\"";
  // The terminals' environment corrections apply to the host too.
  pty::InheritedEnvironment environment;
  environment.overlay.emplace_back("VZ_HOST_MARK", "marked");
  environment.removed.emplace_back("HOME");
  // With `sh -c`, the first word after the script becomes `$0`, so the output path arrives as
  // `$1`.
  auto child = spawn_detached_pty_host(reaper.handle(), "/bin/sh", {"-c", script, "sh", out.string()}, environment);
  ASSERT_TRUE(child) << child.error().message();
  // Waiting for the exit also makes sure the facts file is complete before it is read.
  EXPECT_EQ(child->exit->wait_blocking(), (pty::TerminalExitStatus{0, std::nullopt}));
  std::istringstream facts(read_file(out));
  std::string in, stdout_path, stderr_path, mark, home;
  pid_t group = 0, pid = 0;
  // Same order as the script's echo; a null device path contains no space, so each field is one
  // word.
  facts >> in >> stdout_path >> stderr_path >> group >> pid >> mark >> home;
  EXPECT_EQ(mark, "marked");
  EXPECT_EQ(home, "gone");
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(stdout_path, "/dev/null");
  EXPECT_EQ(stderr_path, "/dev/null");
  EXPECT_EQ(pid, child->pid);
  // A group id equal to its own pid means that the child leads its group.
  EXPECT_EQ(group, child->pid);
  EXPECT_NE(group, ::getpgrp());
  EXPECT_FALSE(child->may_die_with_app);
}

TEST_F(StagingTest, TheReaperWaitsForTheHostAndReportsItsExit) {
  auto child = spawn_detached_pty_host(reaper.handle(), "/bin/sh", {"-c", "exit 3"}, {});
  ASSERT_TRUE(child);
  // Without this wait, poll_child() could look before the shell has ended.
  child->exit->wait_blocking();
  const ChildStatus status = poll_child(*child);
  ASSERT_TRUE(status.exited);
  EXPECT_EQ(status.exit_code, 3);
  // Signal 0 sends nothing and only asks whether the pid exists.
  EXPECT_EQ(::kill(child->pid, 0), -1);  // reaped: not even a zombie

  auto killed = spawn_detached_pty_host(reaper.handle(), "/bin/sleep", {"600"}, {});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(poll_child(*killed).exited);
  kill_child(*killed);
  EXPECT_EQ(killed->exit->wait_blocking().signal, "Killed");
  EXPECT_EQ(poll_child(*killed).exit_code, std::nullopt);
}

// The host outlives the application: the reaper's shutdown leaves it be.
TEST_F(StagingTest, AHostStillRunningOutlivesTheReaper) {
  // A reaper apart from the fixture's, so that the test can destroy it while the host still runs.
  auto owner = std::make_unique<pty::ChildReaper>(clock);
  auto child = spawn_detached_pty_host(owner->handle(), "/bin/sleep", {"600"}, {});
  ASSERT_TRUE(child);
  owner.reset();
  EXPECT_EQ(::kill(child->pid, 0), 0);
  // Not the reaper's any more: the test ends it.
  ASSERT_EQ(::kill(child->pid, SIGKILL), 0);
  // The host is still this process's child, so the test has to wait for it itself. For a child
  // ended by a signal, `si_status` holds the signal number.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED), 0);
  EXPECT_EQ(info.si_status, SIGKILL);

  // A handle with no reaper behind it starts nothing and gives the same error as one that has shut
  // down.
  auto refused = spawn_detached_pty_host(pty::ReaperHandle(), "/bin/sleep", {"600"}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::error_code(ESHUTDOWN, std::system_category()));
}

}  // namespace
}  // namespace vz::terminals
