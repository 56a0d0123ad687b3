#pragma once

// File links: path-like text clicked in a terminal or in a workspace's
// chat, resolved to a regular file strictly inside the workspace's root.
// The text is read by the lexical parsers of domain/shell/file_link.hpp
// (POSIX rules) and then walked on disk one name at a time: no symbolic
// link is passed anywhere on the way, not even one that stays inside the
// root, so what a link opens is exactly what its text says.
//
// A workspace's text may name only a path relative to the root, without
// "..". A terminal's text may also be absolute or "~/"-relative, and a
// relative one is looked up below the terminal's working folder first (when
// that lies inside the root) and then below the root; its ".." may climb
// out of the working folder as long as the result stays inside the root.
//
// Blocks on the file system: blocking pool, no lock. Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vz::files {

inline constexpr std::size_t kMaxLinkComponents = 64;

struct FileLinkRoots {
  std::string workspace_root;  // canonical, as the workspace lookup gave it
  std::optional<std::string> home;
  std::optional<std::string> working_folder;  // a terminal's, when known
  bool posix = true;
};

struct ResolvedFileLink {
  std::filesystem::path relative_path;  // 1 to 64 plain names below the root
  std::string relative_text;            // joined with "/", at most 4,096 bytes
  std::string display_name;             // the last name

  friend bool operator==(const ResolvedFileLink&, const ResolvedFileLink&) = default;
};

enum class FileLinkFailure : std::uint8_t {
  Unavailable,  // the root itself cannot be used
  Unresolved,   // the text names nothing usable
};

using FileLinkResult = std::expected<ResolvedFileLink, FileLinkFailure>;

FileLinkResult resolve_workspace_path(const FileLinkRoots& roots, std::string_view candidate);
FileLinkResult resolve_terminal_candidate(const FileLinkRoots& roots, std::string_view candidate);

// The regular file `segments` name below `root`, reached through folders
// alone and no link.
std::optional<ResolvedFileLink> resolve_contained(const std::filesystem::path& root,
                                                  std::span<const std::string> segments);

}  // namespace vz::files
