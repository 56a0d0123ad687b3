#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "libs/core/platform_error.hpp"

namespace vz::pty {
class ReaperHandle;
}

namespace vz::platform {

// Opens a folder in the desktop's file manager with "xdg-open" and waits for
// the opener to exit. The opener gets the folder's canonical absolute path
// as its only argument (no shell), so a folder named "-x" cannot pass for
// an option. It runs as a child of `reaper`, the process's one child
// reaper, in a session of its own; what it leaves running there (the file
// manager it started) is never signalled, not even when the reaper shuts
// down.
//
// Errors: InvalidRequest when the path is not an existing folder (a link to
// a folder counts); Unavailable when the opener cannot be started;
// OperationFailed when it exits with a status other than 0 or by a signal,
// or when the reaper shut down before it ended.
// Blocks the calling thread (never a thread of the reaper); no shared state.
std::expected<void, core::PlatformError> reveal_directory(const pty::ReaperHandle& reaper,
                                                          const std::filesystem::path& path);

// The same with another opener program: a path, or a name looked up on PATH
// like xdg-open.
std::expected<void, core::PlatformError> reveal_directory_with(const pty::ReaperHandle& reaper,
                                                               const std::filesystem::path& path,
                                                               std::string_view opener);

}  // namespace vz::platform
