#pragma once

// Containment of a terminal's process tree. A terminal's process leads a
// session of its own; the processes it starts may sit in other process
// groups of that session. These functions find and signal every group of
// such a session (through the /proc process table), and `ContainmentSchedule`
// says when a session's stop state turns into which signal. The reaper
// (child_reaper.hpp) runs the schedule for every child it watches.
//
// `signal_owned_session` keeps no state and may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/clock.hpp"
#include "libs/core/platform_error.hpp"
#include "libs/process/stop_state.hpp"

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

// When `pid` started, in clock ticks since boot (the 22nd field of
// /proc/PID/stat), or nullopt when it is gone or its record cannot be read.
std::optional<std::uint64_t> process_start_ticks(std::int32_t pid);

// Sends `signal_number` to every process group of the session led by
// `leader`. Groups that no longer exist count as signalled; processes that
// moved to a session of their own are never touched.
std::expected<void, core::PlatformError> signal_owned_session(std::int32_t leader, int signal_number);

// True while `leader`'s number still names the session whose leader started
// at `started`: its leader alive (or a zombie) with that start time, or gone
// (a session's number is not given out again while any process of the
// session lives).
bool still_listed_session(std::int32_t leader, std::uint64_t started);

// Sends SIGKILL to every process group of every session of `sessions`
// (leader to its start time) that is still listed, kFinalSweeps times
// kFinalSweepPause apart, so that what a dying job forks is caught too.
void kill_listed_sessions(const std::map<std::int32_t, std::uint64_t>& sessions);

// A session as a record that outlives the program keeps it: its leader's
// number and start time, and the boot they belong to, so that neither a
// reboot nor a number given out again can match it.
struct RecordedSession {
  std::int32_t leader = 0;
  std::uint64_t started = 0;
  std::string boot_id;
  bool operator==(const RecordedSession&) const = default;
};

inline constexpr std::string_view kBootIdPath = "/proc/sys/kernel/random/boot_id";

// The kernel's boot id as the file at `path` holds it, trimmed; nullopt when
// unreadable, empty or longer than 64 bytes.
std::optional<std::string> read_boot_id(const std::filesystem::path& path);

// This boot's identity (the boot id at kBootIdPath), or nullopt when it
// cannot be read.
std::optional<std::string> current_boot_id();

// The record of the session `leader` leads, or nullopt when the leader is
// gone or its start time or the boot id cannot be read.
std::optional<RecordedSession> record_session(std::int32_t leader);

// Kills what is left of a recorded session, as the sweeper does, when the
// record is of this boot and its leader's number still names it; true when
// it was swept, false when the record names nothing of this boot.
bool end_recorded_session(const RecordedSession& session);

// Sweeps repeat this often while a stopping session's leader lives.
inline constexpr std::chrono::milliseconds kSweepInterval{100};
inline constexpr std::chrono::milliseconds kTerminateGrace{750};
// Once the leader has exited, what is left of its session gets this many
// SIGKILL sweeps, this far apart: the later ones catch what a job forked
// during an earlier one.
inline constexpr std::chrono::milliseconds kFinalSweepPause{10};
inline constexpr int kFinalSweeps = 4;

// Which signal each sweep of a session sends: nothing while the session
// runs; SIGTERM after a graceful request and SIGKILL from 750 ms after it,
// or at once when forced; never two sweeps within 100 ms.
class ContainmentSchedule {
 public:
  std::optional<int> sweep(core::SteadyTime now, StopLevel level);
  // When to look again while the leader lives: nullopt while nothing has
  // been requested (only an event can change that), else 100 ms after the
  // last sweep.
  std::optional<core::SteadyTime> next_sweep() const;

 private:
  std::optional<core::SteadyTime> requested_at_;
  std::optional<core::SteadyTime> last_sweep_;
};

}  // namespace vz::pty
