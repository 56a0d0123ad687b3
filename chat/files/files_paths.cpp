/*
 * Resolves paths with realpath, inspects them with stat, and turns errno values into the Files
 * error kinds. A registered entry is joined to its root, resolved, compared with the root by path
 * text and then checked for its kind. That comparison only means something when the root is
 * already canonical, which is the form check_workspace_root returns. Each result describes the
 * disk at the moment of the call, so callers resolve again rather than keep an old answer.
 */
#include "chat/files/files_paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <sys/stat.h>

#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::files {
namespace {

// realpath(3): the canonical path, or the errno of the failure.
std::expected<std::filesystem::path, int> real_path(const std::filesystem::path& path) {
  // Given a null buffer, realpath allocates the result with malloc, so free has to release it.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::filesystem::path(resolved.get());
}

std::expected<struct stat, int> stat_following(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno);
  return info;
}

// Both canonical: `path` is a strict descendant of `root`, component-wise.
bool strictly_below(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::string& text = path.native();
  const std::string& base = root.native();
  // The size test rules out the root itself. For root "/w/ab" the path "/w/abc" passes the prefix
  // test but has "c" where a slash must follow, so it is not below. A root that ends in a slash
  // needs no further separator.
  if (text.size() <= base.size() || !text.starts_with(base)) return false;
  return base.ends_with('/') || text[base.size()] == '/';
}

}  // namespace

std::size_t lossy_text_length(std::string_view text) {
  std::size_t length = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    const core::Utf8Step step = core::decode_utf8(text, offset);
    // One ASCII letter followed by one ill-formed step counts 1 + 3 = 4.
    length += step.well_formed ? step.length : 3;
    offset += step.length;
  }
  return length;
}

FilesResult<std::filesystem::path> check_workspace_root(const std::filesystem::path& path) {
  // The limit is on the replaced text, not the raw bytes: 11,000 ill-formed steps count as 33,000
  // and are refused.
  if (path.empty() || lossy_text_length(path.native()) > kMaxRootPathBytes) {
    return std::unexpected(FilesRegistryError::RootUnusable);
  }
  auto info = stat_following(path);
  if (!info) {
    return std::unexpected(info.error() == ENOENT ? FilesRegistryError::RootMissing
                                                  : FilesRegistryError::RootInaccessible);
  }
  if (!S_ISDIR(info->st_mode)) return std::unexpected(FilesRegistryError::RootNotDirectory);
  auto root = real_path(path);
  if (!root) {
    return std::unexpected(root.error() == ENOENT ? FilesRegistryError::RootMissing
                                                  : FilesRegistryError::RootInaccessible);
  }
  // The canonical file-system root has no final component.
  if (root->filename().empty()) return std::unexpected(FilesRegistryError::RootUnusable);
  // The folder can change between the first stat and realpath, so the canonical path is inspected
  // as well. Here every stat failure reads as inaccessible, even a missing path.
  auto again = stat_following(*root);
  if (!again) return std::unexpected(FilesRegistryError::RootInaccessible);
  if (!S_ISDIR(again->st_mode)) return std::unexpected(FilesRegistryError::RootNotDirectory);
  return std::move(*root);
}

FilesResult<std::filesystem::path> canonicalize_contained_descendant(const std::filesystem::path& root,
                                                                     const std::filesystem::path& path) {
  auto resolved = real_path(path);
  if (!resolved) {
    return std::unexpected(resolved.error() == ENOENT ? FilesRegistryError::PathMissing : FilesRegistryError::Io);
  }
  if (!strictly_below(*resolved, root)) return std::unexpected(FilesRegistryError::Escaped);
  return std::move(*resolved);
}

FilesResult<std::filesystem::path> resolve_registered_entry(const std::filesystem::path& root,
                                                            const RegisteredFilesEntry& entry) {
  std::filesystem::path resolved;
  // The root entry needs its own branch, because the strict containment test refuses the root
  // itself. A root that now resolves elsewhere, for example through a link put in its place, is
  // Escaped.
  if (entry.relative_path.empty()) {
    auto again = real_path(root);
    if (!again) return std::unexpected(FilesRegistryError::Io);
    if (*again != root) return std::unexpected(FilesRegistryError::Escaped);
    resolved = std::move(*again);
  } else {
    auto descendant = VZ_TRY(canonicalize_contained_descendant(root, root / entry.relative_path));
    resolved = std::move(descendant);
  }
  // The entry can still vanish after it was resolved, hence the separate answer for a missing
  // path.
  auto info = stat_following(resolved);
  if (!info) {
    return std::unexpected(info.error() == ENOENT ? FilesRegistryError::EntryNotFound : FilesRegistryError::Io);
  }
  if (entry.kind == FilesEntryKind::File && !S_ISREG(info->st_mode)) {
    return std::unexpected(FilesRegistryError::NotRegularFile);
  }
  if (entry.kind == FilesEntryKind::Directory && !S_ISDIR(info->st_mode)) {
    return std::unexpected(FilesRegistryError::NotDirectory);
  }
  return resolved;
}

// An unfit name is refused whole, never shortened or repaired. The limit counts bytes, not
// characters.
FilesResult<std::string> safe_display_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxDisplayNameBytes || !core::is_valid_utf8(name) || core::has_control(name)) {
    return std::unexpected(FilesRegistryError::UnsafeName);
  }
  return std::string(name);
}

}  // namespace vz::files
