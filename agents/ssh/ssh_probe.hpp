#pragma once

// The SSH workspace probe: before a remote workspace is accepted (connect or
// reconnect), ssh logs in once without a terminal and runs the probe script,
// which enters the folder and writes to standard error the marker line, the
// remote system's name, the folder's physical path and the agent programs it
// finds. Everything from the remote side is bounded: 120 seconds in all, 32
// lines and 16,384 bytes of standard error, and not one byte of standard
// output (a chatty login shell there is reported, not parsed).
//
// `SshProbeOutput` and `read_probe_answer` are the sans-I/O half; the
// coroutine `probe_ssh_workspace` runs ssh through the child reaper and
// feeds them. The coroutine runs on any executor of the task runtime; it
// answers only once ssh has ended and been reaped. Dropping or cancelling
// it kills ssh's whole session at once, and the reaper reaps it.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/ssh/ssh_texts.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"

namespace vz::agents {

inline constexpr std::size_t kMaxProbeLines = 32;
inline constexpr std::size_t kMaxProbeBytes = 16'384;

// Standard error of the probe, split into lines as it arrives.
class SshProbeOutput {
 public:
  // ShellOutput once the lines break their bounds (or one is not UTF-8).
  std::optional<SshFailure> add(std::string_view bytes);
  // The last line when it had no line feed.
  std::optional<SshFailure> finish();
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::optional<SshFailure> keep(std::string line);
  std::string partial_;
  std::vector<std::string> lines_;
  std::size_t bytes_ = 0;
};

// What a probe that ssh ended with `exit_code` found: the workspace with the
// remote physical folder and the agents found, or the failure.
std::expected<SshWorkspace, SshFailure> read_probe_answer(const SshWorkspace& workspace, std::optional<int> exit_code,
                                                          std::span<const std::string> lines);

// The probe stopped because `still_allowed` said no (the user signed out).
struct SshProbeAbandoned {
  friend bool operator==(SshProbeAbandoned, SshProbeAbandoned) = default;
};
using SshProbeStop = std::variant<SshFailure, SshProbeAbandoned>;

struct SshProbeOptions {
  // The process's one child reaper, which starts and waits for ssh.
  pty::ReaperHandle reaper;
  std::string ssh_program = std::string(kSshProgram);
  // The whole environment of ssh (normally `ssh_environment()`).
  std::vector<pty::EnvironmentEntry> environment;
  // ssh's working folder: TMPDIR, else /tmp.
  std::string working_directory;
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(120);
  std::chrono::steady_clock::duration check_interval = std::chrono::milliseconds(500);
  // Asked every `check_interval` while ssh runs; false abandons the probe.
  std::function<boost::asio::awaitable<bool>()> still_allowed;
};

// TMPDIR when set and absolute, else "/tmp".
std::string ssh_working_directory();

// Probes `workspace` (validated by the caller). ClientUnavailable when the
// ssh program is not a regular file; ConnectionFailed when the description
// cannot become ssh arguments or ssh cannot start.
boost::asio::awaitable<std::expected<SshWorkspace, SshProbeStop>> probe_ssh_workspace(const core::Clock& clock,
                                                                                      SshWorkspace workspace,
                                                                                      SshProbeOptions options);

}  // namespace vz::agents
