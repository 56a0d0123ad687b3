/*
 * Finds the process groups of a session by listing /proc and asking the kernel for each process's
 * session and group, then signals each group once per sweep. A session is recognised by its
 * leader's number and start time, and across reboots by the boot id too. `record_session` has to
 * run while the leader can still be read; `end_recorded_session` later sweeps only when that
 * record still matches. `ContainmentSchedule` sends nothing itself: it tells its caller which
 * signal is due and when to ask again.
 */
#include "libs/process/process_tree.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <dirent.h>
#include <unistd.h>

#include "libs/core/files/files.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::pty {
namespace {

// The whole text must be a number: "123" gives 123, while "self" and "12a" give nullopt, which is
// how `pids` passes over entries of /proc that are not processes.
std::optional<std::int32_t> parse_pid(std::string_view text) {
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Signals one group; a group that is gone counts as done.
bool signal_group(std::int32_t group, int signal_number) {
  return ::kill(-group, signal_number) == 0 || errno == ESRCH;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

namespace process_snapshot {

std::expected<std::vector<std::int32_t>, core::PlatformError> pids() {
  std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
  if (!dir) return std::unexpected(core::PlatformError::OperationFailed);
  std::vector<std::int32_t> out;
  for (;;) {
    // `readdir` returns null both at the end and on failure, and sets errno only on failure, so
    // errno is cleared before each call to tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(core::PlatformError::OperationFailed);
      return out;
    }
    if (auto pid = parse_pid(entry->d_name)) {
      if (out.size() >= kMaxProcesses) return std::unexpected(core::PlatformError::OperationFailed);
      out.push_back(*pid);
    }
  }
}

}  // namespace process_snapshot

std::optional<ProcessIds> read_process_ids(std::int32_t pid) {
  // Asked of the kernel rather than read from /proc/PID/stat: a sweep looks
  // at every process of the machine, several times in a row when a session
  // ends, and on a busy machine each stat file costs tens of microseconds
  // to read, where these two calls cost well under one.
  if (pid <= 0) return std::nullopt;
  const pid_t group = ::getpgid(pid);
  if (group < 0) return std::nullopt;
  const pid_t session = ::getsid(pid);
  if (session < 0) return std::nullopt;
  return ProcessIds{.session = session, .group = group};
}

std::optional<std::uint64_t> process_start_ticks(std::int32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // The name (field 2) may hold spaces and parentheses: count from its end.
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  std::string field;
  // The text after the name begins with field 3. The loop discards fields 3 to 21, so the next
  // read yields field 22, the start time.
  for (int index = 3; index < 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

std::expected<void, core::PlatformError> signal_owned_session(std::int32_t leader, int signal_number) {
  if (leader <= 0) return std::unexpected(core::PlatformError::OperationFailed);
  std::expected<void, core::PlatformError> result;
  // The leader's own group is signalled before the snapshot, so it gets the signal even when /proc
  // cannot be listed. A failure here is remembered while the other groups are still tried.
  if (!signal_group(leader, signal_number)) result = std::unexpected(core::PlatformError::OperationFailed);

  auto snapshot = process_snapshot::pids();
  if (!snapshot) return std::unexpected(core::PlatformError::OperationFailed);

  std::unordered_set<std::int32_t> handled{leader};
  for (std::int32_t pid : *snapshot) {
    if (pid <= 0) continue;
    auto ids = read_process_ids(pid);
    if (!ids || ids->session != leader || ids->group <= 0 || handled.contains(ids->group)) continue;
    handled.insert(ids->group);
    // Look again right before signalling: the process may have moved on
    // and its number may even have been reused meanwhile.
    if (read_process_ids(pid) != ids) continue;
    if (!signal_group(ids->group, signal_number) && result)
      result = std::unexpected(core::PlatformError::OperationFailed);
  }
  return result;
}

bool still_listed_session(std::int32_t leader, std::uint64_t started) {
  const auto now = process_start_ticks(leader);
  // With `started` at 500, a leader that reads 500 or can no longer be read gives true; one that
  // reads 900 holds a reused number and gives false.
  return !now || *now == started;
}

void kill_listed_sessions(const std::map<std::int32_t, std::uint64_t>& sessions) {
  for (int round = 0; round < kFinalSweeps; ++round) {
    // The pause precedes each round but the first, so four rounds block the calling thread for at
    // least 30 ms of real time, whatever clock the rest of the program uses.
    if (round > 0) std::this_thread::sleep_for(kFinalSweepPause);
    for (const auto& [leader, started] : sessions) {
      // The check is repeated in each round because a leader's number may change hands during a
      // pause. A failed sweep does not keep the other sessions or later rounds from running.
      if (still_listed_session(leader, started)) (void)signal_owned_session(leader, SIGKILL);
    }
  }
}

std::optional<std::string> read_boot_id(const std::filesystem::path& path) {
  auto text = core::read_bounded(path, 4096);
  if (!text) return std::nullopt;
  const std::string_view trimmed = core::trim_white_space(*text);
  if (trimmed.empty() || trimmed.size() > 64) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> current_boot_id() { return read_boot_id(kBootIdPath); }

std::optional<RecordedSession> record_session(std::int32_t leader) {
  if (leader <= 0) return std::nullopt;
  auto boot = current_boot_id();
  auto started = process_start_ticks(leader);
  if (!boot || !started) return std::nullopt;
  return RecordedSession{.leader = leader, .started = *started, .boot_id = std::move(*boot)};
}

bool end_recorded_session(const RecordedSession& session) {
  // An unreadable boot id is nullopt, which equals no string, so in doubt nothing is killed.
  if (session.leader <= 0 || session.boot_id.empty() || current_boot_id() != session.boot_id) return false;
  if (!still_listed_session(session.leader, session.started)) return false;
  kill_listed_sessions({{session.leader, session.started}});
  return true;
}

std::optional<int> ContainmentSchedule::sweep(core::SteadyTime now, StopLevel level) {
  if (level == StopLevel::Running) return std::nullopt;
  // The grace counts from the first call that sees a stop. With calls every 100 ms from 0, the
  // sweeps at 0 to 700 ms send SIGTERM and the one at 800 ms is the first past 750 ms and sends
  // SIGKILL.
  if (!requested_at_) requested_at_ = now;
  const int signal_number = (level == StopLevel::Forced || now - *requested_at_ >= kTerminateGrace) ? SIGKILL : SIGTERM;
  // A forced stop keeps to the interval too: when it comes 40 ms after a sweep, its SIGKILL is due
  // 60 ms later at the earliest.
  if (last_sweep_ && now - *last_sweep_ < kSweepInterval) return std::nullopt;
  last_sweep_ = now;
  return signal_number;
}

std::optional<core::SteadyTime> ContainmentSchedule::next_sweep() const {
  if (!last_sweep_) return std::nullopt;
  return *last_sweep_ + kSweepInterval;
}

}  // namespace vz::pty
