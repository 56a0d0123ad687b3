/*
 * One pass sorts each byte into one of three cases and appends to the caller's string, keeping
 * what it already holds.
 */
#include "libs/core/form_encoding.hpp"

namespace vz::core {

namespace {

bool form_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

void append_form_encoded(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Unsigned, so that 0xC3 gives the digits 12 and 3, not a negative index.
    const auto byte = static_cast<unsigned char>(c);
    if (form_plain(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
}

}  // namespace vz::core
