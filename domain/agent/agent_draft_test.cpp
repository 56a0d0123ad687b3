#include "domain/agent/agent_draft.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/text/unicode.hpp"

namespace vz::domain {
namespace {

std::string nested_objects(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "{\"a\":";
  text += "1";
  for (int i = 0; i < count; ++i) text += "}";
  return text;
}

// An object of `members` members "k0".."kN" whose values are `value`.
std::string wide_object(int members, std::string_view value = "1") {
  std::string text = "{";
  for (int i = 0; i < members; ++i) {
    if (i > 0) text += ",";
    text += "\"k" + std::to_string(i) + "\":" + std::string(value);
  }
  return text + "}";
}

// One object holding an array of `elements` values: elements + 2 values in all.
std::string counted_values(int values) {
  std::string text = "{\"a\":[";
  for (int i = 0; i < values - 2; ++i) text += i == 0 ? "0" : ",0";
  return text + "]}";
}

std::string string_member(std::size_t bytes) { return "{\"s\":\"" + std::string(bytes, 'x') + "\"}"; }

struct ReadCase {
  std::string name;
  std::string text;
  std::optional<DraftFailure> failure;  // none: reads
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ParseObjectTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ParseObjectTest, ReadsOrRefusesByTheRuleBroken) {
  const ReadCase& c = GetParam();
  const auto members = parse_object(c.text);
  if (c.failure) {
    ASSERT_FALSE(members.has_value());
    EXPECT_EQ(members.error(), *c.failure);
  } else {
    EXPECT_TRUE(members.has_value()) << static_cast<int>(members.error());
  }
}

const std::vector<ReadCase> kReadCases{
    {"prose_around", "Here you go: {\"a\": \"}\"} thanks {", std::nullopt},
    {"no_brace", "just prose", DraftFailure::Malformed},
    {"empty", "", DraftFailure::Malformed},
    {"unclosed", "{\"a\":1", DraftFailure::Malformed},
    {"eight_nested", nested_objects(8), std::nullopt},
    {"nine_nested", nested_objects(9), DraftFailure::TooDeep},
    {"nine_deep_through_arrays", "{\"a\":[[[[[[[[1]]]]]]]]}", DraftFailure::TooDeep},
    {"eight_deep_through_arrays", "{\"a\":[[[[[[[1]]]]]]]}", std::nullopt},
    {"empty_array_nine_deep", "{\"a\":[[[[[[[[]]]]]]]]}", DraftFailure::TooDeep},
    {"thirty_two_members", wide_object(32), std::nullopt},
    {"thirty_three_members", wide_object(33), DraftFailure::TooLarge},
    {"values_128", counted_values(128), std::nullopt},
    {"values_129", counted_values(129), DraftFailure::TooLarge},
    {"duplicate_key", "{\"a\":1,\"a\":2}", DraftFailure::UnexpectedShape},
    {"trailing_comma_object", "{\"a\":1,}", DraftFailure::Malformed},
    {"trailing_comma_array", "{\"a\":[1,]}", DraftFailure::Malformed},
    {"lone_high_surrogate", "{\"a\":\"\\ud83d\"}", DraftFailure::Malformed},
    {"lone_low_surrogate", "{\"a\":\"\\ude00\"}", DraftFailure::Malformed},
    {"high_then_not_low", "{\"a\":\"\\ud83d\\u0041\"}", DraftFailure::Malformed},
    {"unknown_escape", "{\"a\":\"\\x41\"}", DraftFailure::Malformed},
    {"short_hex", "{\"a\":\"\\u12\"}", DraftFailure::Malformed},
    {"raw_tab", "{\"a\":\"a\tb\"}", DraftFailure::Malformed},
    {"nul_escape", "{\"a\":\"\\u0000\"}", std::nullopt},
    {"string_32768", string_member(32'768), std::nullopt},
    {"string_32769", string_member(32'769), DraftFailure::TooLarge},
    {"input_over_64k", std::string(65'537, ' ') + "{}", DraftFailure::TooLarge},
    {"numbers", "{\"a\":-0.5e+3,\"b\":0,\"c\":12E2}", std::nullopt},
    {"leading_zero", "{\"a\":01}", DraftFailure::Malformed},
    {"bare_minus", "{\"a\":-}", DraftFailure::Malformed},
    {"literal_misspelt", "{\"a\":tru}", DraftFailure::Malformed},
    {"missing_colon", "{\"a\" 1}", DraftFailure::Malformed},
    {"key_not_string", "{a:1}", DraftFailure::Malformed},
    {"junk_after_value", "{\"a\":1 2}", DraftFailure::Malformed},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseObjectTest, testing::ValuesIn(kReadCases),
                         [](const auto& info) { return info.param.name; });

TEST(ParseObject, DecodesEscapesAndKeepsMembersInOrder) {
  const auto members = parse_object(R"({"b":"\ud83d\ude00\n\/","a":{"x":null},"c":[true,{}]})");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].key, "b");
  EXPECT_EQ((*members)[0].value.text, "\xF0\x9F\x98\x80\n/");
  EXPECT_EQ((*members)[1].value.kind, JsonValue::Kind::Object);
  EXPECT_EQ((*members)[2].value.kind, JsonValue::Kind::Array);
  EXPECT_TRUE((*members)[2].value.members.empty());
}

TEST(ParseObject, CountsTheBytesOfAStringNotItsCharacters) {
  // 8,192 four-byte scalars: 32,768 bytes read, one byte more is too many.
  std::string pairs;
  for (int i = 0; i < 8'192; ++i) pairs += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(parse_object("{\"s\":\"" + pairs + "\"}").has_value());
  EXPECT_EQ(parse_object("{\"s\":\"" + pairs + "x\"}").error(), DraftFailure::TooLarge);
}

TEST(FieldLookups, RefuseMissingWrongTypedAndExtraKeys) {
  const auto members = *parse_object(R"({"a":"x","b":1})");
  EXPECT_EQ(*string_field(members, "a"), "x");
  EXPECT_EQ(string_field(members, "b").error(), DraftFailure::UnexpectedShape);
  EXPECT_EQ(field(members, "c").error(), DraftFailure::UnexpectedShape);
  EXPECT_TRUE(require_exact_keys(members, {"b", "a"}).has_value());
  EXPECT_FALSE(require_exact_keys(members, {"a"}).has_value());
  EXPECT_FALSE(require_exact_keys(members, {"a", "c"}).has_value());
}

struct DraftCase {
  std::string name;
  std::string drafted_name;
  std::string brief;
  std::expected<AgentDraft, DraftFailure> result;
};

void PrintTo(const DraftCase& c, std::ostream* out) { *out << c.name; }

class NormalizedDraftTest : public testing::TestWithParam<DraftCase> {};

TEST_P(NormalizedDraftTest, BoundsAndCleansTheDraft) {
  const DraftCase& c = GetParam();
  EXPECT_EQ(normalized_draft(c.drafted_name, c.brief), c.result);
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kEmoji = "\xF0\x9F\x98\x80";
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";

const std::vector<DraftCase> kDraftCases{
    {"plain", "Scout", "Finds leads.", AgentDraft{"Scout", "Finds leads."}},
    {"first_line_empty", " \r\n  Scout \r\nsecond", "b", AgentDraft{"Scout", "b"}},
    {"no_name_line", " \n\t\n", "b", std::unexpected(DraftFailure::Malformed)},
    {"sixty_emoji", repeated(kEmoji, 60), "b", AgentDraft{repeated(kEmoji, 48), "b"}},
    {"joined_clusters_count_once", repeated(kFamily, 50), "b", AgentDraft{repeated(kFamily, 48), "b"}},
    {"name_4097_bytes", std::string(4'097, 'n'), "b", std::unexpected(DraftFailure::TooLarge)},
    {"brief_32769_bytes", "n", std::string(32'769, 'b'), std::unexpected(DraftFailure::TooLarge)},
    {"blank_brief", "n", " \n ", std::unexpected(DraftFailure::Malformed)},
    {"name_with_control", "a\x01" "b", "b", std::unexpected(DraftFailure::Malformed)},
    {"name_with_c1_control", "a\xC2\x85" "b", "b", std::unexpected(DraftFailure::Malformed)},
    {"brief_keeps_layout", "n", "  one\ttwo\r\nthree \n", AgentDraft{"n", "one\ttwo\r\nthree"}},
    {"brief_with_control", "n", "a\x1b" "b", std::unexpected(DraftFailure::Malformed)},
    {"brief_cut_then_trimmed", "n", repeated("a", 3'999) + " " + repeated("b", 5),
     AgentDraft{"n", repeated("a", 3'999)}},
};

INSTANTIATE_TEST_SUITE_P(Cases, NormalizedDraftTest, testing::ValuesIn(kDraftCases),
                         [](const auto& info) { return info.param.name; });

// Cuts in ASCII text are found without segmenting it; each must fall where
// Unicode segmentation puts it, also where the ASCII ends at the cut.
TEST(TruncateGraphemes, CutsWhereSegmentationDoes) {
  const std::vector<std::pair<std::string, std::size_t>> cases{
      {"", 0},           {"abc", 0},       {"abc", 2},          {"abc", 3},          {"abc", 9},
      {"a\r\nb", 1},     {"a\r\nb", 2},     {"\r\n\r\n", 1},     {"\r\r\n", 1},        {"ab\r", 2},
      {"ae\xCC\x81", 2}, {"ae\xCC\x81x", 2}, {"ab" + kEmoji, 2},  {"ab" + kFamily, 3}, {"a\xFF" "b", 1},
      {"a\xFF" "b", 2},   {"\xC3\xA9" "ab", 1}, {repeated("ab", 40) + "e\xCC\x81", 80},
  };
  for (const auto& [text, limit] : cases) {
    EXPECT_EQ(truncate_graphemes(text, limit), core::clip_graphemes(text, limit)) << text << " " << limit;
  }
}

// The word-at-a-time scans stop at a special byte in every position of a
// word and across a word's end.
TEST(ParseObject, FindsSpecialBytesAtEveryOffsetOfAWord) {
  for (std::size_t pad = 0; pad < 17; ++pad) {
    const std::string plain(pad, 'p');
    const std::string read = "{\"" + plain + "\":\"" + plain + "\\\"}" + plain + "\"}" + plain + "}";
    const auto members = parse_object(read);
    ASSERT_TRUE(members.has_value()) << pad;
    EXPECT_EQ((*members)[0].value.text, plain + "\"}" + plain);
    EXPECT_EQ(parse_object("{\"" + plain + "\t\":1}").error(), DraftFailure::Malformed) << pad;
    EXPECT_EQ(parse_object("{\"a\":\"" + plain + "\\").error(), DraftFailure::Malformed) << pad;
    EXPECT_EQ(normalized_draft("n", plain + "\x7f" + plain).error(), DraftFailure::Malformed) << pad;
    EXPECT_EQ(normalized_draft("n", plain + "\xC2\x9F").error(), DraftFailure::Malformed) << pad;
    EXPECT_TRUE(normalized_draft("n", plain + "\t\xC2\xA0x").has_value()) << pad;
  }
}

TEST(OpaqueId, TakesLettersDigitsUnderscoreAndHyphenUpTo128Bytes) {
  for (std::string_view good : {"a", "row_1-B", "123e4567-e89b-12d3-a456-426614174000"}) {
    EXPECT_TRUE(validate_opaque_id(good).has_value()) << good;
  }
  EXPECT_TRUE(validate_opaque_id(std::string(128, 'a')).has_value());
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a:b"),
                          std::string("a/b"), std::string("a b"), std::string("\xC3\xA9")}) {
    EXPECT_EQ(validate_opaque_id(bad).error(), DraftFailure::UnexpectedShape) << bad;
  }
}

TEST(HostedRowHint, NamesTheRowOfAnyAnswerThatCarriesOne) {
  EXPECT_EQ(hosted_row_hint(R"({"success":false,"data":{"agent":{"id":"row-1"}}})"), "row-1");
  EXPECT_EQ(hosted_row_hint(R"({"data":{"agent":{"id":"row.1"}}})"), std::nullopt);
  EXPECT_EQ(hosted_row_hint(R"({"data":{"agent":null}})"), std::nullopt);
  EXPECT_EQ(hosted_row_hint(R"({"data":{"agent":{"id":7}}})"), std::nullopt);
  EXPECT_EQ(hosted_row_hint("not json"), std::nullopt);
}

}  // namespace
}  // namespace vz::domain
