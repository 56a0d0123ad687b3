#pragma once

// Short helper programs (above all git) run on the user's projects so that
// none can stall or flood the caller: a fixed environment that forbids
// prompts, a session of its own, a deadline, a cap on each output stream,
// and a kill of the whole group when a bound is hit. After a normal end the
// program's leftovers are not signalled.
//
// The child reaper watches the program (its pidfd): its exit is noticed at
// once, without polling. Once it has exited, the readers get at most 500 ms
// more to reach the end of pipes that a leftover helper may hold open.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/process/child_reaper.hpp"

namespace vz::agents {

struct BoundedCommandRequest {
  std::chrono::steady_clock::duration timeout;
  std::filesystem::path program;  // absolute, or a name looked up on PATH
  std::vector<std::string> arguments;
  std::filesystem::path working_directory;
  std::vector<std::string> extra_environment_names;  // copied when set here
  std::uint64_t output_limit = 4'194'304;            // per stream
};

struct BoundedCommandOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<int> exit_code;  // absent when a signal ended it
};

struct BoundedCommandError {
  enum class Kind : std::uint8_t { SpawnFailed, TimedOut, OutputTooLarge, Io };
  Kind kind;
  int os_error = 0;  // SpawnFailed: why the start failed
};

struct BoundedCommandTimings {
  std::chrono::milliseconds drain_after_exit{500};
};

// The child's environment: HOME, PATH, TMPDIR and the other fixed names
// (when set here), then `extra_names` (when set), then LC_ALL=C, LANG=C,
// GIT_TERMINAL_PROMPT=0, GIT_OPTIONAL_LOCKS=0, GCM_INTERACTIVE=never.
std::vector<std::pair<std::string, std::string>> bounded_command_environment(
    const std::vector<std::string>& extra_names);

// Runs on the caller's executor. Dropping the call before it ends kills the
// program's group.
boost::asio::awaitable<std::expected<BoundedCommandOutput, BoundedCommandError>> run_bounded_command_forwarding(
    BoundedCommandRequest request, pty::ReaperHandle reaper, BoundedCommandTimings timings = {});

// The git program on PATH (`path_value`), else in /usr/bin, /usr/local/bin
// or /bin. Blocking.
std::optional<std::filesystem::path> locate_executable(const std::optional<std::string>& path_value);
std::optional<std::filesystem::path> locate_executable();

// git arguments for a command that only reads a repository: a repository
// from elsewhere cannot make git run a program of its own (an fsmonitor or
// a hook) through its configuration.
std::vector<std::string> read_only_git_arguments(std::vector<std::string> arguments);

}  // namespace vz::agents
