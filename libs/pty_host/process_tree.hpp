#pragma once

// Containment of a terminal's process tree. A terminal's process leads a
// session of its own; the processes it starts may sit in other process
// groups of that session. These functions find and signal every group of
// such a session (through the /proc process table) and run the loop that
// turns a session's stop state into signals and cleans up after the leader.
//
// `signal_owned_session` keeps no state and may be called from any thread;
// `contain_session_until_exit` blocks its thread (the session's
// process-wait thread) until the leader has exited.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "libs/core/clock.hpp"
#include "libs/core/platform_error.hpp"
#include "libs/pty_host/stop_state.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::pty {

namespace process_snapshot {

inline constexpr std::size_t kMaxProcesses = 131'071;

// The process ids /proc lists, in its order; OperationFailed when /proc
// cannot be listed or holds more than kMaxProcesses ids.
std::expected<std::vector<std::int32_t>, core::PlatformError> pids();

}  // namespace process_snapshot

struct ProcessIds {
  std::int32_t session = 0;
  std::int32_t group = 0;
  bool operator==(const ProcessIds&) const = default;
};

// The session and process group of `pid`, or nullopt when it is gone or its
// record cannot be read.
std::optional<ProcessIds> read_process_ids(std::int32_t pid);

// Sends `signal_number` to every process group of the session led by
// `leader`. Groups that no longer exist count as signalled; processes that
// moved to a session of their own are never touched.
PlatformResult signal_owned_session(std::int32_t leader, int signal_number);

inline constexpr std::chrono::milliseconds kContainmentPoll{100};
inline constexpr std::chrono::milliseconds kTerminateGrace{750};
inline constexpr std::chrono::milliseconds kFinalSweepPause{10};
inline constexpr int kFinalSweeps = 4;

// Which signal each poll of the containment loop sends: nothing while the
// session runs; SIGTERM after a graceful request and SIGKILL from 750 ms
// after it, or at once when forced; never two sweeps within 100 ms.
class ContainmentSchedule {
 public:
  std::optional<int> sweep(core::SteadyTime now, StopLevel level);

 private:
  std::optional<core::SteadyTime> requested_at_;
  std::optional<core::SteadyTime> last_sweep_;
};

// Polls the leader about every 100 ms without reaping it, signals its
// session as the stop state asks, and once the leader has exited kills what
// is left of the session with four SIGKILL sweeps 10 ms apart. Returns at
// once, without signals, when the leader cannot be observed (reaped
// elsewhere).
void contain_session_until_exit(std::int32_t leader, const StopState& stop);

}  // namespace vz::pty
