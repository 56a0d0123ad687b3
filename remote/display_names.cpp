/*
 * Filters and shortens names in steps that build on each other: visible_text removes what
 * is_invisible picks out, and both display_name and computer_name start from its result, so their
 * limits apply to text that is already filtered and trimmed.
 */
#include "remote/display_names.hpp"

#include "libs/core/text/unicode.hpp"

namespace vz::remote {
namespace {

// Scalars with no invisible neighbour worth a range. A scalar in neither table is kept, such as
// U+2065, which lies between two of the ranges below.
constexpr char32_t kInvisibleSingles[] = {U'\u00AD', U'\u034F', U'\u061C', U'\u115F', U'\u1160', U'\u17B4',
                                          U'\u17B5', U'\u180E', U'\u3164', U'\uFEFF', U'\uFFA0'};

// Both ends belong to the range.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range kInvisibleRanges[] = {{U'\u200B', U'\u200F'}, {U'\u2028', U'\u202E'}, {U'\u2060', U'\u2064'},
                                      {U'\u2066', U'\u206F'}, {U'\uFFF9', U'\uFFFB'}, {0xE0000, 0xE007F}};

std::size_t utf8_length(char32_t scalar) {
  if (scalar < 0x80) return 1;
  if (scalar < 0x800) return 2;
  if (scalar < 0x10000) return 3;
  return 4;
}

}  // namespace

bool is_invisible(char32_t scalar) {
  if (core::is_control(scalar)) return true;
  for (char32_t single : kInvisibleSingles) {
    if (scalar == single) return true;
  }
  for (const Range& range : kInvisibleRanges) {
    if (scalar >= range.first && scalar <= range.last) return true;
  }
  return false;
}

std::string visible_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  core::for_each_scalar(text, [&kept](char32_t scalar) {
    if (!is_invisible(scalar)) core::append_utf8(kept, scalar);
  });
  return std::string(core::trim_white_space(kept));
}

std::string display_name(std::string_view text) {
  const std::string visible = visible_text(text);
  std::string kept;
  std::size_t characters = 0;
  for (std::size_t offset = 0; offset < visible.size();) {
    const core::Utf8Step step = core::decode_utf8(visible, offset);
    const std::size_t length = utf8_length(step.scalar);
    // Checked before appending, so a character goes in whole or not at all: after 30 four-byte
    // characters kept holds 120 bytes, and a 31st would make 124.
    if (characters == kMaxNameCharacters || kept.size() + length > kMaxNameUtf8Bytes) break;
    core::append_utf8(kept, step.scalar);
    ++characters;
    offset += step.length;
  }
  // Trimmed again because the cut can fall just after a space inside the name.
  return std::string(core::trim_white_space(kept));
}

std::optional<std::string> computer_name(std::string_view text) {
  std::string visible = visible_text(text);
  if (visible.empty() || visible.size() > kMaxNameUtf8Bytes || core::scalar_count(visible) > kMaxNameCharacters) {
    return std::nullopt;
  }
  return visible;
}

}  // namespace vz::remote
