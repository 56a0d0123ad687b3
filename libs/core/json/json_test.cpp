/*
 * Pins down the strict JSON reader, the writer and the helpers that turn a parsed value into
 * records, arrays and enums. Most tests run a table of texts through parse_json and compare either
 * the value or the error's path and message, so the wording and the "$.a[1].b" path form are part
 * of what is tested. read_point is the sample record reader: its reads note problems inside
 * JsonObjectReader, and finish() hands out the first one. The nested test reuses it through
 * read_array to follow a path down several levels.
 */
#include "libs/core/json/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/core/try.hpp"

namespace vz::core {
namespace {

TEST(JsonParse, RefusesWhatTheStrictReaderMust) {
  struct Case {
    const char* name;
    // A std::string and not a C string, since a text may hold a NUL byte: std::string("123\0", 4)
    // keeps all four bytes.
    std::string text;
    const char* path;
    const char* fragment;  // part of the message
  };
  // A repeated member is reported at its own path, while the other refusals here are reported at
  // the root, "$". 1e400 is well-formed JSON but lies beyond the largest double, about 1.8e308.
  const Case cases[] = {
      {"duplicate member", R"({"a":1,"a":2})", "$.a", "duplicate member"},
      {"duplicate nested", R"({"x":{"b":[1,{"c":1,"c":1}]}})", "$.x.b[1].c", "duplicate member"},
      {"trailing text", R"({"a":1} x)", "$", "invalid JSON"},
      {"comment", "{\"a\":1 /* no */}", "$", "invalid JSON"},
      {"invalid utf-8", "\"\xff\"", "$", "invalid JSON"},
      {"number overflow", "1e400", "$", "invalid JSON"},
      {"empty", "", "$", "invalid JSON"},
      {"NUL after the value", std::string("123\0", 4), "$", "NUL byte"},
      {"NUL and more after the value", std::string("{\"a\":1}\0{", 8), "$", "NUL byte"},
      {"NUL inside a string", std::string("\"a\0\"", 4), "$", "NUL byte"},
      {"a second value", "1 2", "$", "invalid JSON"},
      {"a byte after the value", "true;", "$", "invalid JSON"},
      {"form feed is no JSON white space", "1\f", "$", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto result = parse_json(c.text);
    // Fatal, because error() may not be called on a result that holds a value.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().path, c.path) << c.name;
    EXPECT_NE(result.error().message.find(c.fragment), std::string::npos) << c.name << ": " << result.error().message;
  }
}

TEST(JsonParse, JsonWhiteSpaceMayFollowTheValue) {
  // Space, line feed, carriage return and tab are the four blanks JSON knows.
  for (const char* text : {"1 ", "1\n", "1\r\n", "1\t", "{} \n\t "}) {
    EXPECT_TRUE(parse_json(text).has_value()) << text;
  }
}

// Text other programs write may repeat a member: the last one counts, in the
// first one's place, at every depth and in large objects too.
TEST(JsonParse, KeepLastTakesTheLastOfRepeatedMembers) {
  const JsonLimits keep_last{.duplicates = DuplicateMembers::KeepLast};
  // The later c replaces [1] as a whole, nothing is merged, and the later a puts 3 where 1 stood,
  // ahead of b.
  auto small = parse_json(R"({"a":1,"b":{"c":[1],"c":{"d":2}},"a":3})", keep_last);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(write_json(*small), R"({"a":3,"b":{"c":{"d":2}}})");

  std::string text = "{";
  // The comma left after the last member lets the repeated k7 be appended directly, as the 101st
  // member of the text.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  auto large = parse_json(text + "\"k7\":\"last\"}", keep_last);
  ASSERT_TRUE(large.has_value());
  // Checked before the lookup below, because operator[] on a non-const object adds a missing name
  // and would change the size.
  EXPECT_EQ(large->size(), 100u);
  EXPECT_EQ((*large)["k7"], "last");
  // The eighth place still belongs to k7, so the new value did not move the member to the end.
  EXPECT_EQ(std::next(large->begin(), 7).key(), "k7");
}

TEST(JsonParse, DuplicateCheckHoldsForLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Cuts the trailing comma and closes the object; the repeated text needs that comma for its
  // extra member.
  std::string ok_text = text.substr(0, text.size() - 1) + "}";
  std::string repeated = text + "\"k7\":0}";
  auto ok = parse_json(ok_text);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 100u);
  EXPECT_EQ(ok->begin().key(), "k0");  // order kept
  auto bad = parse_json(repeated);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().path, "$.k7");
}

TEST(JsonParse, DepthCapAppliesWhileReading) {
  struct Case {
    std::size_t depth;
    bool ok;
  };
  // The cap itself is allowed: with max_depth 3, [[[]]] is read and [[[[]]]] is refused.
  for (auto c : {Case{3, true}, Case{4, false}}) {
    std::string text = std::string(c.depth, '[') + std::string(c.depth, ']');
    EXPECT_EQ(parse_json(text, {.max_depth = 3}).has_value(), c.ok) << c.depth;
  }
  // A hostile document far deeper than any stack: refused, not crashed.
  std::string deep = std::string(1'000'000, '[');
  auto result = parse_json(deep);
  ASSERT_FALSE(result.has_value());
  // The text never closes its brackets, so it is malformed as well. The depth message shows that
  // reading stopped at the cap, here the default of 64, and not at the end of the text.
  EXPECT_NE(result.error().message.find("nesting deeper than 64"), std::string::npos);
}

TEST(JsonParse, ByteCap) {
  // The first text has exactly five bytes and the cap includes its limit; the blank in the second
  // makes six.
  EXPECT_TRUE(parse_json("[1,2]", {.max_bytes = 5}).has_value());
  EXPECT_FALSE(parse_json("[1, 2]", {.max_bytes = 5}).has_value());
}

TEST(JsonWrite, CompactAndByteStable) {
  auto parsed = parse_json(R"({"b":1.0,"a":[true,null,"x\u00e9"],"c":-0,"d":1e2,"e":0.1})");
  ASSERT_TRUE(parsed.has_value());
  std::string once = write_json(*parsed);
  EXPECT_EQ(once, "{\"b\":1.0,\"a\":[true,null,\"x\xc3\xa9\"],\"c\":0,\"d\":100.0,\"e\":0.1}");
  EXPECT_EQ(write_json(*parse_json(once)), once);
}

TEST(JsonWrite, StringSizeIsTheWrittenLength) {
  // A named object, because the table below holds only views and the bytes must live as long as it
  // does.
  const std::string every_control = [] {
    std::string text;
    for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
    return text;
  }();
  const std::string_view cases[] = {
      "",
      "plain words",
      "\"quoted\" and back\\slash",
      every_control,
      std::string_view("a\0b", 3),
      "\x7f delete stays",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "stray \xff byte",
      "cut \xe2\x82",
      // Past the first eight bytes and in the tail after the last eight.
      "0123456789abcdef\"ghij\\klmnopq\x1f",
      "eight by\x7f\x7f\x7f\x7f\x7f\x7f\x7f\x7f then \xc3\xa9 and \n",
  };
  for (const std::string_view text : cases) {
    // The size includes the two quotes and the escapes: the empty text gives 2, and a, NUL, b
    // gives 2 + 1 + 6 + 1 = 10.
    EXPECT_EQ(json_string_size(text), write_json(Json(text)).size())
        << Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

// One field of each kind the reader treats differently: an integer with a range given by the
// caller, one whose range comes from its type, and text that may be absent.
struct Point {
  std::int64_t x = 0;
  std::uint16_t width = 0;
  std::optional<std::string> label;
};

// An array is accepted in place of an object if it has one element for each name here, so adding a
// name changes the length that form needs.
constexpr std::string_view kPointFields[] = {"x", "width", "label"};

std::expected<Point, JsonError> read_point(const Json& value, const std::string& path,
                                           UnknownMembers unknown = UnknownMembers::Refuse) {
  JsonObjectReader r(value, path, "struct Point", kPointFields);
  Point p;
  p.x = r.integer("x", -10, 10);
  p.width = r.integer_as<std::uint16_t>("width");
  p.label = r.optional_string("label");
  // The reads above return plain values even after a failure, so p means nothing until finish()
  // has reported success. It must follow the last read.
  VZ_TRY(r.finish(unknown));
  return p;
}

TEST(JsonObjectReader, ReadsRecordsAndRefusesBadOnes) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // empty when the read succeeds
  };
  // Absent and null both leave the label empty, and both ends of a range are accepted. In the last
  // case x and width are both bad, and only x, read first, is reported.
  const Case cases[] = {
      {"plain", R"({"x":-10,"width":65535,"label":"a"})", ""},
      {"members anywhere", R"({"label":null,"width":0,"x":10})", ""},
      {"absent optional", R"({"x":1,"width":2})", ""},
      {"positional form", R"([1,2,"a"])", ""},
      {"positional wrong length", R"([1,2])", "$: invalid length 2, expected struct Point with 3 elements"},
      {"unknown member", R"({"x":1,"width":2,"extra":0})", "$.extra: unknown field"},
      {"missing member", R"({"width":2})", "$: missing field `x`"},
      {"below range", R"({"x":-11,"width":2})", "$.x: invalid value: integer `-11`, expected an integer in -10..10"},
      {"u16 overflow", R"({"x":1,"width":65536})",
       "$.width: invalid value: integer `65536`, expected an integer in 0..65535"},
      {"negative unsigned", R"({"x":1,"width":-1})",
       "$.width: invalid value: integer `-1`, expected an integer in 0..65535"},
      {"float for integer", R"({"x":1.0,"width":2})",
       "$.x: invalid type: floating point, expected an integer in -10..10"},
      {"string for integer", R"({"x":"1","width":2})", "$.x: invalid type: string, expected an integer in -10..10"},
      {"wrong optional type", R"({"x":1,"width":2,"label":5})", "$.label: invalid type: integer, expected a string"},
      {"not an object", R"("point")", "$: invalid type: string, expected struct Point"},
      {"first error wins", R"({"x":99,"width":-1})",
       "$.x: invalid value: integer `99`, expected an integer in -10..10"},
  };
  for (const auto& c : cases) {
    auto json = parse_json(c.text);
    // The texts are all valid JSON; what is refused below is their shape, not their syntax.
    ASSERT_TRUE(json.has_value()) << c.name;
    auto point = read_point(*json, "$");
    if (std::string_view(c.error).empty()) {
      // The streamed part is evaluated only if the expectation fails, which is when error()
      // exists.
      EXPECT_TRUE(point.has_value()) << c.name << ": " << point.error().to_string();
    } else {
      ASSERT_FALSE(point.has_value()) << c.name;
      EXPECT_EQ(point.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(JsonObjectReader, IgnorePolicyAcceptsUnknownMembers) {
  auto json = parse_json(R"({"x":1,"width":2,"future":{"deep":true}})");
  ASSERT_TRUE(json.has_value());
  EXPECT_TRUE(read_point(*json, "$", UnknownMembers::Ignore).has_value());
}

TEST(JsonObjectReader, IntegerEdgesOfSixtyFourBits) {
  auto json = parse_json(
      R"({"min":-9223372036854775808,"max":9223372036854775807,"umax":18446744073709551615,"over":9223372036854775808})");
  ASSERT_TRUE(json.has_value());
  JsonObjectReader r(*json);
  EXPECT_EQ(r.integer("min"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.integer("max"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(r.unsigned_integer("umax"), std::numeric_limits<std::uint64_t>::max());
  // The member "over" has not been read by this reader, so refusing unknown members would fail
  // here for the wrong reason.
  EXPECT_TRUE(r.finish(UnknownMembers::Ignore).has_value());
  // A fresh reader, so that the failure can only come from the one read made through it.
  JsonObjectReader over(*json);
  // The value is 2^63, one above the largest signed 64-bit integer. It parses, but integer()
  // cannot return it, and the error waits for finish().
  over.integer("over");
  ASSERT_FALSE(over.finish(UnknownMembers::Ignore).has_value());
}

TEST(JsonObjectReader, NestedErrorsCarryTheFullPath) {
  auto json = parse_json(R"({"points":[{"x":1,"width":1},{"x":1,"width":1,"bad":1}]})");
  ASSERT_TRUE(json.has_value());
  JsonObjectReader r(*json);
  auto points = r.nested<std::vector<Point>>("points", [](const Json& v, const std::string& path) {
    // The path grows on the way down: "$.points" from the reader, "[1]" from read_array, ".bad"
    // from read_point. The inner lambda is needed because a default argument is lost when a
    // function is passed as a callable.
    return read_array<Point>(v, path, [](const Json& e, const std::string& p) { return read_point(e, p); });
  });
  auto done = r.finish(UnknownMembers::Refuse);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().path, "$.points[1].bad");
  // One bad element fails the whole array; the good first point is not handed out.
  EXPECT_FALSE(points.has_value());
}

TEST(JsonObjectReader, ArrayCapIsEnforced) {
  auto json = parse_json("[1,2,3]");
  ASSERT_TRUE(json.has_value());
  auto read_int = [](const Json& v, const std::string& p) -> std::expected<int, JsonError> {
    if (!v.is_number_integer()) return std::unexpected(JsonError{p, "not an integer"});
    return v.get<int>();
  };
  EXPECT_TRUE(read_array<int>(*json, "$", read_int, 3).has_value());
  // Three elements pass a cap of 3 and fail a cap of 2.
  auto capped = read_array<int>(*json, "$", read_int, 2);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message, "more than 2 elements");
}

enum class Color { Red, DarkBlue };
// Serves both directions, read_enum and enum_name, so a name changed here changes what is read and
// written alike.
constexpr std::pair<Color, std::string_view> kColorNames[] = {{Color::Red, "red"}, {Color::DarkBlue, "dark-blue"}};

TEST(JsonEnum, ReadsNameOrSingleNullMember) {
  struct Case {
    const char* text;
    std::optional<Color> expected;
  };
  const Case cases[] = {
      {R"("red")", Color::Red},
      {R"({"dark-blue":null})", Color::DarkBlue},
      {R"("Red")", std::nullopt},      // exact match only
      {R"({"red":1})", std::nullopt},  // member value must be null
      {R"({"red":null,"dark-blue":null})", std::nullopt},
      {R"("green")", std::nullopt},
      {"3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto json = parse_json(c.text);
    ASSERT_TRUE(json.has_value()) << c.text;
    auto color = read_enum<Color>(*json, kColorNames);
    // Turns the result into an optional, so that the accepted value and a refusal are compared in
    // one step.
    EXPECT_EQ(color.has_value() ? std::optional(*color) : std::nullopt, c.expected) << c.text;
  }
  EXPECT_EQ(enum_name<Color>(Color::DarkBlue, kColorNames), "dark-blue");
}

TEST(JsonEnum, TaggedRecordKindMayStandAnywhere) {
  auto json = parse_json(R"({"value":3,"kind":"red"})");
  ASSERT_TRUE(json.has_value());
  JsonObjectReader r(*json);
  // The kind is read first although it stands second in the text, since members are found by name.
  // With both read, refusing unknown members finds nothing left over.
  EXPECT_EQ(r.enumeration<Color>("kind", kColorNames), Color::Red);
  EXPECT_EQ(r.integer("value"), 3);
  EXPECT_TRUE(r.finish(UnknownMembers::Refuse).has_value());
}

}  // namespace
}  // namespace vz::core
