/*
 * Removes a leading Windows extended-length prefix by comparing text, without touching the file
 * system.
 */
#include "libs/core/files/child_visible_path.hpp"

#include "libs/core/text/unicode.hpp"

namespace vz::core {

std::string child_visible_path(std::string_view path) {
  constexpr std::string_view kUncPrefix = R"(\\?\UNC\)";
  constexpr std::string_view kVerbatimPrefix = R"(\\?\)";
  if (!is_valid_utf8(path)) return std::string(path);
  // Tested first, because the shorter prefix matches too and would leave "UNC\server\share".
  if (path.starts_with(kUncPrefix)) return R"(\\)" + std::string(path.substr(kUncPrefix.size()));
  if (path.starts_with(kVerbatimPrefix)) return std::string(path.substr(kVerbatimPrefix.size()));
  return std::string(path);
}

}  // namespace vz::core
