#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "libs/core/platform_error.hpp"

namespace vz::platform {

// Opens a folder in the desktop's file manager with "xdg-open" and waits for
// the opener to exit. The opener gets the folder's canonical absolute path
// as its only argument (no shell), so a folder named "-x" cannot pass for
// an option.
//
// Errors: InvalidRequest when the path is not an existing folder (a link to
// a folder counts); Unavailable when the opener cannot be started;
// OperationFailed when it exits with a status other than 0 or by a signal.
// Blocks the calling thread; no shared state.
std::expected<void, core::PlatformError> reveal_directory(const std::filesystem::path& path);

// The same with another opener program, looked up on PATH like xdg-open.
std::expected<void, core::PlatformError> reveal_directory_with(const std::filesystem::path& path,
                                                               std::string_view opener);

}  // namespace vz::platform
