/*
 * Maps host record files to protocol majors and judges whether a record names a host that runs
 * now. The file name gives the major, the contents a boot id and a pid. The boot is compared
 * before the pid is looked up, because a pid from before a restart may belong to another process.
 */
#include "libs/pty_host/client/host_discovery.hpp"

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include <signal.h>

namespace vz::pty {
namespace {

constexpr std::string_view kRecordPrefix = "host-h";
constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kBootPrefix = "boot-";

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return !text.empty();
}

// "boot-<n>" with an optional plus sign and nothing after the digits.
std::optional<std::uint64_t> boot_number(std::string_view text) {
  if (!text.starts_with(kBootPrefix)) return std::nullopt;
  text.remove_prefix(kBootPrefix.size());
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars reports a number beyond 64 bits as an error, so an overlong id gives no value
  // instead of a wrapped one.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::filesystem::path info_for_major(const HostPaths& paths, std::uint16_t major) {
  if (major <= 1) return paths.info();
  return paths.root() / (std::string(kRecordPrefix) + std::to_string(major) + std::string(kRecordSuffix));
}

std::optional<std::uint16_t> major_of_info_file(std::string_view name) {
  if (name == kHostInfoFileName) return 1;
  if (!name.starts_with(kRecordPrefix) || !name.ends_with(kRecordSuffix)) return std::nullopt;
  name.remove_prefix(kRecordPrefix.size());
  name.remove_suffix(kRecordSuffix.size());
  // Five digits are enough for 65535 and fit the 32-bit value, so from_chars cannot fail below.
  if (name.size() > 5 || !all_digits(name)) return std::nullopt;
  std::uint32_t value = 0;
  std::from_chars(name.data(), name.data() + name.size(), value);
  // Major 1 is always "host.json"; "host-h1.json" names nothing.
  if (value < 2 || value > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Ids that differ still match when both are boot numbers at most 2 apart: boot-100 and boot-102
// match, boot-100 and boot-103 do not.
bool same_boot(std::string_view recorded, std::string_view current) {
  if (recorded == current) return true;
  auto a = boot_number(recorded);
  auto b = boot_number(current);
  if (!a || !b) return false;
  return (*a > *b ? *a - *b : *b - *a) < 3;
}

bool process_exists(std::int32_t pid) {
  // kill takes zero and negative pids as process groups, so they must not reach it.
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  // Another user's process cannot be signalled but exists.
  return errno != ESRCH;
}

bool names_live_host(const HostInfo& info, std::string_view current_boot) {
  if (!same_boot(info.boot_id, current_boot)) return false;
  return process_exists(info.pid);
}

bool names_live_host(const HostInfo& info) { return names_live_host(info, boot_id()); }

// The records come in directory order, which is unspecified, and their processes are not checked.
// A directory that cannot be opened gives an empty list.
std::vector<std::pair<std::uint16_t, HostInfo>> scan_host_records(const HostPaths& paths,
                                                                  std::string_view current_boot) {
  std::vector<std::pair<std::uint16_t, HostInfo>> found;
  std::error_code error;
  std::filesystem::directory_iterator entries(paths.root(), error);
  if (error) return found;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    auto major = major_of_info_file(name);
    if (!major) continue;
    auto info = HostInfo::read(info_for_major(paths, *major));
    if (!info || !same_boot(info->boot_id, current_boot) || info->protocol_major != *major) continue;
    found.emplace_back(*major, std::move(*info));
  }
  return found;
}

bool recorded_host_alive(const std::filesystem::path& data_dir) {
  auto info = HostInfo::read(HostPaths(data_dir).info());
  // Only a missing record means no host; one that fails to read for another reason counts as
  // alive.
  if (!info) return info.error().os != std::errc::no_such_file_or_directory;
  return names_live_host(*info);
}

const std::optional<std::string>& cached_boot_identity() {
  // A function-local static is initialised once, even under concurrent
  // first calls.
  static const std::optional<std::string> identity = []() -> std::optional<std::string> {
    std::string id = boot_id();
    // An unusable id is cached as well, so later calls keep returning nullopt.
    if (id == "unknown" || id.empty() || id.size() > 64) return std::nullopt;
    return id;
  }();
  return identity;
}

}  // namespace vz::pty
