#pragma once

// The registry folders and program homes on disk, reached one component at
// a time from an opened folder and never through a symbolic link: each
// folder is created with mkdirat at mode 0700 (a program home holds a
// sign-in and transcripts), must belong to this user, and is narrowed to
// 0700 when it was made wider. Removing a home removes everything below it
// without following a link at any depth (a link is removed itself).
//
// Blocking file work for the blocking pool; no state of its own.

#include <expected>
#include <filesystem>
#include <string_view>

#include "libs/core/files/unique_fd.hpp"

namespace vz::agents::provider_accounts {

enum class Missing : unsigned char { Create, Refuse };

// The folder at `path` (absolute), opened as a folder; its last component
// must not be a link. For the data folder that the setup step made.
std::expected<core::UniqueFd, int> open_folder(const std::filesystem::path& path);

// The private folder `name` (one plain component) inside `parent`: created
// when missing and asked for, otherwise refused when missing; a link, a
// non-folder or another user's folder is refused. The error is an errno.
std::expected<core::UniqueFd, int> open_private_child(int parent, std::string_view name, Missing missing);

// The private file `name` inside `parent`, created 0600 when missing: a
// regular file of this user, narrowed to 0600. The error is an errno.
std::expected<void, int> ensure_private_file(int parent, std::string_view name);

// Whether `name` exists in `parent`, judged without following a link.
bool entry_exists(int parent, std::string_view name);

// Removes `name` in `parent` with everything below it; a link anywhere is
// removed itself and never followed. A missing entry is success.
std::expected<void, int> remove_tree(int parent, std::string_view name);

}  // namespace vz::agents::provider_accounts
