/*
 * Checks the base64 and hex functions in three ways: against tables of inputs with their known
 * results, by round trips, and against two slow codecs written here that work through a bit
 * accumulator. The tables and the references must agree on which error wins when a text has
 * several faults: a foreign character comes before length and padding, and non-zero unused bits
 * come last. The tests share constants and the two references but no changing state, so they can
 * run in any order. Table loops put their row in a trace, which a failure then prints.
 */
#include "libs/core/text/encoding.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vz::core {
namespace {

using Alphabet = Base64Alphabet;
using Padding = Base64Padding;

// Insertion into the set reports false for a code already seen, which is how two errors sharing a
// code would show up.
TEST(EncodingErrors, EveryValueHasDistinctCodeAndSentence) {
  // The list is written by hand, so a new enumerator is covered only once it is added here.
  const EncodingError all[] = {EncodingError::InvalidLength, EncodingError::InvalidCharacter,
                               EncodingError::InvalidPadding, EncodingError::NonCanonical};
  std::set<std::string_view> codes;
  for (EncodingError error : all) {
    EXPECT_TRUE(codes.insert(code(error)).second) << code(error);
    EXPECT_EQ(code(error).find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos);
    EXPECT_TRUE(message(error).ends_with(".")) << message(error);
  }
}

// The RFC 4648 test vectors, written the three ways.
struct Base64Vector {
  // `plain` is raw text, viewed as bytes when encoding and copied into bytes when comparing a
  // decoded result.
  std::string_view plain;
  std::string_view padded;
  std::string_view unpadded;
};

// Lengths 0 to 6 meet each remainder modulo 3 at least twice: remainder 1 ends in two '=',
// remainder 2 in one, remainder 0 in none, where the padded and unpadded columns are equal.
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
    EXPECT_EQ(base64_encode(as_bytes(v.plain)), v.padded);
    // Optional is lenient only in reading; in writing it gives the same text as Required.
    EXPECT_EQ(base64_encode(as_bytes(v.plain), Alphabet::Standard, Padding::Optional), v.padded);
    EXPECT_EQ(base64_encode(as_bytes(v.plain), Alphabet::Standard, Padding::Forbidden), v.unpadded);
    // An expected equals a plain value only when it holds one, so a decoding error fails the
    // comparison instead of being read as bytes.
    EXPECT_EQ(base64_decode(v.padded), to_bytes(v.plain));
    EXPECT_EQ(base64_decode(v.unpadded, Alphabet::Standard, Padding::Forbidden), to_bytes(v.plain));
    EXPECT_EQ(base64_decode(v.padded, Alphabet::Standard, Padding::Optional), to_bytes(v.plain));
    EXPECT_EQ(base64_decode(v.unpadded, Alphabet::Standard, Padding::Optional), to_bytes(v.plain));
  }
}

TEST(EncodingBase64, AlphabetsDifferOnlyInTheirLastTwoDigits) {
  // The bits of FB EF FF split into 62, 62, 63, 63, the two values on which the alphabets
  // disagree. FE then gives 63 and, with four zero bits added, 32, which is 'g' in both.
  const Bytes data = {0xFB, 0xEF, 0xFF, 0xFE};
  EXPECT_EQ(base64_encode(data), "++///g==");
  EXPECT_EQ(base64_encode(data, Alphabet::Url), "--___g==");
  EXPECT_EQ(base64url_encode(data), "--___g");
  EXPECT_EQ(base64url_decode("--___g"), data);
  EXPECT_EQ(base64_decode("--___g==", Alphabet::Url), data);
}

// Views are enough here because the texts are string literals, which outlive the table.
struct RefusedBase64 {
  std::string_view text;
  Alphabet alphabet;
  Padding padding;
  EncodingError error;
};

// Several rows carry two faults and so fix the precedence: "Zm9v\n" has an impossible length of 5
// but is reported for its character, and "Zm9vY===" has too much padding but is reported for its
// length.
TEST(EncodingBase64, RefusesEverythingButTheCanonicalText) {
  // The text with a NUL inside is given an explicit length, since a view made from a bare literal
  // would stop at the NUL and test "Zm" instead.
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
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" alphabet " << static_cast<int>(c.alphabet) << " padding "
                                      << static_cast<int>(c.padding));
    auto decoded = base64_decode(c.text, c.alphabet, c.padding);
    // Reading error() from an expected that holds a value is undefined, so a wrongly accepted text
    // has to end the test here.
    ASSERT_FALSE(decoded.has_value());
    // Comparing the codes rather than the enum values makes a mismatch print two readable words.
    EXPECT_EQ(code(decoded.error()), code(c.error));
  }
}

// Strictness means decode followed by encode gives back the input. Check it
// on every final group of one and two bytes with every possible last digit.
TEST(EncodingBase64, EveryAcceptedTextIsTheEncodingOfWhatItDecodesTo) {
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int length : {1, 2}) {
    for (int value = 0; value < 256; ++value) {
      // Parentheses select the fill constructor: `length` copies of `value`.
      const Bytes data(static_cast<std::size_t>(length), static_cast<std::uint8_t>(value));
      std::string text = base64_encode(data);
      // Index of the last digit before the '=': 1 in "Zg==", 2 in "Zm8=".
      const std::size_t last_digit = static_cast<std::size_t>(length) == 1 ? 1 : 2;
      int accepted = 0;
      for (char digit : kDigits) {
        text[last_digit] = digit;
        auto decoded = base64_decode(text);
        if (!decoded) {
          // Only the last digit was swapped for another of the alphabet, so characters, length and
          // padding stay valid and the unused bits are the one thing left to refuse.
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
  // 37 is 1 modulo 3, so the seven lengths from 0 to 222 cycle through tails of zero, one and two
  // bytes.
  for (std::size_t length = 0; length <= all.size(); length += 37) {
    const ByteView data(all.data(), length);
    const Bytes expected(data.begin(), data.end());
    EXPECT_EQ(base64_decode(base64_encode(data)), expected);
    EXPECT_EQ(base64url_decode(base64url_encode(data)), expected);
  }
}

// The plain reading the decoder had before its fast path: character check,
// then padding and length, then one digit at a time. Kept here as the
// reference the fast path must match, in result and in error, on every text.
std::expected<Bytes, EncodingError> reference_decode(std::string_view text, Alphabet alphabet, Padding padding) {
  // A digit's position in this string is its 6-bit value, so the order matters: 62 and 63 are the
  // two places where the alphabets differ.
  const std::string_view digits = alphabet == Alphabet::Url
                                      ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The whole text is scanned before anything else is judged, which gives a foreign character
  // precedence over the other faults. '=' passes here and is judged by position below.
  for (char c : text) {
    if (c != '=' && digits.find(c) == std::string_view::npos) return std::unexpected(EncodingError::InvalidCharacter);
  }
  // Splits the text into `body` digits and `pad` trailing '=': "Zg==" gives 2 and 2, "====" gives
  // 0 and 4.
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  const std::size_t pad = text.size() - body;
  // The trailing run is already cut off, so an '=' still in the body has a digit somewhere after
  // it, as in "Z=g=", whose body is "Z=g".
  if (text.substr(0, body).find('=') != std::string_view::npos) return std::unexpected(EncodingError::InvalidPadding);
  // One digit past the whole groups carries 6 bits, too few for a byte. This comes before the
  // padding count, so "Zm9vY===" is a length error.
  if (body % 4 == 1) return std::unexpected(EncodingError::InvalidLength);
  // A remainder of 2 needs two '=' and a remainder of 3 needs one. The test for remainder 0 must
  // stand on its own: there 4 - 0 is 4, and "Zm9v====" would otherwise pass as correctly padded.
  if (pad > 0 && (padding == Padding::Forbidden || body % 4 == 0 || pad != 4 - body % 4)) {
    return std::unexpected(EncodingError::InvalidPadding);
  }
  // Whole groups need no '=', so "Zm9v" and the empty text pass under Required too.
  if (pad == 0 && padding == Padding::Required && body % 4 != 0) return std::unexpected(EncodingError::InvalidPadding);
  Bytes out;
  // `bits` holds the `bit_count` low bits not yet written out. For "Zm8", the digits 25 and 38
  // make 12 bits: 0x66 is written and 0110 is kept; 60 then makes 10 bits: 0x6F is written and 00
  // is kept.
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (char c : text.substr(0, body)) {
    bits = (bits << 6) | static_cast<std::uint32_t>(digits.find(c));
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      // Clears the bits just written. Without this they would stay above the remainder and make
      // the final zero check refuse good texts.
      bits &= (1u << bit_count) - 1;
    }
  }
  // What remains is the unused part of the last digit: 4 bits after a remainder of 2, 2 bits after
  // 3, none after whole groups. "Zh" leaves 0001 and is refused.
  if (bits != 0) return std::unexpected(EncodingError::NonCanonical);
  return out;
}

// Writes a digit as soon as six bits are waiting, then fills up the last digit and the padding.
std::string reference_encode(ByteView data, Alphabet alphabet, Padding padding) {
  const std::string_view digits = alphabet == Alphabet::Url
                                      ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::uint8_t byte : data) {
    // Old bits are not cleared here: at most 12 are waiting, the mask below picks the six wanted,
    // and older ones fall off the top of the unsigned word.
    bits = (bits << 8) | byte;
    bit_count += 8;
    // A loop, because one byte can complete two digits: 4 waiting bits and 8 new ones make 12.
    while (bit_count >= 6) {
      bit_count -= 6;
      out += digits[(bits >> bit_count) & 0x3F];
    }
  }
  // The 2 or 4 bits left over move to the top of the digit with zeros below, the canonical form
  // the decoder demands. For "f" the leftover 10 becomes 100000, which is 32, 'g'.
  if (bit_count > 0) out += digits[(bits << (6 - bit_count)) & 0x3F];
  // The outer modulo turns a missing count of 4 into 0, so whole groups get no padding.
  if (padding != Padding::Forbidden) out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

// Two alphabets by three policies make the six combinations that the comparison count in the
// short-text test relies on.
constexpr Alphabet kAlphabets[] = {Alphabet::Standard, Alphabet::Url};
constexpr Padding kPaddings[] = {Padding::Required, Padding::Optional, Padding::Forbidden};

// Every length from empty to past 256, so every tail of one, two and three
// bytes stands after every number of whole groups, at every byte value.
TEST(EncodingBase64, EncodesAsTheReferenceAtEveryLength) {
  Bytes data;
  // 151 is odd, so modulo 256 the first 256 entries take each byte value once, in scattered order.
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<std::uint8_t>(i * 151 + 7));
  for (std::size_t length = 0; length <= data.size(); ++length) {
    const ByteView part(data.data(), length);
    for (Alphabet alphabet : kAlphabets) {
      for (Padding padding : kPaddings) {
        ASSERT_EQ(base64_encode(part, alphabet, padding), reference_encode(part, alphabet, padding))
            << "length " << length << " alphabet " << static_cast<int>(alphabet) << " padding "
            << static_cast<int>(padding);
      }
    }
  }
}

// Every text of up to five characters drawn from digits of each kind (zero,
// unused bits set, the alphabets' own last two), '=' and a stranger, after
// no group and after a whole one: accepted or refused exactly as before.
TEST(EncodingBase64, DecodesEveryShortTextAsTheReference) {
  // 'A' is 0, 'B' is 1, 'Q' is 16 and 'w' is 48, so a final digit may have its unused bits clear
  // or set.
  constexpr std::string_view kSymbols = "ABQw+/-_=.";
  std::size_t compared = 0;
  for (std::string_view prefix : {"", "Zm9v"}) {
    for (std::size_t length = 0; length <= 5; ++length) {
      // Works like an odometer over symbol indexes, with position 0 turning fastest. For length 0
      // it is empty and the loop body runs once, testing the prefix alone.
      std::vector<std::size_t> at(length, 0);
      for (;;) {
        std::string text(prefix);
        for (std::size_t i : at) text += kSymbols[i];
        for (Alphabet alphabet : kAlphabets) {
          for (Padding padding : kPaddings) {
            const auto expected = reference_decode(text, alphabet, padding);
            const auto decoded = base64_decode(text, alphabet, padding);
            ASSERT_EQ(decoded, expected) << '"' << text << "\" alphabet " << static_cast<int>(alphabet) << " padding "
                                         << static_cast<int>(padding);
            ++compared;
          }
        }
        // Advances to the next text with carry: a position that runs past the last symbol returns
        // to 0 and moves its neighbour on, so {9, 0} becomes {0, 1}. When all positions have
        // wrapped, `digit` reaches `length` and this length is done.
        std::size_t digit = 0;
        while (digit < length && ++at[digit] == kSymbols.size()) at[digit++] = 0;
        if (digit == length) break;
      }
    }
  }
  // Ten symbols give 1 + 10 + ... + 100000 = 111111 texts, times two prefixes and six
  // combinations. The count would expose a loop that ended early.
  EXPECT_EQ(compared, 2u * 111111u * 6u);
}

// Every byte value in every position of a group, against the text another
// encoder wrote for them.
TEST(EncodingBase64, AllByteValuesEncodeToTheirKnownText) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  constexpr std::string_view kStandard =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJT"
      "VFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaan"
      "qKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7"
      "/P3+/w==";
  constexpr std::string_view kUrl =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0BBQkNERUZHSElKS0xNTk9QUVJT"
      "VFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn-AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaan"
      "qKmqq6ytrq-wsbKztLW2t7i5uru8vb6_wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t_g4eLj5OXm5-jp6uvs7e7v8PHy8_T19vf4-fr7"
      "_P3-_w";
  // Value v stands at place v modulo 3 in its group, and each shift moves it by one place. The
  // lengths 256, 255 and 254 also bring tails of one, zero and two bytes.
  for (std::size_t shift = 0; shift < 3; ++shift) {
    // Shifted by a byte or two, each value also stands in the group's other places.
    const ByteView data = ByteView(all).subspan(shift);
    const Bytes expected(data.begin(), data.end());
    SCOPED_TRACE(shift);
    EXPECT_EQ(base64_decode(base64_encode(data)), expected);
    EXPECT_EQ(base64url_decode(base64url_encode(data)), expected);
  }
  // 256 bytes are 85 groups and one byte more, so the standard text ends in "==" and the URL text
  // simply stops after two digits.
  EXPECT_EQ(base64_encode(all), kStandard);
  EXPECT_EQ(base64url_encode(all), kUrl);
  EXPECT_EQ(base64_decode(kStandard), all);
  EXPECT_EQ(base64url_decode(kUrl), all);
}

// A well-formed text is read by a faster path than a faulty one: a fault
// anywhere in a long text is still found and named as in a short one, the
// first fault in the order character, padding, length, canonical form.
TEST(EncodingBase64, AFaultAnywhereInALongTextIsNamed) {
  std::string data(3000, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // 2999 bytes are 999 groups and two bytes, giving 4000 characters with one '='. The temporary
  // substring lives until the call has returned, so the view of it stays valid.
  const std::string valid = base64_encode(as_bytes(data.substr(0, 2999)));  // ends "xxx="
  ASSERT_TRUE(valid.ends_with("="));
  // Returns a changed copy and leaves `valid` as it was; `at` must be an index inside the text.
  auto with = [&](std::size_t at, char c) {
    std::string text = valid;
    text[at] = c;
    return text;
  };
  // Owns its text, unlike the table of literals above, because these texts are built at run time
  // and a view of one would dangle.
  struct Planted {
    std::string text;
    Padding padding;
    EncodingError error;
  };
  // Index of the '=', 3999; the final digit is at last - 1.
  const std::size_t last = valid.size() - 1;
  // The last digit with one of its unused bits set.
  constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Two data bytes in the final group leave this digit a multiple of 4, so setting the lowest bit
  // gives the next digit: here 'o' (40) becomes 'p' (41).
  const char odd = kDigits[kDigits.find(valid[last - 1]) | 1];
  // The cuts at the end give different faults: without the '=' 3999 digits remain and padding is
  // missing, 3998 also lack it, and 3997 is 1 modulo 4, a length error.
  const Planted cases[] = {
      {with(0, '.'), Padding::Required, EncodingError::InvalidCharacter},
      {with(2001, '\n'), Padding::Required, EncodingError::InvalidCharacter},
      {with(last - 2, '-'), Padding::Required, EncodingError::InvalidCharacter},
      {with(1000, '='), Padding::Required, EncodingError::InvalidPadding},
      {valid.substr(0, last), Padding::Required, EncodingError::InvalidPadding},
      {valid + "=", Padding::Optional, EncodingError::InvalidPadding},
      {valid, Padding::Forbidden, EncodingError::InvalidPadding},
      {valid.substr(0, last - 1), Padding::Required, EncodingError::InvalidPadding},
      {valid.substr(0, last - 2), Padding::Optional, EncodingError::InvalidLength},
      // A bad character wins over bad padding.
      {with(1000, '.') + "=", Padding::Required, EncodingError::InvalidCharacter},
      {with(1000, '.').substr(0, last - 1), Padding::Required, EncodingError::InvalidCharacter},
      // The final group's unused bits, with and without its padding.
      {with(last - 1, odd), Padding::Required, EncodingError::NonCanonical},
      {with(last - 1, odd).substr(0, last), Padding::Forbidden, EncodingError::NonCanonical},
  };
  for (const auto& c : cases) {
    // Names the length only, as the texts run to about 4000 characters.
    SCOPED_TRACE(::testing::Message() << "length " << c.text.size() << " padding " << static_cast<int>(c.padding));
    auto decoded = base64_decode(c.text, Alphabet::Standard, c.padding);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(code(decoded.error()), code(c.error));
  }
  // The unplanted text must decode, or the refusals above would prove nothing.
  EXPECT_EQ(base64_decode(valid), to_bytes(data.substr(0, 2999)));
  EXPECT_EQ(base64_decode(valid.substr(0, last), Alphabet::Standard, Padding::Optional),
            to_bytes(data.substr(0, 2999)));
}

TEST(EncodingHex, EncodesLowerCase) {
  EXPECT_EQ(hex_encode(Bytes{}), "");
  // 0x00 and 0x0F show that a byte below 16 keeps its leading zero.
  EXPECT_EQ(hex_encode(Bytes{0x00, 0x0F, 0xA0, 0xFF, 0x7e}), "000fa0ff7e");
}

// `result` holds either the bytes or the error, so accepted and refused texts share one table and
// one comparison.
struct HexCaseRow {
  std::string_view text;
  HexCase accepted;
  std::expected<Bytes, EncodingError> result;
};

TEST(EncodingHex, DecodesByItsCaseRules) {
  // " 12" and "12 " have an odd length as well, yet expect InvalidCharacter: as in base64, a
  // foreign character outranks the length.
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
    EXPECT_EQ(hex_decode(row.text, row.accepted), row.result);
  }
}

TEST(EncodingHex, ADigitsValueIsItsOwnAndNothingElseIsADigit) {
  const std::string_view digits = "0123456789abcdef";
  for (int i = 0; i < 256; ++i) {
    // Runs through all 256 byte values, including those that are negative where char is signed.
    const char c = static_cast<char>(i);
    const std::size_t lower = digits.find(c);
    // Upper-case letters are worked out apart from the lookup, so the Lower check below can expect
    // -1 for them while Any expects 10 to 15.
    const std::size_t upper = c >= 'A' && c <= 'F' ? static_cast<std::size_t>(c - 'A' + 10) : std::string_view::npos;
    const int any = lower != std::string_view::npos ? static_cast<int>(lower)
                    : upper != std::string_view::npos ? static_cast<int>(upper)
                                                      : -1;
    EXPECT_EQ(hex_digit_value(c), any) << i;
    EXPECT_EQ(hex_digit_value(c, HexCase::Lower), lower == std::string_view::npos ? -1 : static_cast<int>(lower)) << i;
  }
  // Also proves that the function can be evaluated at compile time.
  static_assert(hex_digit_value('F') == 15 && hex_digit_value('F', HexCase::Lower) == -1);
}

TEST(EncodingHex, AQuadIsTheFirstFourDigitsOfEitherCase) {
  // Characters after the fourth are ignored, as in "d83Dxyz". A '-' is refused as a non-digit, not
  // read as a sign.
  const std::pair<std::string_view, int> rows[] = {
      {"0000", 0}, {"FFFF", 0xFFFF}, {"d83Dxyz", 0xD83D}, {"00e9\\", 0xE9},
      {"", -1},    {"abc", -1},      {"12g4", -1},        {"-123", -1},
  };
  for (const auto& [text, value] : rows) EXPECT_EQ(hex_quad_value(text), value) << text;
}

TEST(EncodingHex, LowerHexCheckWantsExactLengthAndLowerDigits) {
  struct Row {
    std::string_view text;
    std::size_t length;
    bool expected;
  };
  // The length must match exactly, so a text one character too long fails like one too short, and
  // the empty text passes for length 0.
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
