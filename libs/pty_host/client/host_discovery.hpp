#pragma once

// How the application decides whether a host it finds may be adopted: the
// record file of each protocol major, the boot identity comparison, the
// liveness test and the scan of the data folder for records of every major.
//
// Nothing here reports an error: a record that cannot be read or used is
// simply not a candidate, an unreadable boot id is "unknown", and a
// liveness test that cannot decide counts the host as live. Everything
// blocks on the file system (run it on a blocking pool); any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/pty_host/host_files.hpp"

namespace vz::pty {

// "host.json" for majors 0 and 1, else "host-h<major>.json".
std::filesystem::path info_for_major(const HostPaths& paths, std::uint16_t major);

// The major a record file name stands for: 1 for "host.json", N >= 2 for
// "host-h<1 to 5 digits>.json"; nothing for any other name.
std::optional<std::uint16_t> major_of_info_file(std::string_view name);

// Identical texts, or two "boot-<n>" forms whose numbers differ by less
// than 3.
bool same_boot(std::string_view recorded, std::string_view current);

// The record belongs to `current_boot` and its process exists (a process
// that may not be signalled counts as existing).
bool names_live_host(const HostInfo& info, std::string_view current_boot);
// As above with the kernel's boot id read now.
bool names_live_host(const HostInfo& info);

// Whether signal 0 finds the process: false only for pid <= 0 or ESRCH.
bool process_exists(std::int32_t pid);

// Every usable record of the folder, in directory order: name of a major,
// readable, of `current_boot`, and naming the major of its file name.
std::vector<std::pair<std::uint16_t, HostInfo>> scan_host_records(const HostPaths& paths,
                                                                  std::string_view current_boot);

// Whether a host may be running for the folder: false without host.json,
// true when it exists but cannot be read, else whether it names a live host.
bool recorded_host_alive(const std::filesystem::path& data_dir);

// The boot identity of this machine, read once per process: none when the
// boot id is unknown, empty or longer than 64 bytes.
const std::optional<std::string>& cached_boot_identity();

}  // namespace vz::pty
