#pragma once

// The command line of velmora-pty-host. Every argument is matched whole:
// no short forms, no "--name=value", no positional arguments; an option
// given twice takes the later value. The rules are checked here and the
// program ends with status 2 on any breach, having printed nothing.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "pty_host/host.hpp"

namespace vz::pty_host {

inline constexpr int kExitClean = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitAlreadyRunning = 3;

inline constexpr std::size_t kMaxAppVersionBytes = 64;
inline constexpr std::size_t kMaxLaunchNonceBytes = 128;

struct ServerMode {
  HostConfig config;
};

struct ShutdownAllMode {
  std::filesystem::path data_dir;
};

using HostMode = std::variant<ServerMode, ShutdownAllMode>;

// The arguments after the program name; nullopt when the command line is bad.
std::optional<HostMode> parse_arguments(std::span<const std::string_view> arguments);

}  // namespace vz::pty_host
