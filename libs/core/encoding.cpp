/*
 * Converts bytes to and from Base64 and hex text, with decoders that refuse any text outside the
 * chosen rules instead of repairing it. Base64 decoding first checks the alphabet, then the
 * padding and length, and last the unused bits, so a text with several defects reports the
 * earliest of these. Encoding and decoding share the digit strings, from which the lookup tables
 * are built at compile time. The base64url functions are the same code with fixed options.
 */
#include "libs/core/encoding.hpp"

#include <array>
#include <cstdint>

#include "libs/core/try.hpp"

namespace vz::core {

std::string_view code(EncodingError error) {
  // There is no default case, so a compiler can warn about an unhandled enumerator; the return
  // below serves values outside the enum.
  switch (error) {
    case EncodingError::InvalidLength:
      return "invalid_length";
    case EncodingError::InvalidCharacter:
      return "invalid_character";
    case EncodingError::InvalidPadding:
      return "invalid_padding";
    case EncodingError::NonCanonical:
      return "non_canonical";
  }
  return "unknown";
}

std::string_view message(EncodingError error) {
  switch (error) {
    case EncodingError::InvalidLength:
      return "The encoded text has an impossible length.";
    case EncodingError::InvalidCharacter:
      return "The encoded text contains a character outside its alphabet.";
    case EncodingError::InvalidPadding:
      return "The encoded text has missing, extra or misplaced padding.";
    case EncodingError::NonCanonical:
      return "The encoded text is not in its canonical form.";
  }
  return "The encoded text is invalid.";
}

namespace {

// A character's position is its digit value, so the order must not change.
constexpr std::string_view kStandardDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHexDigits = "0123456789abcdef";

// Can't clash with a real value: Base64 digits stop at 63 and hex digits at 15.
constexpr std::uint8_t kNotADigit = 0xFF;

using DigitTable = std::array<std::uint8_t, 256>;

// Every entry starts as kNotADigit, so characters that are not listed, '=' among them, stay
// marked. The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
constexpr DigitTable make_digit_table(std::string_view digits) {
  DigitTable table{};
  table.fill(kNotADigit);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    table[static_cast<unsigned char>(digits[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr DigitTable kStandardTable = make_digit_table(kStandardDigits);
constexpr DigitTable kUrlTable = make_digit_table(kUrlDigits);

std::string_view digits_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Url ? kUrlDigits : kStandardDigits;
}

const DigitTable& table_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Url ? kUrlTable : kStandardTable;
}

// Checks where the '=' characters stand and whether the policy allows them;
// returns the length of the text without its padding.
std::expected<std::size_t, EncodingError> unpadded_length(std::string_view text, Base64Padding policy) {
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  const std::size_t pad = text.size() - body;
  // Only trailing '=' were taken off, so one found here stands inside the text: "Zg==Zg==" leaves
  // the body "Zg==Zg".
  if (text.substr(0, body).find('=') != std::string_view::npos) {
    return std::unexpected(EncodingError::InvalidPadding);
  }
  // A lone final digit carries 6 bits, too few for a byte. This comes before the padding rules, so
  // "Zm9vY===" is a length error.
  if (body % 4 == 1) return std::unexpected(EncodingError::InvalidLength);
  if (pad > 0) {
    // Padding only ever completes a short final group to four characters.
    if (policy == Base64Padding::Forbidden || body % 4 == 0 || pad != 4 - body % 4) {
      return std::unexpected(EncodingError::InvalidPadding);
    }
  } else if (policy == Base64Padding::Required && body % 4 != 0) {
    // "Zg" ends up here under Required; Optional lets it through.
    return std::unexpected(EncodingError::InvalidPadding);
  }
  return body;
}

}  // namespace

// Optional writes padding too; only Forbidden leaves it out.
std::string base64_encode(ByteView data, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view digits = digits_of(alphabet);
  const bool pad = padding != Base64Padding::Forbidden;
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit digits from the top. "foo" is 0x666F6F, giving
    // 25, 38, 61, 47, which is "Zm9v".
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += digits[(group >> 18) & 0x3F];
    out += digits[(group >> 12) & 0x3F];
    out += digits[(group >> 6) & 0x3F];
    out += digits[group & 0x3F];
  }
  const std::size_t rest = data.size() - i;
  // Must return before data[i] is read, since i is at the end here.
  if (rest == 0) return out;
  // The missing low bytes stay zero, so the unused bits of the last digit are zero, as
  // base64_decode demands. "f" gives 25 and 32, which is "Zg".
  std::uint32_t group = std::uint32_t{data[i]} << 16;
  if (rest == 2) group |= std::uint32_t{data[i + 1]} << 8;
  out += digits[(group >> 18) & 0x3F];
  out += digits[(group >> 12) & 0x3F];
  if (rest == 2) out += digits[(group >> 6) & 0x3F];
  if (pad) out.append(3 - rest, '=');
  return out;
}

std::expected<Bytes, EncodingError> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                  Base64Padding padding) {
  const DigitTable& table = table_of(alphabet);
  // Checks the whole text first, so the decoding loop can use table values without testing them.
  // '=' passes here and is judged by unpadded_length.
  for (char c : text) {
    if (c != '=' && table[static_cast<unsigned char>(c)] == kNotADigit) {
      return std::unexpected(EncodingError::InvalidCharacter);
    }
  }
  auto body_length = VZ_TRY(unpadded_length(text, padding));
  const std::string_view body = text.substr(0, body_length);

  Bytes out;
  // A short final group adds at most 2 bytes to the whole groups.
  out.reserve(body.size() / 4 * 3 + 2);
  // Fewer than 8 bits are pending between rounds, so adding 6 more never overflows.
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : body) {
    bits = (bits << 6) | table[static_cast<unsigned char>(c)];
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      // Drops the bits already written, so only leftovers remain at the end. "Zg" reaches 1632
      // with 12 bits, writes 1632 >> 4 = 102 ('f') and leaves 0; "Zh" leaves 1 and is refused.
      bits &= (1u << bit_count) - 1;
    }
  }
  // The 2 or 4 bits left over by a short final group must be zero; otherwise
  // several texts would decode to the same bytes.
  if (bits != 0) return std::unexpected(EncodingError::NonCanonical);
  return out;
}

std::string base64url_encode(ByteView data) {
  return base64_encode(data, Base64Alphabet::Url, Base64Padding::Forbidden);
}

std::expected<Bytes, EncodingError> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::Url, Base64Padding::Forbidden);
}

std::string hex_encode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t byte : data) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
  }
  return out;
}

namespace {

// The value of a hex digit, or kNotADigit; `upper` tells whether it was A-F.
std::uint8_t hex_value(char c, bool& upper) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') {
    // Set but never cleared, so one flag passed to many calls records whether any digit was upper
    // case.
    upper = true;
    return static_cast<std::uint8_t>(c - 'A' + 10);
  }
  return kNotADigit;
}

}  // namespace

// A bad character is reported before an odd length, and an odd length before upper case.
std::expected<Bytes, EncodingError> hex_decode(std::string_view text, HexCase accepted) {
  bool upper = false;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::uint8_t high = hex_value(text[i], upper);
    // A missing last digit counts as 0 just to finish the loop; the byte made from it is discarded
    // by the length check below.
    const std::uint8_t low = i + 1 < text.size() ? hex_value(text[i + 1], upper) : 0;
    if (high == kNotADigit || low == kNotADigit) return std::unexpected(EncodingError::InvalidCharacter);
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  if (text.size() % 2 != 0) return std::unexpected(EncodingError::InvalidLength);
  if (upper && accepted == HexCase::Lower) return std::unexpected(EncodingError::NonCanonical);
  return out;
}

// The length counts digits, not bytes. Checking it first also means an empty text passes only when
// 0 is asked for.
bool is_lower_hex(std::string_view text, std::size_t exact_length) {
  if (text.size() != exact_length) return false;
  for (char c : text) {
    if (kHexDigits.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace vz::core
