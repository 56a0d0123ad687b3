#pragma once

// The platform half of a native terminal: opening a pseudo-terminal pair and
// starting a command on its slave end as the leader of a new session.
//
// The command's argument and environment arrays are built before fork;
// between fork and exec the child makes only async-signal-safe calls, since
// our programs have threads. A failed exec (or chdir) comes back to the
// parent through a close-on-exec pipe, as does a failure of any earlier step
// of the child's set-up, so a start either fails with the child's errno or
// hands back a process that reached exec.
//
// These functions wait for nothing: every child they fork, a failed one
// too, is the caller's to reap. Only the `ChildReaper` calls them.

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libs/core/files/unique_fd.hpp"
#include "libs/process/exit_status.hpp"
#include "libs/process/pty_io.hpp"

namespace vz::pty {

struct PtyPair {
  core::UniqueFd master;
  core::UniqueFd slave;
};

// A new pair of `rows` x `columns` cells (pixel sizes 0). Both ends are
// close-on-exec and above the standard descriptors.
IoResult<PtyPair> open_pty(std::uint16_t columns, std::uint16_t rows);

struct ProcessCommand {
  std::string program;                 // passed to exec as given, and as argv[0]
  std::vector<std::string> arguments;  // after the program name
  std::string working_directory;
  std::vector<EnvironmentEntry> environment;  // the whole environment
  // Killed (SIGKILL) when the thread that started it ends, the program's
  // death included, so that it never runs on after a crash of the program
  // that would have ended it. Only the session's leader is signalled.
  bool dies_with_parent = false;
};

// A forked child. `failed` holds the errno of a step of its set-up or of its
// exec: it has then ended (or is about to) without running the command, and
// must still be reaped.
struct ForkedChild {
  std::int32_t pid = 0;
  std::optional<IoError> failed;
};

// Starts `command` with `slave` as its standard input, output and error and
// its controlling terminal. The child starts with every signal at its
// default disposition and an empty mask, leads a new session (so its pid is
// also its session and group id) and inherits no other descriptor.
// Answers the child, or the error of the fork (no child then).
IoResult<ForkedChild> start_on_slave(const ProcessCommand& command, int slave);

// The child's ends of its three standard streams (pipes, a socket or
// /dev/null).
struct PipedStdio {
  int input = -1;
  int output = -1;
  int error = -1;
};

// Starts `command` like `start_on_slave`, a new session's leader without a
// controlling terminal, with `pipes` as its standard descriptors. The
// caller keeps its copies of the child's ends and closes them once this
// returns.
IoResult<ForkedChild> start_with_pipes(const ProcessCommand& command, const PipedStdio& pipes);

// How a reaped child ended, from what waitid(2) reports: a normal exit gives
// its code; an end by a signal gives code 1 and the signal's description;
// anything else neither.
TerminalExitStatus exit_status_from_siginfo(const siginfo_t& info);

}  // namespace vz::pty
