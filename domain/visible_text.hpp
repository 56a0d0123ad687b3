#pragma once

// The rule for short texts that the window shows as they stand (names,
// labels, titles): not empty, no leading or trailing Unicode white space, no
// control character, and at most `max_chars` Unicode scalar values.

#include <cstddef>
#include <string_view>

namespace vz::domain {

bool valid_visible_text(std::string_view text, std::size_t max_chars);

}  // namespace vz::domain
