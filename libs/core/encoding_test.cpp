/*
 * Holds the Base64 and hex functions to a strict contract: known texts convert both ways, and each
 * refused text gives one particular error. Tables cover the named cases, while loops try every
 * last digit of short Base64 texts and round trips of several lengths. Many refused rows have more
 * than one defect, so they also fix the order in which the decoders make their checks. Changing
 * that order breaks tests here even if the same texts are still refused.
 */
#include "libs/core/encoding.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vz::core {
namespace {

using Alphabet = Base64Alphabet;
using Padding = Base64Padding;

TEST(EncodingErrors, EveryValueHasDistinctCodeAndSentence) {
  // Written out by hand, so a new enumerator has to be added here to be covered.
  const EncodingError all[] = {EncodingError::InvalidLength, EncodingError::InvalidCharacter,
                               EncodingError::InvalidPadding, EncodingError::NonCanonical};
  std::set<std::string_view> codes;
  for (EncodingError error : all) {
    // insert() reports false for a code that is already in the set, which is how a duplicate shows
    // up.
    EXPECT_TRUE(codes.insert(code(error)).second) << code(error);
    // Finding no character outside this list means the code has lower-case letters and underscores
    // only.
    EXPECT_EQ(code(error).find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos);
    EXPECT_TRUE(message(error).ends_with(".")) << message(error);
  }
}

// The RFC 4648 test vectors, written the three ways.
struct Base64Vector {
  std::string_view plain;
  std::string_view padded;
  std::string_view unpadded;
};

// Lengths 0 to 6 meet each remainder modulo 3 at least twice: no padding, two '=' and one '='.
constexpr Base64Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(EncodingBase64, KnownVectorsEncodeAndDecodeUnderEachPolicy) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.plain);
    // With no options given, the encoder must use the standard alphabet and write padding.
    EXPECT_EQ(base64_encode(as_bytes(v.plain)), v.padded);
    // Optional is lenient only when reading; when writing it pads like Required.
    EXPECT_EQ(base64_encode(as_bytes(v.plain), Alphabet::Standard, Padding::Optional), v.padded);
    EXPECT_EQ(base64_encode(as_bytes(v.plain), Alphabet::Standard, Padding::Forbidden), v.unpadded);
    EXPECT_EQ(base64_decode(v.padded), to_bytes(v.plain));
    EXPECT_EQ(base64_decode(v.unpadded, Alphabet::Standard, Padding::Forbidden), to_bytes(v.plain));
    // Under Optional, the padded and the unpadded form must decode to the same bytes.
    EXPECT_EQ(base64_decode(v.padded, Alphabet::Standard, Padding::Optional), to_bytes(v.plain));
    EXPECT_EQ(base64_decode(v.unpadded, Alphabet::Standard, Padding::Optional), to_bytes(v.plain));
  }
}

TEST(EncodingBase64, AlphabetsDifferOnlyInTheirLastTwoDigits) {
  // Chosen to hit the digits that differ. The first three bytes split into 62, 62, 63, 63, and
  // 0xFE gives 63 and 32, so the standard text is "++///g==".
  const Bytes data = {0xFB, 0xEF, 0xFF, 0xFE};
  EXPECT_EQ(base64_encode(data), "++///g==");
  EXPECT_EQ(base64_encode(data, Alphabet::Url), "--___g==");
  EXPECT_EQ(base64url_encode(data), "--___g");
  EXPECT_EQ(base64url_decode("--___g"), data);
  EXPECT_EQ(base64_decode("--___g==", Alphabet::Url), data);
}

// A text, the options it is decoded with and the one error it must give.
struct RefusedBase64 {
  std::string_view text;
  Alphabet alphabet;
  Padding padding;
  EncodingError error;
};

TEST(EncodingBase64, RefusesEverythingButTheCanonicalText) {
  // Where a text breaks several rules, the expected error is that of the first check: alphabet,
  // then '=' inside the text, length, padding and unused bits. "Zm9v\n" has five characters but is
  // a character error, and "Zm9vY===" is a length error despite its padding.
  const RefusedBase64 cases[] = {
      // Padding policy.
      {"Zg", Alphabet::Standard, Padding::Required, EncodingError::InvalidPadding},
      {"Zm8", Alphabet::Standard, Padding::Required, EncodingError::InvalidPadding},
      {"Zg==", Alphabet::Standard, Padding::Forbidden, EncodingError::InvalidPadding},
      {"Zg=", Alphabet::Standard, Padding::Required, EncodingError::InvalidPadding},
      {"Zg=", Alphabet::Standard, Padding::Optional, EncodingError::InvalidPadding},
      {"Zm8==", Alphabet::Standard, Padding::Required, EncodingError::InvalidPadding},
      {"Zm9v=", Alphabet::Standard, Padding::Required, EncodingError::InvalidPadding},
      {"Zm9v====", Alphabet::Standard, Padding::Optional, EncodingError::InvalidPadding},
      {"Zg===", Alphabet::Standard, Padding::Required, EncodingError::InvalidPadding},
      {"Zm8=====", Alphabet::Standard, Padding::Required, EncodingError::InvalidPadding},
      {"Zg======", Alphabet::Standard, Padding::Optional, EncodingError::InvalidPadding},
      {"=", Alphabet::Standard, Padding::Optional, EncodingError::InvalidPadding},
      {"====", Alphabet::Standard, Padding::Required, EncodingError::InvalidPadding},
      // '=' anywhere but the end.
      {"Zg==Zg==", Alphabet::Standard, Padding::Required, EncodingError::InvalidPadding},
      {"Z=g=", Alphabet::Standard, Padding::Required, EncodingError::InvalidPadding},
      {"=Zm9", Alphabet::Standard, Padding::Optional, EncodingError::InvalidPadding},
      // Lengths no encoder writes.
      {"Z", Alphabet::Standard, Padding::Optional, EncodingError::InvalidLength},
      {"Zm9vY", Alphabet::Standard, Padding::Forbidden, EncodingError::InvalidLength},
      {"Zm9vY===", Alphabet::Standard, Padding::Required, EncodingError::InvalidLength},
      // Characters of the other alphabet, whitespace, anything else.
      {"+/+/", Alphabet::Url, Padding::Required, EncodingError::InvalidCharacter},
      {"-_-_", Alphabet::Standard, Padding::Required, EncodingError::InvalidCharacter},
      {"Zm9v\n", Alphabet::Standard, Padding::Required, EncodingError::InvalidCharacter},
      {" Zm9v", Alphabet::Standard, Padding::Required, EncodingError::InvalidCharacter},
      {"Zm 9v", Alphabet::Standard, Padding::Optional, EncodingError::InvalidCharacter},
      {"Zm9v\r\n", Alphabet::Standard, Padding::Optional, EncodingError::InvalidCharacter},
      {"Zm9.", Alphabet::Standard, Padding::Required, EncodingError::InvalidCharacter},
      {std::string_view("Zm\0v", 4), Alphabet::Standard, Padding::Required, EncodingError::InvalidCharacter},
      {"Zm9\xC3\xA9", Alphabet::Standard, Padding::Optional, EncodingError::InvalidCharacter},
      // Unused bits that are not zero: "Zh==" and "Zm9=" would alias "Zg==" and "Zm8=".
      {"Zh==", Alphabet::Standard, Padding::Required, EncodingError::NonCanonical},
      {"Zm9=", Alphabet::Standard, Padding::Required, EncodingError::NonCanonical},
      {"Zh", Alphabet::Standard, Padding::Forbidden, EncodingError::NonCanonical},
      {"Zm9vYh", Alphabet::Url, Padding::Forbidden, EncodingError::NonCanonical},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing whitespace visible in a failure report; the options are
    // printed as their numeric values.
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" alphabet " << static_cast<int>(c.alphabet) << " padding "
                                      << static_cast<int>(c.padding));
    auto decoded = base64_decode(c.text, c.alphabet, c.padding);
    // Has to stop the test here, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(decoded.has_value());
    // Comparing the codes makes a failure print readable words.
    EXPECT_EQ(code(decoded.error()), code(c.error));
  }
}

// Strictness means decode followed by encode gives back the input. Check it
// on every final group of one and two bytes with every possible last digit.
TEST(EncodingBase64, EveryAcceptedTextIsTheEncodingOfWhatItDecodesTo) {
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int length : {1, 2}) {
    for (int value = 0; value < 256; ++value) {
      // Parentheses matter: this makes `length` copies of `value`, while braces would make a list
      // of two bytes.
      const Bytes data(static_cast<std::size_t>(length), static_cast<std::uint8_t>(value));
      std::string text = base64_encode(data);
      // The last digit before the padding: index 1 in "Zg==", index 2 in "Zm8=".
      const std::size_t last_digit = static_cast<std::size_t>(length) == 1 ? 1 : 2;
      int accepted = 0;
      for (char digit : kDigits) {
        // Only this digit changes, so the alphabet, length and padding stay valid and a refusal
        // can only be about unused bits.
        text[last_digit] = digit;
        auto decoded = base64_decode(text);
        if (!decoded) {
          EXPECT_EQ(decoded.error(), EncodingError::NonCanonical) << text;
          continue;
        }
        ++accepted;
        EXPECT_EQ(base64_encode(*decoded), text);
      }
      // One byte leaves 4 unused bits in the last digit, two bytes leave 2.
      EXPECT_EQ(accepted, length == 1 ? 4 : 16) << text;
    }
  }
}

TEST(EncodingBase64, AllByteValuesRoundTripInBothAlphabets) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 up to 222 go through all
  // three kinds of final group.
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    const ByteView data(all.data(), length);
    // Copied from the view into Bytes, the type the decoders return, so that the results can be
    // compared directly.
    const Bytes expected(data.begin(), data.end());
    EXPECT_EQ(base64_decode(base64_encode(data)), expected);
    EXPECT_EQ(base64url_decode(base64url_encode(data)), expected);
  }
}

TEST(EncodingHex, EncodesLowerCase) {
  EXPECT_EQ(hex_encode(Bytes{}), "");
  // 0x00 and 0x0F show that a leading zero digit is kept, so each byte takes two characters.
  EXPECT_EQ(hex_encode(Bytes{0x00, 0x0F, 0xA0, 0xFF, 0x7e}), "000fa0ff7e");
}

// The result holds either the bytes or the error, so one comparison in the loop covers success and
// refusal.
struct HexCaseRow {
  std::string_view text;
  HexCase accepted;
  std::expected<Bytes, EncodingError> result;
};

TEST(EncodingHex, DecodesByItsCaseRules) {
  // Signs, spaces and the "0x" prefix are plain bad characters. "12 " has an odd length as well,
  // yet the character error wins, while "abc" has only good digits and so reports its length.
  // "00FF7E" appears under both rules to show that case alone decides.
  const HexCaseRow rows[] = {
      {"", HexCase::Lower, Bytes{}},
      {"00ff7e", HexCase::Lower, Bytes{0x00, 0xFF, 0x7E}},
      {"00FF7E", HexCase::Any, Bytes{0x00, 0xFF, 0x7E}},
      {"aBcD", HexCase::Any, Bytes{0xAB, 0xCD}},
      {"00FF7E", HexCase::Lower, std::unexpected(EncodingError::NonCanonical)},
      {"abcD", HexCase::Lower, std::unexpected(EncodingError::NonCanonical)},
      {"abc", HexCase::Any, std::unexpected(EncodingError::InvalidLength)},
      {"0", HexCase::Lower, std::unexpected(EncodingError::InvalidLength)},
      {"0g", HexCase::Any, std::unexpected(EncodingError::InvalidCharacter)},
      {"0x12", HexCase::Any, std::unexpected(EncodingError::InvalidCharacter)},
      {" 12", HexCase::Any, std::unexpected(EncodingError::InvalidCharacter)},
      {"12 ", HexCase::Any, std::unexpected(EncodingError::InvalidCharacter)},
      {"-1", HexCase::Any, std::unexpected(EncodingError::InvalidCharacter)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Compares the whole result, so a wrong error fails just as wrong bytes do.
    EXPECT_EQ(hex_decode(row.text, row.accepted), row.result);
  }
}

TEST(EncodingHex, LowerHexCheckWantsExactLengthAndLowerDigits) {
  struct Row {
    std::string_view text;
    std::size_t length;
    bool expected;
  };
  // The empty text passes when the wanted length is 0. The last row gives its length explicitly,
  // so the zero byte is part of the text and must be refused as a digit.
  const Row rows[] = {
      {"0123456789abcdef", 16, true},           {"", 0, true},
      {"0123456789ABCDEF", 16, false},          {"0123456789abcdef", 15, false},
      {"0123456789abcde", 16, false},           {"0123456789abcdeg", 16, false},
      {std::string_view("ab\0d", 4), 4, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_lower_hex(row.text, row.length), row.expected) << row.text << " " << row.length;
  }
}

}  // namespace
}  // namespace vz::core
