/*
 * Takes relative paths apart and joins them as plain text, without touching the file system.
 */
#include "chat/files/files_entry.hpp"

namespace vz::files {

std::string_view final_component(std::string_view relative_path) {
  const std::size_t slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
}

std::string join_relative(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string joined;
  joined.reserve(folder.size() + 1 + name.size());
  joined.append(folder).append("/").append(name);
  return joined;
}

bool is_at_or_below(std::string_view path, std::string_view ancestor) {
  if (ancestor.empty()) return true;
  if (!path.starts_with(ancestor)) return false;
  // "src2" starts with "src" but is not below it, since a "2" follows and not a slash. Equal
  // lengths are tested first, which keeps the index in range.
  return path.size() == ancestor.size() || path[ancestor.size()] == '/';
}

}  // namespace vz::files
