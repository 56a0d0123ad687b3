#include "domain/terminal_assist/path_distance.hpp"

#include <vector>

namespace vz::domain {

namespace {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

std::uint32_t path_distance(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> left = path_components(a);
  const std::vector<std::string_view> right = path_components(b);
  std::size_t common = 0;
  while (common < left.size() && common < right.size() && left[common] == right[common]) ++common;
  return static_cast<std::uint32_t>(left.size() + right.size() - 2 * common);
}

}  // namespace vz::domain
