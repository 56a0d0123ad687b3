#pragma once

// Before a terminal host is started it is staged: a private copy of the
// host program in "<data folder>/<application version>/", proved identical
// by its SHA-256 digest, so that an update, an uninstall or an unmounted
// application image never takes the running host's file away. The copy is
// then started detached, through the process's one child reaper: its own
// session and process group, no standard streams, the terminals'
// environment corrections.
//
// Blocking; call on the blocking pool. Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "libs/core/crypto.hpp"
#include "libs/process/child_reaper.hpp"
#include "libs/pty_host/terminal_environment.hpp"

namespace vz::terminals {

inline constexpr std::string_view kHostExecutableName = "velmora-pty-host";
inline constexpr std::uint64_t kMaxHostExecutableBytes = 268'435'456;

enum class StagingErrorKind : std::uint8_t {
  Io,              // the operating system's error, in `io`
  InvalidVersion,  // "invalid version"
  TooLarge,        // "host executable is too large"
  NotRegularFile,  // "host copy is not a regular file"
  NoRandomness,    // "no randomness"
  Mismatch,        // "host copy does not match the bundled executable"
};

struct StagingError {
  StagingErrorKind kind = StagingErrorKind::Io;
  std::error_code io;

  std::string_view message() const;
  bool operator==(const StagingError&) const = default;
};

template <typename T = void>
using StagingResult = std::expected<T, StagingError>;

// 1 to 64 bytes of ASCII letters, digits, "+", "-" and ".", not starting
// with ".": one safe path component.
bool valid_version(std::string_view version);

StagingResult<core::Sha256Digest> sha256_file(const std::filesystem::path& path);

// Copies `program` to `temporary` (created new, owner-only), syncs it,
// checks its digest and renames it onto `staged`.
StagingResult<> stage_versioned_copy(const std::filesystem::path& program, const std::filesystem::path& temporary,
                                     const core::Sha256Digest& expected, const std::filesystem::path& staged);

// The staged copy, or when staging fails the program itself, or nothing
// when the application runs from an application image (whose mount ends
// with it). The second form takes the image decision from "APPIMAGE".
std::optional<std::filesystem::path> stage_pty_host(const std::filesystem::path& program,
                                                    const std::filesystem::path& data_dir, std::string_view version,
                                                    bool in_application_image);
std::optional<std::filesystem::path> stage_pty_host(const std::filesystem::path& program,
                                                    const std::filesystem::path& data_dir, std::string_view version);

// A started host process. The reaper waits for it and records its end;
// when the reaper shuts down, a host that still runs is left running.
struct HostChild {
  std::int32_t pid = 0;
  std::shared_ptr<pty::StopState> stop;
  std::shared_ptr<pty::ProcessExitSignal> exit;
  // Whether the host may end with the application; never on Linux.
  bool may_die_with_app = false;
};

struct ChildStatus {
  bool exited = false;
  std::optional<int> exit_code;  // when it exited normally
};

// `environment`: the corrections the application gives its terminals,
// applied to a copy of this process's environment. Fails with the start's
// errno (ESHUTDOWN once the reaper has shut down).
std::expected<HostChild, std::error_code> spawn_detached_pty_host(const pty::ReaperHandle& reaper,
                                                                  const std::filesystem::path& program,
                                                                  const std::vector<std::string>& arguments,
                                                                  const pty::InheritedEnvironment& environment);

// Looks without waiting: whether the reaper has reaped the child yet.
ChildStatus poll_child(const HostChild& child);
// SIGKILL to the host's session, unless it has ended; the reaper reaps it.
void kill_child(const HostChild& child);

}  // namespace vz::terminals
