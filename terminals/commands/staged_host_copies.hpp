#pragma once

// Staged copies of the terminal host program: before a host is started, the
// program is copied into a folder named after its application version in
// the terminal host data folder ("pty-host/1.4.2/velmora-pty-host"). Once
// no live host runs from a version's copy and it is not this build's own,
// the start-up sweep removes the folder. Only folders that hold nothing but
// such a copy (or the temporary file of an unfinished one) are touched, so
// nothing a user put there is ever removed.
//
// Blocking file-system work: call it on the blocking pool.

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace vz::terminals {

inline constexpr std::string_view kHostProgramName = "velmora-pty-host";

// A folder name of at most 64 bytes: three dot-separated runs of ASCII
// digits, then optionally "-" or "+" and one or more letters, digits, "+",
// "-" or ".".
bool is_version_folder_name(std::string_view name);

// Every entry is a regular file named "velmora-pty-host", or
// "velmora-pty-host.<something>.tmp"; an empty folder counts too.
bool is_staged_copy_folder(const std::filesystem::path& folder);

// Removes each staged copy folder of `host_folder` whose version is not in
// `keep_versions`; answers how many were removed. Unreadable folders and
// entries are skipped; failed removals are not counted. Logs
// "terminal_host.staged_copies_removed" when it removed any.
std::size_t remove_staged_host_copies(const std::filesystem::path& host_folder,
                                      const std::set<std::string, std::less<>>& keep_versions);

}  // namespace vz::terminals
