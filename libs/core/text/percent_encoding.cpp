/*
 * Decodes percent escapes under two rules: the strict reading gives up at the first broken escape,
 * the appending one copies it through. The lossy reading builds on the latter and repairs the
 * UTF-8 afterwards, since escapes can produce arbitrary bytes.
 */
#include "libs/core/text/percent_encoding.hpp"

#include "libs/core/text/encoding.hpp"
#include "libs/core/text/unicode.hpp"

namespace vz::core {

std::optional<std::string> percent_decode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "a%4" has i + 2 equal to its size and is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit_value(text[i + 1]);
    const int low = hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return decoded;
}

void append_percent_decoded(std::string& out, std::string_view text, PlusSign plus) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const int high = c == '%' && i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    // Looked up only after a valid first digit, which also guarantees that i + 2 is in range.
    const int low = high >= 0 ? hex_digit_value(text[i + 2]) : -1;
    if (c == '+' && plus == PlusSign::Space) {
      out.push_back(' ');
    } else if (low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  append_percent_decoded(bytes, text);
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  for_each_scalar(bytes, [&out](char32_t scalar) { append_utf8(out, scalar); });
  return out;
}

}  // namespace vz::core
