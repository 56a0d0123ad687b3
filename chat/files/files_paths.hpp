#pragma once

// The file-system checks under every Files id: a workspace root checked
// before a resource is bound to it, and a registered entry resolved back to
// a path proven to lie strictly inside its root, with the kind it was
// registered with.
//
// These block on the file system: call them from the blocking pool, never
// under the registry's lock. They keep no state; any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "chat/files/files_entry.hpp"
#include "chat/files/files_registry_error.hpp"

namespace vz::files {

inline constexpr std::size_t kMaxRootPathBytes = 32'768;
inline constexpr std::size_t kMaxDisplayNameBytes = 1'024;

// The canonical form of a workspace's folder: an existing folder, every
// link resolved, never the file-system root.
FilesResult<std::filesystem::path> check_workspace_root(const std::filesystem::path& path);

// The canonical form of `path`, which must lie strictly inside `root` (a
// canonical root): a link that leads out of the root, or onto the root
// itself, is Escaped; one that stays inside is followed.
FilesResult<std::filesystem::path> canonicalize_contained_descendant(const std::filesystem::path& root,
                                                                     const std::filesystem::path& path);

// The canonical path of a registered entry, still inside its root and still
// of its kind. The root entry must still canonicalise to the root itself.
FilesResult<std::filesystem::path> resolve_registered_entry(const std::filesystem::path& root,
                                                            const RegisteredFilesEntry& entry);

// The length of `text` with each ill-formed UTF-8 sequence replaced by
// U+FFFD (three bytes). Pure.
std::size_t lossy_text_length(std::string_view text);

// A name the window may show: UTF-8, 1 to 1,024 bytes, no control character
// (below U+0020, U+007F to U+009F). Pure.
FilesResult<std::string> safe_display_name(std::string_view name);

}  // namespace vz::files
