/*
 * Pins down how the text functions treat UTF-8: validity, decoding, cluster counts, clipping,
 * white space, controls, case mapping and character properties. Most tests walk a table of inputs
 * with hand-worked results and attach the offending text or scalar to a failure. Where a quick
 * path exists for ASCII, the expected answer comes instead from ICU called directly or from
 * searching the mapped copy, so the two ways of computing it must agree. One test runs several
 * threads at once, because the ICU objects behind the measures are cached per thread. The tests
 * share only constants and helpers, so they can run in any order.
 */
#include "libs/core/text/unicode.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "tests/support/json_text.hpp"

namespace vz::core {
namespace {

// Literals are spelled with escapes so that the bytes under test are visible;
// a literal is split ("\xFF" "b") where a hex escape would swallow the next letter.
constexpr std::string_view kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
// A flag is two regional indicators of four bytes each. Indicators pair up from the left, so these
// two constants joined are 16 bytes and two clusters.
constexpr std::string_view kFlagFrance = "\U0001F1EB\U0001F1F7";
constexpr std::string_view kFlagGermany = "\U0001F1E9\U0001F1EA";

using vz::testing::repeat;

TEST(UnicodeUtf8, ValidityFollowsTheWellFormedTable) {
  struct Row {
    std::string_view text;
    bool valid;
  };
  // The row with an embedded NUL passes its length, because a view built from a plain literal
  // would end at the NUL and test only "a".
  const Row rows[] = {
      {"", true},
      {"plain", true},
      {"\u00E9\u20AC\U0001F600", true},
      {"\U0010FFFF", true},
      {std::string_view("a\0b", 3), true},
      {"\x80", false},                  // stray continuation
      {"\xC0\xAF", false},              // overlong '/'
      {"\xC1\xBF", false},              // overlong
      {"\xE0\x80\xAF", false},          // overlong, three bytes
      {"\xF0\x80\x80\xAF", false},      // overlong, four bytes
      {"\xED\xA0\x80", false},          // surrogate U+D800
      {"\xF4\x90\x80\x80", false},      // U+110000
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {"\xE2\x82", false},              // truncated
      {"a\xFF", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_valid_utf8(row.text), row.valid) << ::testing::PrintToString(std::string(row.text));
  }
}

// How many replacements come out depends on how far the bytes could still begin a valid sequence.
// E2 82 is a good start of a three-byte form, so the two make one unit. F4 allows only 80 to 8F as
// its second byte, so in F4 90 80 80 the lead stands alone and each of the other three bytes is
// stray: four replacements.
TEST(UnicodeUtf8, IllFormedSequencesCountAsOneReplacementEach) {
  struct Row {
    std::string_view text;
    std::u32string scalars;
  };
  const Row rows[] = {
      {"", U""},
      {"e\u0301", U"e\u0301"},
      {"\U0001F600!", U"\U0001F600!"},
      {"a\xFF"
       "b",
       U"a\uFFFDb"},
      {"\xE2\x82"
       "A",
       U"\uFFFDA"},                             // truncated sequence is one unit
      {"\xC0\xAF", U"\uFFFD\uFFFD"},            // bad lead, then stray continuation
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate: nothing continues ED here
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xF0\x9F\x98", U"\uFFFD"},  // three of four bytes
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(row.text)));
    EXPECT_EQ(to_utf32(row.text), row.scalars);
    // The count must equal the length of the decoded text, so both functions have to divide
    // ill-formed bytes the same way.
    EXPECT_EQ(scalar_count(row.text), row.scalars.size());
  }
}

TEST(UnicodeUtf8, AppendWritesEachLengthAndReplacesNonScalars) {
  // The first and last scalar of each encoded length, 20 bytes in all. An error at a boundary
  // shows up in the size, in the validity check or in the round trip through to_utf32.
  const char32_t scalars[] = {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
  std::string text;
  for (char32_t scalar : scalars) append_utf8(text, scalar);
  EXPECT_EQ(text.size(), 1u + 1 + 2 + 2 + 3 + 3 + 4 + 4);
  EXPECT_TRUE(is_valid_utf8(text));
  EXPECT_EQ(to_utf32(text), std::u32string(std::begin(scalars), std::end(scalars)));

  // Both ends of the surrogate range, the first value past U+10FFFF, and the largest 32-bit value,
  // which would turn negative if it were narrowed to a signed type before the range check.
  for (char32_t bad : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string out;
    append_utf8(out, bad);
    EXPECT_EQ(out, "\uFFFD") << static_cast<std::uint32_t>(bad);
  }
}

// One text with its expected cluster count; `what` names the row in a failure message, since many
// of these texts are hard to read when printed.
struct GraphemeRow {
  const char* what;
  std::string_view text;
  std::size_t clusters;
};

TEST(UnicodeGraphemes, CountsExtendedClusters) {
  // Rows differ in which neighbours join. Three regional indicators give 2, as the first two pair
  // and the third stays alone. A mark after LF gives 2, because a control breaks on both sides,
  // while CR LF is the one pair of controls that stays together.
  const GraphemeRow rows[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"combining acute", "e\u0301", 1},
      {"stacked marks", "a\u0301\u0302\u0323b", 2},
      {"mark with nothing before it", "\u0301a", 2},
      {"precomposed and decomposed", "\u00E9e\u0301", 2},
      {"family ZWJ sequence", kFamily, 1},
      {"ZWJ sequence with skin tone", "\U0001F469\U0001F3FD\u200D\U0001F4BB", 1},
      {"skin tone modifier", "\U0001F44D\U0001F3FD", 1},
      {"emoji presentation selector", "\u2764\uFE0F", 1},
      {"keycap", "1\uFE0F\u20E3", 1},
      {"two flags", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 2},
      {"odd regional indicator", "\U0001F1EB\U0001F1F7\U0001F1E9", 2},
      {"Hangul syllables", "\uD55C\uAD6D\uC5B4", 3},
      {"Hangul jamo L V T", "\u1100\u1161\u11A8", 1},
      {"Hangul LV syllable and T jamo", "\uAC00\u11A8", 1},
      {"Hangul L L V", "\u1100\u1100\u1161", 1},
      {"CRLF", "\r\n", 1},
      {"LF CR", "\n\r", 2},
      {"CRLF between letters", "a\r\nb", 3},
      {"mark after a control", "\n\u0301", 2},
      {"ill-formed bytes", "\xFF\xFE", 2},
      {"truncated sequence", "a\xE2\x82", 2},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(grapheme_count(row.text), row.clusters) << row.what;
    EXPECT_TRUE(grapheme_count_at_most(row.text, row.clusters)) << row.what;
    // With zero clusters, `clusters - 1` would wrap to the largest size_t and the limit would
    // hold. For the other rows, the two checks together fix the exact limit at which the answer
    // flips.
    if (row.clusters > 0) {
      EXPECT_FALSE(grapheme_count_at_most(row.text, row.clusters - 1)) << row.what;
    }
  }
}

TEST(UnicodeGraphemes, ClipKeepsWholeClusters) {
  struct Row {
    std::string_view text;
    std::size_t max;
    std::string_view expected;
  };
  // These strings must outlive `rows`, which holds only views into them.
  const std::string flags = std::string(kFlagFrance) + std::string(kFlagGermany);
  const std::string family_then_a = std::string(kFamily) + "a";
  // The limit counts clusters, not bytes or scalars: "a\r\nb" clipped to 2 keeps three bytes,
  // since CR LF is the second cluster. A limit above the count returns the whole text, and 0
  // returns an empty one.
  const Row rows[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 10, "abc"},
      {"abc", 3, "abc"},
      {"e\u0301xyz", 1, "e\u0301"},
      {"e\u0301xyz", 2, "e\u0301x"},
      {flags, 1, kFlagFrance},
      {family_then_a, 1, kFamily},
      {"a\r\nb", 2, "a\r\n"},
      {"\uD55C\u1100\u1161\u11A8!", 2, "\uD55C\u1100\u1161\u11A8"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(clip_graphemes(row.text, row.max), row.expected)
        << ::testing::PrintToString(std::string(row.text)) << " max " << row.max;
  }
}

// ICU's own segmentation of the whole text, the measure the quick path for
// ASCII must agree with.
std::vector<std::size_t> icu_cluster_ends(std::string_view text) {
  std::vector<std::size_t> ends;
  UErrorCode status = U_ZERO_ERROR;
  // The iterator is opened without text and receives it below as a UText over the UTF-8 bytes. Its
  // boundaries are therefore byte offsets, directly comparable with the sizes of clipped views,
  // and no UTF-16 copy is needed.
  UBreakIterator* iterator = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  UText utext = UTEXT_INITIALIZER;
  utext_openUTF8(&utext, text.data(), static_cast<std::int64_t>(text.size()), &status);
  ubrk_setUText(iterator, &utext, &status);
  // One check covers the three calls above, because ICU functions return at once when the status
  // already holds a failure. It is an EXPECT because a fatal assertion cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(U_SUCCESS(status));
  ubrk_first(iterator);
  for (std::int32_t end = ubrk_next(iterator); end != UBRK_DONE; end = ubrk_next(iterator)) {
    ends.push_back(static_cast<std::size_t>(end));
  }
  utext_close(&utext);
  ubrk_close(iterator);
  return ends;
}

// Texts of ASCII with every kind of character that joins a cluster to its
// neighbours mixed in: marks after letters, prepended signs before them, CR
// and LF around marks, joined emoji, flags, Hangul and ill-formed bytes.
TEST(UnicodeGraphemes, MixedTextIsSegmentedAsICUSegmentsItWhole) {
  // Joins can also form across the seams: "\r" followed by "\n" is one cluster, and a mark
  // attaches to the letter of the piece before it. No piece begins with a continuation byte, so
  // "\xE2\x82" stays truncated whatever follows it.
  const std::string_view pieces[] = {"a",
                                     "Z",
                                     " ",
                                     "#",
                                     "1",
                                     "\r",
                                     "\n",
                                     "\t",
                                     "\u0301",
                                     "\u0600",
                                     "\u200D",
                                     "\uFE0F",
                                     "\u20E3",
                                     "\U0001F468",
                                     "\U0001F1EB",
                                     "\u1100",
                                     "\u1161",
                                     "\uAC00",
                                     "\u0915\u094D",
                                     "\u00A7",
                                     "\xFF",
                                     "\xE2\x82",
                                     "a run of plain words, longer than one 8-byte word\r\n"};
  // The fixed seed makes a failure repeatable with the same standard library; the distributions
  // may yield other values under a different one.
  std::mt19937 random(20261219);
  std::uniform_int_distribution<std::size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // The length is drawn once, in the loop's initializer, and may be 0, so empty texts are tried
    // too.
    for (int i = length(random); i > 0; --i) text += pieces[piece(random)];
    const std::vector<std::size_t> ends = icu_cluster_ends(text);
    ASSERT_EQ(grapheme_count(text), ends.size()) << ::testing::PrintToString(text);
    for (std::size_t k = 1; k <= ends.size(); ++k) {
      // ends[k - 1] is where the k-th cluster stops, which is exactly the byte length of the
      // longest prefix with k clusters. Trying every k checks each boundary, not just their
      // number.
      ASSERT_EQ(clip_graphemes(text, k).size(), ends[k - 1]) << ::testing::PrintToString(text) << " max " << k;
    }
  }
}

// The ICU iterators are cached per thread; threads measuring different texts
// at once must not see each other's text.
TEST(UnicodeGraphemes, ThreadsMeasureIndependently) {
  const std::string texts[] = {std::string(kFamily) + "ab", "e\u0301e\u0301e\u0301", "plain ascii text",
                               std::string(kFlagFrance) + std::string(kFlagGermany)};
  // In order: the family plus two letters, three accented letters, sixteen ASCII characters, and
  // two flags. Different counts make it likely that a thread reading another's text is noticed.
  const std::size_t expected[] = {3, 3, 16, 2};
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::size(texts); ++t) {
    // `t` is copied because the loop changes it while threads run. The arrays and the counter are
    // captured by reference and stay alive because the threads are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (grapheme_count(texts[t]) != expected[t]) ++mismatches;
        // Case mapping is mixed in between the measurements. None of the texts is empty, so an
        // empty result is a mismatch.
        if (to_upper_full(texts[t]).empty()) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(UnicodeClip, ScalarsAndBytesNeverSplitASequence) {
  EXPECT_EQ(clip_scalars("e\u0301x", 1), "e");
  EXPECT_EQ(clip_scalars("h\u00E9llo", 2), "h\u00E9");
  EXPECT_EQ(clip_scalars("abc", 0), "");
  EXPECT_EQ(clip_scalars("ab", 5), "ab");
  EXPECT_EQ(clip_scalars("a\xFF"
                         "bc",
                         2),
            "a\xFF");

  struct Row {
    std::string_view text;
    std::size_t max;
    std::string_view expected;
  };
  const Row rows[] = {
      {"h\u00E9llo", 0, ""},
      {"h\u00E9llo", 1, "h"},
      {"h\u00E9llo", 2, "h"},
      {"h\u00E9llo", 3, "h\u00E9"},
      {"h\u00E9llo", 99, "h\u00E9llo"},
      {"a\U0001F600", 1, "a"},
      {"a\U0001F600", 4, "a"},
      {"a\U0001F600", 5, "a\U0001F600"},
      {"ab\xFF\xFF", 3, "ab\xFF"},
      {"\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(clip_bytes_utf8(row.text, row.max), row.expected)
        << ::testing::PrintToString(std::string(row.text)) << " max " << row.max;
  }

  // Every cut of a mixed text stays well-formed and loses at most three bytes.
  const std::string mixed = "a\u00E9\u20AC\U0001F600b\u0301";
  for (std::size_t max = 0; max <= mixed.size(); ++max) {
    const std::string_view clipped = clip_bytes_utf8(mixed, max);
    EXPECT_TRUE(is_valid_utf8(clipped)) << max;
    EXPECT_LE(clipped.size(), max);
    // The emoji fills bytes 6 to 9, so a limit of 9 keeps 6 bytes and loses three, the worst case.
    // Adding 3 on the left avoids an unsigned subtraction that would wrap for small limits.
    EXPECT_GE(clipped.size() + 3, max);
  }
}

TEST(UnicodeWhiteSpace, FollowsTheWhiteSpaceProperty) {
  struct Row {
    char32_t scalar;
    bool white;
  };
  const Row rows[] = {
      {U' ', true},    {U'\t', true},   {U'\n', true},   {U'\r', true},  {0x0B, true},   {0x85, true},
      {0xA0, true},    {0x1680, true},  {0x2000, true},  {0x2028, true}, {0x202F, true}, {0x3000, true},
      {0x200B, false}, {0xFEFF, false}, {0x180E, false}, {U'a', false},  {0x00, false},  {0x110000, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_white_space(row.scalar), row.white) << std::hex << static_cast<std::uint32_t>(row.scalar);
  }
}

TEST(UnicodeWhiteSpace, TrimRemovesWhiteSpaceAtBothEndsOnly) {
  struct Row {
    std::string_view text;
    std::string_view trimmed;
  };
  const Row rows[] = {
      {"", ""},
      {"   ", ""},
      {"  abc  ", "abc"},
      {"\u3000\u00A0abc\u2028\n", "abc"},
      {"a \u3000 b", "a \u3000 b"},
      {"\u200Babc\u200B", "\u200Babc\u200B"},
      {"\uFEFFabc", "\uFEFFabc"},
      {"\xFF ", "\xFF"},
      {" \xC2", "\xC2"},
      // The end is read backwards: ill-formed bytes before or inside a
      // white-space scalar's place are never taken for one.
      {"a\x80\x80\x80\u3000", "a\x80\x80\x80"},
      {"a\xE3\x80", "a\xE3\x80"},
      {"a\xE3\u3000 ", "a\xE3"},
      {"a\x80\x80\x80\x80", "a\x80\x80\x80\x80"},
      {"a\u0085\u2028", "a"},
      {"\u2028", ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(trim_white_space(row.text), row.trimmed) << ::testing::PrintToString(std::string(row.text));
  }
}

TEST(UnicodeControl, C0DeleteAndC1AreControls) {
  struct Row {
    char32_t scalar;
    bool control;
  };
  const Row rows[] = {
      {0x00, true}, {0x1F, true}, {0x20, false}, {0x7E, false},   {0x7F, true},
      {0x85, true}, {0x9F, true}, {0xA0, false}, {0x200B, false}, {0x2028, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_control(row.scalar), row.control) << std::hex << static_cast<std::uint32_t>(row.scalar);
  }
  EXPECT_FALSE(has_control(""));
  EXPECT_FALSE(has_control("plain text \u00E9"));
  EXPECT_TRUE(has_control("a\tb"));
  EXPECT_TRUE(has_control(std::string_view("a\0b", 3)));
  EXPECT_TRUE(has_control("a\x7F"));
  EXPECT_TRUE(has_control("a\u0085b"));
  // A lone 0x85 byte is ill-formed, not the C1 control U+0085.
  EXPECT_FALSE(
      has_control("a\x85"
                  "b"));
  // In long text, read a word at a time: every control found wherever it
  // stands, and the bytes just beside the control range passed.
  const std::string plain = std::string(40, 'x') + " ~!\x20\x7E" + std::string(9, 'y');
  EXPECT_FALSE(has_control(plain));
  // The last entry needs its length, or the NUL would yield an empty view. U+0080 and U+009F take
  // two bytes each, so moving them through the text also places them across word boundaries.
  const std::string_view controls[] = {"\x01", "\x1F", "\x7F", "\u0080", "\u009F", std::string_view("\0", 1)};
  for (const std::string_view control : controls) {
    // `plain` is 54 bytes long, so the 55 insertion points cover every offset within an 8-byte
    // word, as well as the very start and end.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string text = plain;
      text.insert(at, control);
      EXPECT_TRUE(has_control(text)) << at;
    }
  }
}

TEST(UnicodeCase, FullMappingInTheRootLocale) {
  struct Row {
    std::string text;
    std::string lower;
    std::string upper;
  };
  // Lower-casing looks at context: the capital sigma ending its word becomes U+03C2, not U+03C3.
  // In the repeated row, each two-byte character upper-cases to three scalars of two bytes, so 20
  // bytes grow to 60 and a buffer sized to the input would not hold them.
  const Row rows[] = {
      {"", "", ""},
      {"Abc D\u00E9j\u00E0", "abc d\u00E9j\u00E0", "ABC D\u00C9J\u00C0"},
      {"stra\u00DFe", "stra\u00DFe", "STRASSE"},
      {"\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL"},
      {"\u0131", "\u0131", "I"},
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2", "\u039F\u0394\u039F\u03A3"},
      {"\uFB01", "\uFB01", "FI"},
      {"\u0149", "\u0149", "\u02BCN"},
      // Upper-casing that triples the length of every character.
      {repeat("\u0390", 10), repeat("\u0390", 10), repeat("\u0399\u0308\u0301", 10)},
      // Ill-formed bytes pass through unchanged.
      {"A\xFF"
       "B",
       "a\xFF"
       "b",
       "A\xFF"
       "B"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.text));
    EXPECT_EQ(to_lower_full(row.text), row.lower);
    EXPECT_EQ(to_upper_full(row.text), row.upper);
  }
}

// The in-place ASCII search answers what searching the mapped copy answers.
TEST(UnicodeCaseMapping, LoweredContainsAnswersAsTheMappedCopyDoes) {
  struct Row {
    std::string_view text;
    std::string_view needle;
    bool found;
  };
  // '@' and '[' sit just outside A to Z; folding by merely setting bit 0x20 would turn them into
  // '`' and '{'. An empty needle is found in any text, as with std::string::find.
  const Row rows[] = {
      {"Deploy NOTES for Friday", "notes for", true},
      {"Deploy NOTES for Friday", "notes  for", false},
      {"abc", "", true},
      {"", "a", false},
      {"ab", "abc", false},
      {"[Z]@`{", "[z]@`{", true},                 // the bytes around A-Z are not folded
      {"school", "\u00E9cole", false},            // a non-ASCII needle in ASCII text
      {"\u00C9COLE du soir", "\u00E9cole", true},  // mapped through ICU
      {"\u0130stanbul", "i\u0307st", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.text));
    EXPECT_EQ(lowered_contains(row.text, row.needle), row.found);
    // The table's answer is checked against the definition too, so a wrong expectation in a row
    // cannot go unnoticed.
    EXPECT_EQ(lowered_contains(row.text, row.needle),
              to_lower_full(row.text).find(row.needle) != std::string::npos);
  }
}

// ASCII is answered without ICU: every one of its scalars as ICU answers it.
TEST(UnicodeProperties, AsciiIsAnsweredAsICUAnswersIt) {
  for (char32_t scalar = 0; scalar < 0x80; ++scalar) {
    SCOPED_TRACE(::testing::Message() << std::hex << static_cast<std::uint32_t>(scalar));
    // ICU returns an integer-like flag, so it is compared with 0 to give a bool that can be
    // matched against ours.
    EXPECT_EQ(is_white_space(scalar), u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE) != 0);
    EXPECT_EQ(is_alphabetic(scalar), u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_ALPHABETIC) != 0);
  }
}

TEST(UnicodeProperties, AlphabeticAndNumeric) {
  struct Row {
    char32_t scalar;
    bool alphabetic;
    bool numeric;
  };
  // The two properties are independent: U+2160 has both, and a space has neither. The numeric rows
  // include each of the three categories: '0' is Nd, U+2160 is Nl and U+00BD is No. A value past
  // U+10FFFF must answer false to both.
  const Row rows[] = {
      {U'a', true, false},   {U'Z', true, false},   {0xE9, true, false},
      {0x4E2D, true, false}, {0x0345, true, false},  // combining ypogegrammeni is Alphabetic
      {0x2160, true, true},                          // Roman numeral one: Nl and Alphabetic
      {U'0', false, true},   {0x0661, false, true}, {0xFF10, false, true},
      {0xBD, false, true},   {0xB2, false, true},   {0x4E00, true, false},  // numeric value, but a letter
      {U' ', false, false},  {U'_', false, false},  {0x110000, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << static_cast<std::uint32_t>(row.scalar));
    EXPECT_EQ(is_alphabetic(row.scalar), row.alphabetic);
    EXPECT_EQ(is_numeric(row.scalar), row.numeric);
  }
}

}  // namespace
}  // namespace vz::core
