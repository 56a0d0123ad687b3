#pragma once

// Which paths of a workspace the persona's workspace context may list,
// search or read. The policy is fail-closed: a path is admitted only when
// every check succeeds, and whatever the policy cannot interpret (an ignore
// file it cannot read, a pattern syntax it does not know, a matching effort
// past its budget) refuses the path.
//
//  - `excluded_component` is the name filter, with no file-system access:
//    hidden names ("." and ".." among them), names ending in a space or a
//    dot, names holding ":", a backslash or a control character, build and
//    dependency folders, secret-like words and key or lock suffixes.
//  - `permitted` walks from the root to the path one component at a time:
//    no nested repository (a ".git" entry below the root), no symbolic link,
//    and the ignore files of every level on the way (the root's
//    ".gitignore" then ".git/info/exclude", deeper folders' ".gitignore"),
//    each read without following links and bounded.
//  - `ignore::component` matches one glob segment against one name, by
//    bytes, ASCII case ignored, on a step budget shared by a whole ignore
//    file, so a hostile ignore file can refuse paths but never stall a walk.
//
// Blocking (the file system); run on the blocking pool. No state; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vz::voice::voice_context {

inline constexpr std::size_t kMaxRelativePathBytes = 512;
inline constexpr std::size_t kMaxIgnoreFileBytes = 16'384;

// The non-empty "/"-separated components of a relative path.
std::vector<std::string> path_components(std::string_view relative);

// True when any "/"-separated component of `relative_path` is excluded by
// name; empty components are not.
bool excluded_component(std::string_view relative_path);

// What the paths of one walk share: the ignore files of the folders it
// has read and the folders it has found safe to enter (no link, no nested
// repository). Only for the paths of one call, made while the workspace is
// taken as it stands: the next call looks again. A file that could not be
// read is never kept, so it refuses each path anew.
struct PolicyCache {
  // By path below the root; none: there is no such file.
  std::unordered_map<std::string, std::optional<std::string>> ignore_files;
  std::unordered_set<std::string> entered_folders;
};

// True when `path` (absolute) may be used; `root` is the canonical
// workspace root, which is always admitted. Ignore files inside the target
// folder itself are not consulted. With a cache, what it holds is taken
// instead of being read again.
bool permitted(const std::filesystem::path& root, const std::filesystem::path& path, PolicyCache* cache = nullptr);

namespace ignore {

// Steps one ignore file may spend, on all its lines and all the name
// matches they cause.
inline constexpr std::uint32_t kStepBudget = 100'000;

enum class Match : std::uint8_t { No, Yes, BudgetExhausted };

// "*" matches any run of bytes, empty included, "?" exactly one byte, any
// other character the same letter ignoring ASCII case. Each table cell
// costs one step of `budget`, decremented in place.
Match component(std::string_view pattern, std::string_view name, std::uint32_t& budget);

// Whether the ignore file `text` refuses a path whose components below the
// ignore file's folder are `below`: one of its lines matches them, or the
// file holds what the policy cannot interpret. Negations ("!") are skipped,
// never re-admitting anything.
bool refuses(std::string_view text, std::span<const std::string> below);

}  // namespace ignore

}  // namespace vz::voice::voice_context
