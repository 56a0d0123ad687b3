#pragma once

// Where Unity's command-line program is found and how it is started as the
// Unity plugin's MCP relay ("unity mcp" over standard input and output).
//
// Finding it (linux_unity_cli_candidate): the home folder is resolved to
// its canonical path; then, in order, <home>/.local/bin/unity,
// /usr/bin/unity, /usr/local/bin/unity and
// /home/linuxbrew/.linuxbrew/bin/unity are resolved in turn. The allowed
// root of a candidate is the home when the candidate as written lies under
// it, else Linuxbrew's prefix when it lies under that, else /usr; the
// canonical path must lie under that root (whole path components) and name
// a regular file with an execute bit. The first that passes is the program.
// So a link in ~/.local/bin pointing out of the home, or a
// /usr/local/bin/unity resolving out of /usr, is never run.
//
// Its command (unity_relay_command): that program with the one argument
// "mcp", the home as working folder, and an environment of the provider
// environment it is given, then HOME, then XDG_RUNTIME_DIR and
// DBUS_SESSION_BUS_ADDRESS from the application's environment when they
// pass passable_runtime_dir and passable_bus_address. Nothing else of the
// application's environment reaches it.
//
// Blocking file-system reads; any thread.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "libs/process/pty_process.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::platform {

// The places looked at; tests give folders of their own.
struct UnityCliPlaces {
  std::vector<std::filesystem::path> system_candidates = {"/usr/bin/unity", "/usr/local/bin/unity",
                                                          "/home/linuxbrew/.linuxbrew/bin/unity"};
  std::filesystem::path linuxbrew_root = "/home/linuxbrew/.linuxbrew";
  std::filesystem::path system_root = "/usr";
};

inline constexpr std::size_t kMinBusAddressBytes = 11;
inline constexpr std::size_t kMaxBusAddressBytes = 2'048;

std::optional<std::filesystem::path> linux_unity_cli_candidate(const std::filesystem::path& home,
                                                               const UnityCliPlaces& places = {});

// An absolute path naming an existing folder.
bool passable_runtime_dir(std::string_view value);
// UTF-8, 11 to 2,048 bytes, beginning "unix:path=/", no control character.
bool passable_bus_address(std::string_view value);

// The relay's command, or none when no program passes (checked again just
// before the command is made: still a regular file with an execute bit).
std::optional<pty::ProcessCommand> unity_relay_command(
    const std::filesystem::path& home, std::vector<pty::EnvironmentEntry> provider_environment,
    const std::vector<pty::EnvironmentEntry>& application_environment, const UnityCliPlaces& places = {});

}  // namespace vz::platform
