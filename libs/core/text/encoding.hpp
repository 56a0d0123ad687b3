#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "libs/core/text/bytes.hpp"

namespace vz::core {

// Binary-to-text encodings read strictly: every byte string has exactly one
// accepted text, so a decoded value re-encodes to the very text it came from.
// All functions are pure and may be called from any thread.

enum class EncodingError {
  InvalidLength,     // a length no encoding produces (odd hex, 1 mod 4 base64)
  InvalidCharacter,  // a character outside the alphabet (whitespace included)
  InvalidPadding,    // '=' missing, superfluous, misplaced or not allowed
  NonCanonical,      // non-zero unused bits, or upper-case hex where lower is required
};

std::string_view code(EncodingError error);
std::string_view message(EncodingError error);

enum class Base64Alphabet { Standard, Url };

// Required: the text length is a multiple of 4, completed with '='.
// Forbidden: no '=' at all. Optional: either fully padded or not padded at all;
// writing with Optional pads like Required.
enum class Base64Padding { Required, Forbidden, Optional };

std::string base64_encode(ByteView data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Required);

// Accepts only characters of the chosen alphabet, no whitespace, '=' only as
// the final one or two characters and only as the padding policy says.
std::expected<Bytes, EncodingError> base64_decode(std::string_view text,
                                                  Base64Alphabet alphabet = Base64Alphabet::Standard,
                                                  Base64Padding padding = Base64Padding::Required);

// The URL-safe alphabet without padding, as tokens and URLs carry it.
std::string base64url_encode(ByteView data);
std::expected<Bytes, EncodingError> base64url_decode(std::string_view text);

// Lower-case hex, two digits a byte.
std::string hex_encode(ByteView data);

// Any: both cases are accepted. Lower: an upper-case digit is NonCanonical.
enum class HexCase { Lower, Any };

// The value of one hex digit; -1 for any other character (A-F too when
// only lower case is accepted).
constexpr int hex_digit_value(char c, HexCase accepted = HexCase::Any) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (accepted == HexCase::Any && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number the four hex digits (either case) at the start of `text`
// write, 0 to 0xFFFF, as in a "\uXXXX" escape; -1 when there are fewer than
// four.
constexpr int hex_quad_value(std::string_view text) {
  if (text.size() < 4) return -1;
  int value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

std::expected<Bytes, EncodingError> hex_decode(std::string_view text, HexCase accepted = HexCase::Any);

// True when `text` is exactly `exact_length` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t exact_length);

}  // namespace vz::core
