/*
 * Tests the signal schedule on made-up times, the /proc readers on the test process itself, and
 * containment on real shells. The shell tests start a session, read its output until a marker
 * shows that traps and jobs are in place, then stop the tree or let the leader exit, and check
 * which processes survived. Process ids travel from the shell to the test as printed text or
 * through a file.
 */
#include "libs/process/process_tree.hpp"

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "libs/pty_host/pty_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::pty {
namespace {

using namespace std::chrono_literals;
using testing::Collected;
using testing::number_after;
using testing::process_alive;
using testing::shell_launch;

TEST(ContainmentSchedule, SignalsFollowTheStopState) {
  const core::SteadyTime t0{};
  // An empty signal means that the sweep at that time must send nothing.
  struct Step {
    std::chrono::milliseconds at;
    StopLevel level;
    std::optional<int> signal;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"running sends nothing", {{0ms, StopLevel::Running, {}}, {100ms, StopLevel::Running, {}}}},
      {"graceful: SIGTERM sweeps, SIGKILL from 750 ms after the request",
       {{0ms, StopLevel::Running, {}},
        {100ms, StopLevel::Stopping, SIGTERM},
        {200ms, StopLevel::Stopping, SIGTERM},
        {849ms, StopLevel::Stopping, SIGTERM},
        {950ms, StopLevel::Stopping, SIGKILL}}},
      {"no two sweeps within 100 ms",
       {{0ms, StopLevel::Stopping, SIGTERM}, {60ms, StopLevel::Stopping, {}}, {100ms, StopLevel::Stopping, SIGTERM}}},
      {"forced: SIGKILL at once", {{0ms, StopLevel::Forced, SIGKILL}, {100ms, StopLevel::Forced, SIGKILL}}},
      {"forced after a graceful request", {{0ms, StopLevel::Stopping, SIGTERM}, {100ms, StopLevel::Forced, SIGKILL}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new schedule, because the request time and the last sweep stay in the
    // object.
    ContainmentSchedule schedule;
    for (const auto& step : c.steps) {
      EXPECT_EQ(schedule.sweep(t0 + step.at, step.level), step.signal) << "at " << step.at.count() << " ms";
    }
  }
}

TEST(ContainmentSchedule, NextSweepOnlyOnceSomethingWasRequested) {
  const core::SteadyTime t0{};
  ContainmentSchedule schedule;
  EXPECT_EQ(schedule.sweep(t0, StopLevel::Running), std::nullopt);
  // A running session needs no timer: only its exit or a request wakes it.
  EXPECT_EQ(schedule.next_sweep(), std::nullopt);
  // The next sweep counts from the last one sent, not from the first call: 30 ms plus the 100 ms
  // interval gives 130 ms.
  EXPECT_EQ(schedule.sweep(t0 + 30ms, StopLevel::Stopping), SIGTERM);
  EXPECT_EQ(schedule.next_sweep(), t0 + 130ms);
}

TEST(ProcessTable, ReadsThisProcess) {
  auto pids = process_snapshot::pids();
  ASSERT_TRUE(pids.has_value());
  EXPECT_NE(std::find(pids->begin(), pids->end(), ::getpid()), pids->end());
  // Compared with what the kernel reports directly, so swapped group and session fields would show
  // wherever the two ids differ.
  EXPECT_EQ(read_process_ids(::getpid()), (ProcessIds{.session = ::getsid(0), .group = ::getpgrp()}));
  EXPECT_EQ(read_process_ids(-1), std::nullopt);
}

// The start time is read past the name, which may hold spaces and
// parentheses of its own.
TEST(ProcessTable, ReadsAStartTimeWhateverTheName) {
  const auto plain = process_start_ticks(::getpid());
  ASSERT_TRUE(plain.has_value());
  // Linux keeps a thread name in 16 bytes including the final zero, so this buffer holds the whole
  // old name for restoring it later.
  char name[16] = {};
  ::prctl(PR_GET_NAME, name);
  ::prctl(PR_SET_NAME, "a) b (c) 1 2");
  // Splitting the record at the first ')' or at plain spaces would shift the fields here and give
  // another value than before the renaming.
  EXPECT_EQ(process_start_ticks(::getpid()), plain);
  ::prctl(PR_SET_NAME, name);
  EXPECT_EQ(process_start_ticks(-1), std::nullopt);
}

// Zero and negative ids must fail before any kill, where they would select a group or a set of
// processes instead of one leader.
TEST(SignalOwnedSession, RefusesALeaderThatIsNoProcess) {
  EXPECT_EQ(signal_owned_session(0, SIGTERM), std::unexpected(core::PlatformError::OperationFailed));
  EXPECT_EQ(signal_owned_session(-5, SIGTERM), std::unexpected(core::PlatformError::OperationFailed));
}

TEST(SignalOwnedSession, AGroupThatIsGoneCountsAsSignalled) {
  pid_t child = ::fork();
  // _exit ends the child without running the exit handlers or flushing the buffers it inherited
  // from the test.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Reaping matters: until then the dead child still exists as a zombie and its group could still
  // be signalled. Afterwards kill reports ESRCH, which counts as success.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(signal_owned_session(child, SIGTERM));
}

class Containment : public testing::SessionFixture {};

TEST_F(Containment, TrappedTermIsFollowedByKillAfterTheGracePeriod) {
  auto session = start(shell_launch("trap 'echo term-seen' TERM; echo ready; while :; do sleep 0.05; done"));
  auto output = output_of(*session);
  Collected got;
  // Without this wait the SIGTERM could arrive before the shell has set its trap and end it at
  // once.
  ASSERT_TRUE(read_until(*output, got, "ready"));

  const auto requested = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(session->terminate_process_tree()));
  const auto took = std::chrono::steady_clock::now() - requested;
  // Never killed before the grace period; that it ended before the deadline
  // is the result above (the exact moment is tested on a manual clock).
  EXPECT_GE(took, 740ms);

  ASSERT_TRUE(read_to_end(*output, got));
  // Shows that SIGTERM was delivered and survived, so the kill below was really the second stage.
  EXPECT_NE(got.text.find("term-seen"), std::string::npos);
  EXPECT_EQ(got.exit, (TerminalExitStatus{.code = 1, .signal = "Killed"}));
}

TEST_F(Containment, GracefulStopReachesEveryGroupOfTheSession) {
  // With job control on, the job gets a process group of its own.
  auto session = start(shell_launch(
      "set -m; sh -c 'trap \"echo job-term; exit 0\" TERM; echo job-ready; while :; do sleep 0.05; done' & "
      "echo \"job=$! leader=$$\"; trap '' TERM; wait; wait"));
  // The leader ignores SIGTERM, so it stays alive while the job handles the signal. The job prints
  // "job-term" only if its own group was signalled too.
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_until(*output, got, "job-ready"));
  // The job and the leader print independently, so their lines may come in either order and both
  // are waited for.
  ASSERT_TRUE(read_until(*output, got, "leader="));
  const int job = number_after(got.text, "job=");
  const int leader = number_after(got.text, "leader=");
  auto ids = read_process_ids(job);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->session, leader);
  // Checks the setup: if both shared one group, signalling the leader's group alone would pass the
  // test.
  EXPECT_NE(ids->group, leader);

  EXPECT_TRUE(run(session->terminate_process_tree()));
  ASSERT_TRUE(read_to_end(*output, got));
  EXPECT_NE(got.text.find("job-term"), std::string::npos) << got.text;
  EXPECT_FALSE(process_alive(job));
}

TEST_F(Containment, BackgroundJobEndsWithItsLeader) {
  auto session = start(shell_launch("set -m; sleep 30 & echo \"job=$!\"; exit 0"));
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_to_end(*output, got));
  const int job = number_after(got.text, "job=");
  ASSERT_GT(job, 0);
  // The sweeps that follow the leader's exit must not change the status it reported.
  EXPECT_EQ(got.exit->code, 0);
  // The job would sleep for 30 s by itself, so its end within 500 ms must come from the cleanup.
  EXPECT_TRUE(testing::eventually([&] { return !process_alive(job); }, 500ms));
}

TEST_F(Containment, ProcessThatLeftTheSessionIsLeftRunning) {
  vz::testing::TempDir dir;
  // The script writes the id to a temporary name and renames it, so the waiting loop never sees a
  // half-written file. The later exec keeps the process id, so the number stays right for the
  // sleep.
  const auto pid_file = (dir / "escaped.pid").string();
  // The leader waits until the escaped process has its own session, so the
  // final sweeps cannot catch it half-way.
  auto session =
      start(shell_launch("setsid sh -c 'echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file +
                         "; exec sleep 30' </dev/null >/dev/null 2>&1 & "
                         "while [ ! -s " +
                         pid_file + " ]; do sleep 0.01; done; exit 0"));
  auto output = output_of(*session);
  Collected got;
  ASSERT_TRUE(read_to_end(*output, got));
  const int escaped = std::atoi(vz::testing::read_file(pid_file).c_str());
  // atoi gives 0 for an empty or unreadable text, and kill with 0 would signal the test's own
  // process group.
  ASSERT_GT(escaped, 0);

  EXPECT_TRUE(process_alive(escaped));
  ::kill(escaped, SIGKILL);
  // The escaped process belongs to no session under test, so the test has to end it itself.
  EXPECT_TRUE(testing::eventually([&] { return !process_alive(escaped); }));
}

}  // namespace
}  // namespace vz::pty
