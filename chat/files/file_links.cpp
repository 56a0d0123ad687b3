/*
 * Turns clicked text into a regular file below the workspace root, or a failure. The text is first
 * parsed into path segments without touching the disk, and paths that leave the root are dropped
 * at that stage. resolve_contained then checks the remaining names on disk, and both public
 * resolvers end in it. Workspace text yields one list of names, while terminal text may yield
 * several paths, of which the first that resolves wins.
 */
#include "chat/files/file_links.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include "domain/shell/file_link.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::files {
namespace {

namespace link = domain::file_link;
constexpr link::PathDialect kPosix = link::PathDialect::Posix;
constexpr std::size_t kMaxLinkTextBytes = 4'096;

// Empty when the root is not valid UTF-8 or the parser refuses it. Both resolvers report that as
// Unavailable, before they look at the candidate.
std::optional<link::LexicalPath> trusted_root(const FileLinkRoots& roots) {
  if (!core::is_valid_utf8(roots.workspace_root)) return std::nullopt;
  return link::parse_trusted_directory(roots.workspace_root, kPosix);
}

// The names of relative steps that hold no "..".
std::optional<std::vector<std::string>> plain_names(const std::vector<link::PathSegment>& steps) {
  std::vector<std::string> names;
  names.reserve(steps.size());
  for (const link::PathSegment& step : steps) {
    // One ".." refuses the whole list and nothing is folded: the steps "a", "..", "b" give no
    // names, though they would lead to "b".
    if (step.is_parent()) return std::nullopt;
    names.push_back(step.name);
  }
  return names;
}

// `path` is `base` or lies below it.
bool at_or_below(const link::LexicalPath& path, const link::LexicalPath& base) {
  // Compares whole segments, so "/work/app2" is not below "/work/app" although the text begins the
  // same. The size test must come before std::equal, which would otherwise read past the end of a
  // shorter path.
  return path.anchor == base.anchor && path.segments.size() >= base.segments.size() &&
         std::equal(base.segments.begin(), base.segments.end(), path.segments.begin());
}

// The terminal's working folder as a base for relative links: an absolute
// folder of plain names, inside the root (the root itself counts).
std::optional<link::LexicalPath> working_base(const std::optional<std::string>& text, const link::LexicalPath& root) {
  if (!text || !link::acceptable_text(*text) || link::starts_with_double_separator(*text, kPosix) ||
      text->find('\\') != std::string::npos || !text->starts_with('/')) {
    return std::nullopt;
  }
  // The anchor keeps its default value, and at_or_below compares it with the root's, so a folder
  // is accepted only where the two agree.
  link::LexicalPath folder;
  std::string_view rest = std::string_view(*text).substr(1);
  // Folds the text name by name: "/work/app/../lib/" pushes "work" and "app", drops "app", pushes
  // "lib" and skips the empty name after the last slash, leaving "/work/lib".
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name == "..") {
      // A ".." with nothing left to drop refuses the folder instead of staying at "/".
      if (folder.segments.empty()) return std::nullopt;
      folder.segments.pop_back();
    } else if (!name.empty() && name != ".") {
      if (!link::valid_component(name, kPosix)) return std::nullopt;
      folder.segments.emplace_back(name);
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // Tested on the folded folder, because a text that begins with the root can still climb out of
  // it through "..".
  if (!at_or_below(folder, root)) return std::nullopt;
  return folder;
}

void add_once(std::vector<link::LexicalPath>& paths, std::optional<link::LexicalPath> path) {
  if (path && std::find(paths.begin(), paths.end(), *path) == paths.end()) paths.push_back(std::move(*path));
}

// The absolute paths a terminal's link may mean, in the order they are tried.
std::vector<link::LexicalPath> terminal_paths(const FileLinkRoots& roots, const link::LexicalPath& root,
                                              const link::LinkCandidate& candidate) {
  std::vector<link::LexicalPath> paths;
  if (const auto* absolute = std::get_if<link::AbsoluteLink>(&candidate)) {
    // Not yet compared with the root; resolve_terminal_candidate does that for the paths of all
    // three kinds.
    paths.push_back(absolute->path);
  } else if (const auto* home_relative = std::get_if<link::HomeRelativeLink>(&candidate)) {
    // Without a usable home the list stays empty, and the link ends as Unresolved.
    if (roots.home) {
      if (auto home = link::parse_trusted_directory(*roots.home, kPosix)) {
        add_once(paths, home->join(home_relative->segments));
      }
    }
  } else {
    const auto& steps = std::get<link::RelativeLink>(candidate).segments;
    // With root "/work/app" and working folder "/work/app/src", "a.txt" gives
    // "/work/app/src/a.txt" and then "/work/app/a.txt". When the folder is the root both are the
    // same path, and add_once keeps one.
    if (auto base = working_base(roots.working_folder, root)) add_once(paths, base->join(steps));
    add_once(paths, root.join(steps));
  }
  return paths;
}

struct stat_result {
  bool ok = false;
  struct stat info {};
};

// lstat describes a symbolic link itself and not its target, which is what lets the walk notice
// links.
stat_result lstat_of(const std::filesystem::path& path) {
  stat_result result;
  result.ok = ::lstat(path.c_str(), &result.info) == 0;
  return result;
}

// A name the reply may carry: UTF-8 without control characters, "/", ":"
// or "\".
bool shown_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && core::is_valid_utf8(name) && !core::has_control(name) &&
         name.find_first_of("/:\\") == std::string_view::npos;
}

}  // namespace

std::optional<ResolvedFileLink> resolve_contained(const std::filesystem::path& root,
                                                  std::span<const std::string> segments) {
  // No segments would mean the root itself, which is a folder and not a file to open.
  if (segments.empty() || segments.size() > kMaxLinkComponents) return std::nullopt;
  const stat_result root_info = lstat_of(root);
  if (!root_info.ok || !S_ISDIR(root_info.info.st_mode)) return std::nullopt;
  std::filesystem::path walked = root;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    walked /= segments[i];
    const stat_result step = lstat_of(walked);
    // Applies to the last name as well, so a link to a regular file is refused too.
    if (!step.ok || S_ISLNK(step.info.st_mode)) return std::nullopt;
    // Names before the last must be folders; the last one's type is tested after realpath.
    if (i + 1 < segments.size() && !S_ISDIR(step.info.st_mode)) return std::nullopt;
  }
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(walked.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  const std::filesystem::path canonical(real.get());
  // A comparison of path text alone, so `root` must already be canonical. "/work/app/src/a.txt"
  // against "/work/app" gives "src/a.txt"; a root spelled through a link would not match.
  const std::filesystem::path relative = canonical.lexically_relative(root);
  // "." is the root itself and a leading ".." lies outside it. The empty test comes first because
  // begin() of an empty path must not be dereferenced.
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;

  ResolvedFileLink resolved;
  std::size_t count = 0;
  for (const std::filesystem::path& component : relative) {
    const std::string& name = component.native();
    // The names come from the canonical path and not from `segments`, so their form and number are
    // checked here again.
    if (!shown_name(name) || ++count > kMaxLinkComponents) return std::nullopt;
    if (!resolved.relative_text.empty()) resolved.relative_text += '/';
    resolved.relative_text += name;
    // Overwritten on each turn, so the last name remains.
    resolved.display_name = name;
  }
  if (resolved.relative_text.size() > kMaxLinkTextBytes) return std::nullopt;
  resolved.relative_path = relative;
  return resolved;
}

FileLinkResult resolve_workspace_path(const FileLinkRoots& roots, std::string_view candidate) {
  if (!trusted_root(roots)) return std::unexpected(FileLinkFailure::Unavailable);
  auto parsed = link::parse_candidate(candidate, kPosix);
  const auto* relative = parsed ? std::get_if<link::RelativeLink>(&*parsed) : nullptr;
  // Absolute and home-relative text ends here as Unresolved, even if it would lead into the
  // workspace.
  if (relative == nullptr) return std::unexpected(FileLinkFailure::Unresolved);
  auto names = plain_names(relative->segments);
  if (!names) return std::unexpected(FileLinkFailure::Unresolved);
  auto resolved = resolve_contained(roots.workspace_root, *names);
  if (!resolved) return std::unexpected(FileLinkFailure::Unresolved);
  return std::move(*resolved);
}

FileLinkResult resolve_terminal_candidate(const FileLinkRoots& roots, std::string_view candidate) {
  auto root = trusted_root(roots);
  if (!root) return std::unexpected(FileLinkFailure::Unavailable);
  auto parsed = link::parse_candidate(candidate, kPosix);
  if (!parsed) return std::unexpected(FileLinkFailure::Unresolved);
  for (const link::LexicalPath& path : terminal_paths(roots, *root, *parsed)) {
    // A path outside the root, or the root itself, is passed over without ending the search, since
    // a later path may still resolve.
    if (!at_or_below(path, *root) || path.segments.size() == root->segments.size()) continue;
    // The view skips the root's own segments: with a root of 2 and a path of 4 it covers the last
    // 2. It points into `path`, which the loop's vector keeps alive.
    const std::span<const std::string> below(path.segments.begin() + static_cast<std::ptrdiff_t>(root->segments.size()),
                                             path.segments.end());
    if (auto resolved = resolve_contained(roots.workspace_root, below)) return std::move(*resolved);
  }
  return std::unexpected(FileLinkFailure::Unresolved);
}

}  // namespace vz::files
