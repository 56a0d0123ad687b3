#pragma once

// An agent program standing in for an engine: `/bin/sh` leading a session
// of its own, started by a reaper the object owns, with a tool (`sleep`)
// running in that session. The leader's exit leaves the tool running (as
// when the program and its sweeper died together); the destructor kills
// the tool and the reaper's shutdown ends the leader. Header-only; tests
// only; links vz_process.

#include <csignal>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <signal.h>

#include "libs/core/clock.hpp"
#include "libs/core/unique_fd.hpp"
#include "libs/process/child_reaper.hpp"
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
        .command = pty::ProcessCommand{.program = "/bin/sh", .arguments = {"-c", script}, .working_directory = "/",
                                       .environment = {}},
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
};

}  // namespace vz::testing
