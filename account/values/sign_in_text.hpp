#pragma once

// The character classes of the texts sign-in exchanges with the hosted
// service and the browser. Pure; any thread.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace vz::account {

// The authorization code the browser hands the loopback and the desktop
// exchanges with the hosted service: this many lower-case hex digits.
inline constexpr std::size_t kAuthorizationCodeChars = 64;

// A letter, a digit, "-" or "_": the URL-safe Base64 alphabet.
constexpr bool base64url_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Exactly `chars` characters of the URL-safe Base64 alphabet.
constexpr bool base64url_text(std::string_view text, std::size_t chars) {
  return text.size() == chars && std::all_of(text.begin(), text.end(), base64url_char);
}

// Exactly `chars` lower-case hexadecimal digits.
constexpr bool lower_hex_text(std::string_view text, std::size_t chars) {
  return text.size() == chars &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace vz::account
