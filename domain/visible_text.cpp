/*
 * Counts scalar values, not bytes, and finds outer white space by checking whether trimming would
 * make the text shorter.
 */
#include "domain/visible_text.hpp"

#include "libs/core/text/unicode.hpp"

namespace vz::domain {

bool valid_visible_text(std::string_view text, std::size_t max_chars) {
  const std::size_t chars = core::scalar_count(text);
  if (chars == 0 || chars > max_chars) return false;
  if (core::trim_white_space(text).size() != text.size()) return false;
  return !core::has_control(text);
}

}  // namespace vz::domain
