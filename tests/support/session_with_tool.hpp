#pragma once

// An agent program standing in for an engine: `/bin/sh` leading a session
// of its own, started by a reaper the object owns, with a tool (`sleep`)
// running in that session. The leader's exit leaves the tool running (as
// when the program and its sweeper died together); the destructor kills
// the tool and the reaper's shutdown ends the leader.
//
// `kRecordCases` are the records a start-up reconcile meets: the one taken
// of the session, one whose leader's number now names a younger process,
// one of another boot, and none (data written before sessions were kept).
// Header-only; tests only; links vz_process.

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "libs/core/clock.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/process/process_tree.hpp"
#include "tests/support/process_gone.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/written_pid.hpp"

namespace vz::testing {

struct SessionWithTool {
  TempDir dir;
  core::SystemClock clock;
  pty::ChildReaper reaper{clock, pty::ReaperOptions{}};
  std::int32_t leader = 0;
  std::int32_t tool = 0;

  SessionWithTool() {
    const std::string file = (dir / "tool").string();
    const std::string script =
        "sleep 600 & echo $! > '" + file + ".tmp'; mv '" + file + ".tmp' '" + file + "'; exec sleep 600";
    const core::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    auto agent = reaper.handle().start_piped_child(pty::PipedChildStart{
        .command =
            pty::ProcessCommand{
                .program = "/bin/sh", .arguments = {"-c", script}, .working_directory = "/", .environment = {}},
        .stdio = pty::PipedStdio{.input = null.get(), .output = null.get(), .error = null.get()},
        .stop = pty::StopState::create(),
        .on_exit = pty::SessionSweep::Keep});
    if (!agent) return;
    leader = agent->pid;
    tool = written_pid(dir / "tool");
  }
  ~SessionWithTool() {
    if (tool > 0) ::kill(tool, SIGKILL);
  }
  SessionWithTool(const SessionWithTool&) = delete;
  SessionWithTool& operator=(const SessionWithTool&) = delete;

  // Whether the leader and the tool are both gone (`ended`) or both still
  // running, as the case expects.
  ::testing::AssertionResult ended_as(bool ended) const {
    if (ended) {
      if (!ends_soon(tool)) return ::testing::AssertionFailure() << "a tool of the recorded session lives on";
      if (!ends_soon(leader)) return ::testing::AssertionFailure() << "the recorded session's leader lives on";
    } else if (process_gone(tool) || process_gone(leader)) {
      return ::testing::AssertionFailure() << "a session the record does not name was ended";
    }
    return ::testing::AssertionSuccess();
  }
};

struct SessionRecordCase {
  enum class Record { AsTaken, OtherStartTime, OtherBoot, Absent };
  const char* name;
  Record record;
  bool ended;

  // The record of `session` as this case has it.
  std::optional<pty::RecordedSession> of(const SessionWithTool& session) const {
    std::optional<pty::RecordedSession> taken = pty::record_session(session.leader);
    if (!taken) return taken;
    if (record == Record::OtherStartTime) ++taken->started;
    if (record == Record::OtherBoot) taken->boot_id = "00000000-0000-0000-0000-000000000000";
    if (record == Record::Absent) taken.reset();
    return taken;
  }
};

inline constexpr SessionRecordCase kRecordCases[] = {
    {"the record as taken", SessionRecordCase::Record::AsTaken, true},
    {"the leader's number names a younger process", SessionRecordCase::Record::OtherStartTime, false},
    {"a record of another boot", SessionRecordCase::Record::OtherBoot, false},
    {"no record, as data written before sessions were kept", SessionRecordCase::Record::Absent, false},
};

}  // namespace vz::testing
