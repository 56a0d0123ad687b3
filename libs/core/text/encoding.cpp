#include "libs/core/text/encoding.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "libs/core/try.hpp"

namespace vz::core {

std::string_view code(EncodingError error) {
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

constexpr std::string_view kStandardDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHexDigits = "0123456789abcdef";

constexpr std::uint8_t kNotADigit = 0xFF;

using DigitTable = std::array<std::uint8_t, 256>;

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
  if (text.substr(0, body).find('=') != std::string_view::npos) {
    return std::unexpected(EncodingError::InvalidPadding);
  }
  if (body % 4 == 1) return std::unexpected(EncodingError::InvalidLength);
  if (pad > 0) {
    // Padding only ever completes a short final group to four characters.
    if (policy == Base64Padding::Forbidden || body % 4 == 0 || pad != 4 - body % 4) {
      return std::unexpected(EncodingError::InvalidPadding);
    }
  } else if (policy == Base64Padding::Required && body % 4 != 0) {
    return std::unexpected(EncodingError::InvalidPadding);
  }
  return body;
}

}  // namespace

namespace {

// Every pair of digits, indexed by the 12 bits they stand for: a group of
// three bytes is two look-ups and two stores.
using PairTable = std::array<char, 2 * 4096>;

constexpr PairTable make_pair_table(std::string_view digits) {
  PairTable table{};
  for (std::size_t i = 0; i < 4096; ++i) {
    table[2 * i] = digits[i >> 6];
    table[2 * i + 1] = digits[i & 0x3F];
  }
  return table;
}

constexpr PairTable kStandardPairs = make_pair_table(kStandardDigits);
constexpr PairTable kUrlPairs = make_pair_table(kUrlDigits);

// Writes the digits of `data` at `out`, which has room for all of them.
void encode_into(ByteView data, std::string_view digits, const PairTable& pairs, bool pad, char* out) {
  const std::uint8_t* in = data.data();
  const std::uint8_t* const whole_end = in + data.size() / 3 * 3;
  for (; in != whole_end; in += 3) {
    const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, &pairs[2 * (group >> 12)], 2);
    std::memcpy(out + 2, &pairs[2 * (group & 0xFFF)], 2);
    out += 4;
  }
  const std::size_t rest = data.size() % 3;
  if (rest == 0) return;
  std::uint32_t group = std::uint32_t{in[0]} << 16;
  if (rest == 2) group |= std::uint32_t{in[1]} << 8;
  *out++ = digits[(group >> 18) & 0x3F];
  *out++ = digits[(group >> 12) & 0x3F];
  if (rest == 2) *out++ = digits[(group >> 6) & 0x3F];
  if (pad) std::memset(out, '=', 3 - rest);
}

// The reading that names the exact fault of a text, and the reference the
// fast reading below falls back to whenever the text is not plainly valid.
std::expected<Bytes, EncodingError> base64_decode_checked(std::string_view text, const DigitTable& table,
                                                          Base64Padding padding) {
  for (char c : text) {
    if (c != '=' && table[static_cast<unsigned char>(c)] == kNotADigit) {
      return std::unexpected(EncodingError::InvalidCharacter);
    }
  }
  auto body_length = VZ_TRY(unpadded_length(text, padding));
  const std::string_view body = text.substr(0, body_length);

  Bytes out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : body) {
    bits = (bits << 6) | table[static_cast<unsigned char>(c)];
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  // The 2 or 4 bits left over by a short final group must be zero; otherwise
  // several texts would decode to the same bytes.
  if (bits != 0) return std::unexpected(EncodingError::NonCanonical);
  return out;
}

}  // namespace

std::string base64_encode(ByteView data, Base64Alphabet alphabet, Base64Padding padding) {
  const bool pad = padding != Base64Padding::Forbidden;
  const std::size_t rest = data.size() % 3;
  const std::size_t length = data.size() / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  const std::string_view digits = digits_of(alphabet);
  const PairTable& pairs = alphabet == Base64Alphabet::Url ? kUrlPairs : kStandardPairs;
  // Not resize_and_overwrite: libstdc++ 12's hands its operation the
  // capacity it grew to rather than the size asked for.
  std::string out(length, '\0');
  encode_into(data, digits, pairs, pad, out.data());
  return out;
}

std::expected<Bytes, EncodingError> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                  Base64Padding padding) {
  const DigitTable& table = table_of(alphabet);
  // Fast reading of a well-formed text; anything unusual (a padding the
  // policy refuses, a character outside the alphabet, '=' inside) is read
  // again by the checked reading, which names the fault.
  std::size_t body = text.size();
  while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
  const std::size_t pad = text.size() - body;
  const std::size_t tail = body % 4;
  const bool padding_fits = pad == 0 ? (tail == 0 || padding != Base64Padding::Required)
                                     : (padding != Base64Padding::Forbidden && tail != 0 && pad == 4 - tail);
  if (!padding_fits || tail == 1) return base64_decode_checked(text, table, padding);

  Bytes out(body / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* write = out.data();
  std::uint32_t invalid = 0;
  const unsigned char* const whole_end = in + body / 4 * 4;
  for (; in != whole_end; in += 4) {
    const std::uint32_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
    invalid |= a | b | c | d;
    const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
    write[0] = static_cast<std::uint8_t>(group >> 16);
    write[1] = static_cast<std::uint8_t>(group >> 8);
    write[2] = static_cast<std::uint8_t>(group);
    write += 3;
  }
  std::uint32_t left_over = 0;
  if (tail != 0) {
    const std::uint32_t a = table[in[0]], b = table[in[1]], c = tail == 3 ? table[in[2]] : 0;
    invalid |= a | b | c;
    const std::uint32_t group = (a << 18) | (b << 12) | (c << 6);
    write[0] = static_cast<std::uint8_t>(group >> 16);
    if (tail == 3) write[1] = static_cast<std::uint8_t>(group >> 8);
    left_over = group & (tail == 3 ? 0xFFu : 0xFFFFu);
  }
  // A digit's value fits in six bits; kNotADigit does not.
  if ((invalid & ~0x3Fu) != 0) return base64_decode_checked(text, table, padding);
  // The 2 or 4 bits left over by a short final group must be zero; otherwise
  // several texts would decode to the same bytes.
  if (left_over != 0) return std::unexpected(EncodingError::NonCanonical);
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

std::expected<Bytes, EncodingError> hex_decode(std::string_view text, HexCase accepted) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]);
    const int low = i + 1 < text.size() ? hex_digit_value(text[i + 1]) : 0;
    if (high < 0 || low < 0) return std::unexpected(EncodingError::InvalidCharacter);
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  if (text.size() % 2 != 0) return std::unexpected(EncodingError::InvalidLength);
  if (accepted == HexCase::Lower && text.find_first_of("ABCDEF") != std::string_view::npos) {
    return std::unexpected(EncodingError::NonCanonical);
  }
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t exact_length) {
  if (text.size() != exact_length) return false;
  for (char c : text) {
    if (hex_digit_value(c, HexCase::Lower) < 0) return false;
  }
  return true;
}

}  // namespace vz::core
