/*
 * Runs real shell and git processes through the bounded runner and checks what comes back: the
 * environment, the output, the exit code or the kind of failure. The fixture owns the clock, the
 * reaper and the io_context, and its helper drives each call to completion on the test's own
 * thread. Tests that leave a process in the background have the script write its pid to a file, so
 * that the test can look at that process after the runner has answered. The lookup of git is
 * tested last, without the fixture.
 */
#include "agents/process/bounded_command.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<BoundedCommandOutput, BoundedCommandError>;

// The reaper is built from the clock, so the clock must stay declared before it: members are
// constructed in order and destroyed in reverse.
class BoundedCommandTest : public ::testing::Test {
 protected:
  Result run(std::string script, std::chrono::milliseconds timeout = std::chrono::seconds(20),
             std::uint64_t limit = 4'194'304, std::vector<std::string> extra = {}) {
    // `sh` is a bare name, so each run also goes through the lookup on the PATH forwarded from the
    // test's own environment.
    BoundedCommandRequest request{.timeout = timeout,
                                  .program = "sh",
                                  .arguments = {"-c", std::move(script)},
                                  .working_directory = dir_.path(),
                                  .extra_environment_names = std::move(extra),
                                  .output_limit = limit};
    return testing::run_to_completion(
        io_, run_bounded_command_forwarding(std::move(request), reaper_.handle(), {.drain_after_exit = drain_}));
  }
  BoundedCommandError::Kind failure(const Result& result) {
    EXPECT_FALSE(result.has_value());
    // A success has no error to read. Io stands in for it, a kind no caller here expects, so the
    // caller's comparison fails too.
    return result ? BoundedCommandError::Kind::Io : result.error().kind;
  }

  testing::TempDir dir_;
  core::SystemClock clock_;
  pty::ChildReaper reaper_{clock_};
  boost::asio::io_context io_;
  // Read at each `run`, so a test can shorten it beforehand.
  std::chrono::milliseconds drain_{500};
};

TEST_F(BoundedCommandTest, AFixedEnvironmentThatForbidsPrompts) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("VZ_BOUNDED_EXTRA", "copied", 1);
  ::setenv("VZ_BOUNDED_SECRET", "not for helpers", 1);
  ::unsetenv("VZ_BOUNDED_UNSET");
  // One extra name is set and is copied; the other is unset and must be left out, not passed on
  // empty. The third variable is set here but not named, so it must not reach the child.
  auto result = run("env | sort", std::chrono::seconds(20), 4'194'304, {"VZ_BOUNDED_EXTRA", "VZ_BOUNDED_UNSET"});
  ::unsetenv("LC_ALL");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 0);
  for (const char* line : {"LC_ALL=C\n", "LANG=C\n", "GIT_TERMINAL_PROMPT=0\n", "GIT_OPTIONAL_LOCKS=0\n",
                           "GCM_INTERACTIVE=never\n", "VZ_BOUNDED_EXTRA=copied\n"}) {
    EXPECT_NE(result->stdout_bytes.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(result->stdout_bytes.find("VZ_BOUNDED_SECRET"), std::string::npos);
  EXPECT_EQ(result->stdout_bytes.find("VZ_BOUNDED_UNSET"), std::string::npos);
}

TEST_F(BoundedCommandTest, OutcomesTable) {
  struct Case {
    const char* what;
    std::string script;
    std::uint64_t limit;
    std::optional<BoundedCommandError::Kind> failure;
    std::optional<int> code;
  };
  // The limit is inclusive: 4194304 bytes kept are not greater than 4194304, one more byte is. The
  // `sleep 100` after that byte outlasts the 20 s timeout, so a runner that waited for the exit
  // would report TimedOut instead of OutputTooLarge.
  const Case cases[] = {
      {"exactly the limit", "head -c 4194304 /dev/zero", 4'194'304, std::nullopt, 0},
      {"one byte over", "head -c 4194305 /dev/zero; sleep 100", 4'194'304, BoundedCommandError::Kind::OutputTooLarge,
       std::nullopt},
      {"over on standard error", "head -c 2000 /dev/zero >&2", 1000, BoundedCommandError::Kind::OutputTooLarge,
       std::nullopt},
      {"an exit code", "echo out; echo err >&2; exit 3", 100, std::nullopt, 3},
      {"ended by a signal", "kill -KILL $$", 100, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = run(c.script, std::chrono::seconds(20), c.limit);
    if (c.failure) {
      EXPECT_EQ(failure(result), *c.failure) << c.what;
      continue;
    }
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->exit_code, c.code) << c.what;
  }
  auto both = run("echo out; echo err >&2; exit 3");
  EXPECT_EQ(both->stdout_bytes, "out\n");
  EXPECT_EQ(both->stderr_bytes, "err\n");
}

TEST_F(BoundedCommandTest, ADeadlineKillsTheWholeGroup) {
  const fs::path pid_file = dir_ / "helper.pid";
  // `wait` keeps the shell alive past the 300 ms. The sleeping child is not the process the runner
  // started, so only a kill of the group reaches it.
  auto result = run("sleep 1000 & echo $! > '" + pid_file.string() + "'; wait", std::chrono::milliseconds(300));
  EXPECT_EQ(failure(result), BoundedCommandError::Kind::TimedOut);
  const int helper = std::stoi(testing::read_file(pid_file));
  // Killed: gone, or a zombie waiting for whoever adopted it. The kill is
  // sent when the command answers; the helper dies when it next runs, which
  // on a busy machine can be a moment later.
  const auto dead = [&] {
    const std::string stat = testing::read_file("/proc/" + std::to_string(helper) + "/stat");
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain one, hence the search from the end. In `42 (sleep) Z 1` the last `)` is at 9 and the
    // letter at 11.
    return stat.empty() || stat.substr(stat.rfind(')') + 2, 1) == "Z";
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!dead() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(dead());
}

TEST_F(BoundedCommandTest, AHelperLeftHoldingTheOutputCostsAtMostTheDrain) {
  drain_ = std::chrono::milliseconds(100);
  const fs::path pid_file = dir_ / "helper.pid";
  // The background `sleep` inherits both pipes, so neither reaches its end when the shell exits.
  // Reading stops after the drain, and what was captured still counts as complete.
  auto result = run("echo early; sleep 1000 & echo $! > '" + pid_file.string() + "'; exit 4");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->exit_code, 4);
  EXPECT_EQ(result->stdout_bytes, "early\n");
  // After a normal end the helper is left alone.
  const int helper = std::stoi(testing::read_file(pid_file));
  // Signal 0 delivers nothing and only asks whether the process exists. The real kill afterwards
  // keeps it from outliving the test.
  EXPECT_EQ(::kill(helper, 0), 0);
  ::kill(helper, SIGKILL);
}

TEST_F(BoundedCommandTest, AMissingProgramCannotStart) {
  BoundedCommandRequest request{.timeout = std::chrono::seconds(5),
                                .program = "no-such-program-here",
                                .arguments = {},
                                .working_directory = dir_.path(),
                                .extra_environment_names = {},
                                .output_limit = 100};
  // The bare name is found in no PATH folder, so the call fails with ENOENT before any pipe or
  // child is made.
  auto result = testing::run_to_completion(io_, run_bounded_command_forwarding(std::move(request), reaper_.handle()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, BoundedCommandError::Kind::SpawnFailed);
  // The request was moved from, so its paths are set again; the timeout and the limit are plain
  // numbers and keep their values. A program with a slash skips the lookup, so this time the start
  // itself has to fail.
  request.program = "/no/such/program";
  request.working_directory = dir_.path();
  auto absolute = testing::run_to_completion(io_, run_bounded_command_forwarding(std::move(request), reaper_.handle()));
  ASSERT_FALSE(absolute);
  EXPECT_EQ(absolute.error().kind, BoundedCommandError::Kind::SpawnFailed);
}

TEST_F(BoundedCommandTest, ReadingARepositoryRunsNoProgramOfItsOwn) {
  const fs::path repository = dir_ / "repo";
  const fs::path marker = dir_ / "ran";
  fs::create_directories(repository);
  const fs::path monitor = dir_.write("monitor.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(monitor, fs::perms::owner_all);
  ASSERT_EQ(std::system(("git init -q '" + repository.string() + "' && git -C '" + repository.string() +
                         "' config core.fsmonitor '" + monitor.string() + "'")
                            .c_str()),
            0);
  auto git = locate_executable();
  ASSERT_TRUE(git);
  BoundedCommandRequest request{.timeout = std::chrono::seconds(20),
                                .program = *git,
                                .arguments = read_only_git_arguments({"status", "--porcelain"}),
                                .working_directory = repository,
                                .extra_environment_names = {},
                                .output_limit = 4'194'304};
  // Passed as a copy, because the request is used again below.
  auto status = testing::run_to_completion(io_, run_bounded_command_forwarding(request, reaper_.handle()));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0);
  EXPECT_FALSE(fs::exists(marker));
  // The same command without the guard would have run it.
  request.arguments = {"status", "--porcelain"};
  auto unguarded = testing::run_to_completion(io_, run_bounded_command_forwarding(request, reaper_.handle()));
  ASSERT_TRUE(unguarded);
  // Proves that the monitor works at all; otherwise the marker's absence above would show nothing.
  EXPECT_TRUE(fs::exists(marker));
}

TEST(LocateGit, PathThenTheUsualFolders) {
  testing::TempDir dir;
  fs::create_directories(dir / "bin");
  dir.write("bin/git", "#!/bin/sh\n");
  // The empty and the relative entry are skipped, as only absolute folders count. The file needs
  // no execute permission, since the lookup asks only for a regular file.
  EXPECT_EQ(locate_executable(":relative:" + (dir / "bin").string()), dir / "bin" / "git");
  // Without a PATH value only the fixed folders are searched, so the machine needs a git in one of
  // them.
  auto fallback = locate_executable(std::nullopt);
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->string().starts_with("/usr/bin") || fallback->string().starts_with("/usr/local/bin") ||
              fallback->string().starts_with("/bin"));
}

}  // namespace
}  // namespace vz::agents
