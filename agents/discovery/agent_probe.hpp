#pragma once

// The probe itself: a blocking walk that finds, for each of the fourteen
// agent engines, the first usable program and fills a report. It searches
// the PATH the program inherited (without the AppImage's own folders), then
// fixed system folders, the usual per-user install folders and the version
// folders of the Node.js version managers (mise, nvm, fnm), newest first.
// For each program found it computes the PATH to start it with, notices a
// version manager's shim, and checks that a script's interpreter still
// exists, so that the user learns why a program that exists cannot start.
//
// Everything is bounded: 256 search folders, 64 entries per version root,
// 4,096 bytes per path, 32,768 bytes per PATH value, 64 and 256 bytes read of
// a file's start, and the whole walk by a 4-second deadline (looked at before
// each candidate). It reads the file system and never writes. Any thread;
// run it on the blocking pool.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/discovery/agent_executable.hpp"
#include "libs/core/clock.hpp"

namespace vz::agents {

inline constexpr std::size_t kMaxSearchDirectories = 256;
inline constexpr std::size_t kMaxPathValueBytes = 32'768;

// What the walk reads of its process.
struct AgentProbeEnvironment {
  std::optional<std::string> path;        // PATH
  std::optional<std::string> home;        // HOME
  std::optional<std::string> mount_root;  // the AppImage's mount root, when running inside one
  const core::Clock* clock = nullptr;     // for the deadline; the system clock when null
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(4);

  // This process's PATH, HOME and AppImage mount root.
  static AgentProbeEnvironment of_process();
};

ProbeOutcome probe_current_platform(const AgentProbeEnvironment& environment);
ProbeOutcome probe_current_platform();

// The absolute entries of a PATH-like value, without repeats (compared by
// components), at most 256; Unavailable for a value over 32,768 bytes.
std::expected<std::vector<std::string>, NativeProbeError> bounded_path_directories(std::string_view value);
// Joined with ":"; none for an empty list, an entry holding ":" or a result
// over 32,768 bytes.
std::optional<std::string> join_bounded_path_directories(const std::vector<std::string>& directories);
// Appends an absolute path of 1 to 4,096 bytes not listed yet, while fewer
// than 256 are listed; otherwise drops it.
void push_bounded_search_directory(std::vector<std::string>& directories, std::string_view path);
// Whether folder name `a` comes before `b`: versions ("v20.11.1", "1.2")
// newest first, then other names in byte order.
bool version_name_before(std::string_view a, std::string_view b);
// Without leading and trailing spaces and tabs.
std::string_view trim_blank(std::string_view bytes);

}  // namespace vz::agents
