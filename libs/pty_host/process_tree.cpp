/*
 * Finds the processes of one session through /proc and signals them group by group, and decides
 * which signal is due at a given moment of a stop. A signalling call reaches the leader's own
 * group first, then lists the process ids, reads session and group from each stat record and
 * signals each further group of that session once. The signalling functions keep nothing between
 * calls; a ContainmentSchedule remembers two times, so its answers depend on the calls made
 * before.
 */
#include "libs/pty_host/process_tree.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "libs/core/unique_fd.hpp"

namespace vz::pty {
namespace {

std::optional<std::int32_t> parse_pid(std::string_view text) {
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end check is what rejects
  // "12ab". A minus sign still parses, which is why callers test the sign themselves.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Skips one space-separated field of a stat line.
std::string_view next_field(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  auto end = rest.find(' ');
  auto field = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return field;
}

// Signals one group; a group that is gone counts as done.
bool signal_group(std::int32_t group, int signal_number) {
  // A negative id makes kill address a whole process group. Zero must be ruled out before, since
  // kill would then signal this process's own group.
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
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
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
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // "pid (comm) state ppid pgrp session ...": the command name may hold
  // spaces and parentheses, so the fields start after the last ')'. The
  // fields we need sit well within the first kilobyte.
  char buffer[1024];
  ssize_t count;
  do {
    count = ::read(fd.get(), buffer, sizeof buffer);
  } while (count < 0 && errno == EINTR);
  if (count <= 0) return std::nullopt;
  std::string_view line(buffer, static_cast<std::size_t>(count));
  // For "7 (a) b) S 1 7 9 " the last ')' leaves " S 1 7 9 ", which gives group 7 and session 9.
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  next_field(rest);  // state
  next_field(rest);  // parent
  auto group = parse_pid(next_field(rest));
  auto session = parse_pid(next_field(rest));
  if (!group || !session) return std::nullopt;
  return ProcessIds{.session = *session, .group = *group};
}

PlatformResult signal_owned_session(std::int32_t leader, int signal_number) {
  if (leader <= 0) return std::unexpected(core::PlatformError::OperationFailed);
  PlatformResult result;
  // Done before /proc is listed, so the leader's group gets its signal even when the listing
  // fails. A failure here is remembered while the other groups are still tried.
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

std::optional<int> ContainmentSchedule::sweep(core::SteadyTime now, StopLevel level) {
  if (level == StopLevel::Running) return std::nullopt;
  // The first call that is not Running starts the grace period; later calls never move it.
  if (!requested_at_) requested_at_ = now;
  const int signal_number = (level == StopLevel::Forced || now - *requested_at_ >= kTerminateGrace) ? SIGKILL : SIGTERM;
  // A withheld sweep leaves last_sweep_ alone, so frequent polling cannot push the next signal
  // further away.
  if (last_sweep_ && now - *last_sweep_ < kSweepInterval) return std::nullopt;
  last_sweep_ = now;
  return signal_number;
}

std::optional<core::SteadyTime> ContainmentSchedule::next_sweep() const {
  if (!last_sweep_) return std::nullopt;
  return *last_sweep_ + kSweepInterval;
}

}  // namespace vz::pty
