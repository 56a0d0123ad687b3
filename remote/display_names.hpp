#pragma once

// The text rules for names that cross the companion link: the computer's
// name, which the QR code and the snapshot carry, and a phone's name, which
// the window shows.
//
//   visible_text    drops control and invisible formatting characters,
//                   then trims white space at both ends
//   display_name    visible_text cut to at most 80 characters and 120
//                   UTF-8 bytes, never refused (may be empty)
//   computer_name   visible_text, or none when that is empty or longer
//                   than 80 characters or 120 bytes
//
// Lengths count Unicode scalar values and UTF-8 bytes. Pure functions; any
// thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vz::remote {

inline constexpr std::size_t kMaxNameCharacters = 80;
inline constexpr std::size_t kMaxNameUtf8Bytes = 120;

// Whether a scalar is one that visible_text removes: C0 and C1 controls,
// the invisible fillers and marks (soft hyphen, Hangul fillers, Mongolian
// vowel separator, byte order mark and the like), the zero-width and
// bidirectional formatting characters and the tag characters.
bool is_invisible(char32_t scalar);

std::string visible_text(std::string_view text);
std::string display_name(std::string_view text);
std::optional<std::string> computer_name(std::string_view text);

}  // namespace vz::remote
