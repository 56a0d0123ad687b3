#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/process/process_tree.hpp"
#include "tests/support/process_gone.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/written_pid.hpp"

namespace vz::pty {
namespace {

namespace fs = std::filesystem;

// An agent program standing in for an engine: the leader of a session of
// its own with a tool running in that session.
struct AgentSession {
  vz::testing::TempDir dir;
  core::SystemClock clock;
  ChildReaper reaper{clock, ReaperOptions{}};
  std::int32_t leader = 0;
  std::int32_t tool = 0;

  AgentSession() {
    const fs::path tool_file = dir / "tool";
    const std::string script = "sleep 600 & echo $! > '" + tool_file.string() + ".tmp'; mv '" + tool_file.string() +
                               ".tmp' '" + tool_file.string() + "'; exec sleep 600";
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto agent = reaper.handle().start_piped_child(PipedChildStart{
        .command = ProcessCommand{.program = "/bin/sh", .arguments = {"-c", script}, .working_directory = "/", .environment = {}},
        .stdio = PipedStdio{.input = null, .output = null, .error = null},
        .stop = StopState::create(),
        // Its leader's death alone must leave the tool running, as when the
        // program and its sweeper were killed together.
        .on_exit = SessionSweep::Keep});
    if (agent) leader = agent->pid;
    tool = vz::testing::written_pid(tool_file);
  }
  ~AgentSession() {
    if (tool > 0) ::kill(tool, SIGKILL);
  }
};

TEST(RecordedSession, EndsTheWholeSessionOnlyWhileTheRecordStillNamesIt) {
  enum class Change { None, LeaderDiedFirst, OtherStartTime, OtherBoot };
  struct Case {
    const char* name;
    Change change;
    bool ended;
  };
  const Case cases[] = {
      {"the record as taken", Change::None, true},
      {"the leader died with the program, its tool lives on", Change::LeaderDiedFirst, true},
      {"the leader's number names a younger process", Change::OtherStartTime, false},
      {"the record is of another boot", Change::OtherBoot, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    AgentSession agent;
    ASSERT_GT(agent.leader, 0);
    ASSERT_GT(agent.tool, 0);
    auto record = record_session(agent.leader);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->boot_id, current_boot_id());
    if (test.change == Change::LeaderDiedFirst) {
      ::kill(agent.leader, SIGKILL);
      ASSERT_TRUE(vz::testing::ends_soon(agent.leader));
    }
    if (test.change == Change::OtherStartTime) ++record->started;
    if (test.change == Change::OtherBoot) record->boot_id = "00000000-0000-0000-0000-000000000000";

    EXPECT_EQ(end_recorded_session(*record), test.ended);
    if (test.ended) {
      EXPECT_TRUE(vz::testing::ends_soon(agent.tool)) << "a tool of the recorded session lives on";
      EXPECT_TRUE(vz::testing::ends_soon(agent.leader));
    } else {
      EXPECT_FALSE(vz::testing::process_gone(agent.tool)) << "a session the record no longer names was ended";
      EXPECT_FALSE(vz::testing::process_gone(agent.leader));
    }
  }
}

TEST(RecordedSession, IsNotTakenOfAProcessThatIsGone) {
  EXPECT_FALSE(record_session(0).has_value());
  EXPECT_FALSE(end_recorded_session(RecordedSession{}));
}

}  // namespace
}  // namespace vz::pty
