#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "libs/core/platform_error.hpp"

namespace vz::core {

enum class PathKind : std::uint8_t { Directory, File };

// What to do when nothing exists at the path.
enum class MissingPolicy : std::uint8_t { Refuse, Allow };

// The one gate every private file and folder passes before use. It vets the
// path (absolute, no symbolic link anywhere, no "..", owned by this user, the
// right kind, a file with a single hard link) and makes it owner-only: 0700
// for a folder, 0600 for a file.
//
// Errors: InvalidRequest when the path text itself is unacceptable (empty,
// relative, or holding a NUL byte); OperationFailed for everything else.
// Nothing is changed before every check has passed. With MissingPolicy::Allow
// a missing path is a success and nothing is created.
//
// The object is opened once without following links and every check and the
// mode change act on that descriptor, so swapping the path for a link between
// the checks and the change cannot redirect the change to another file.
// Blocks on the file system; no shared state, callable from any thread.
std::expected<void, PlatformError> harden_private_path(const std::filesystem::path& path, PathKind kind,
                                                       MissingPolicy missing);

}  // namespace vz::core
