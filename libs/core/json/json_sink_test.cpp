/*
 * Holds the sink-based JSON writers to references other than themselves. compact() collects what
 * write_compact_json sends through a StringSink, and that text must equal write_json's for the
 * same value; the sorted form must equal the dump of nlohmann's map-based type. CountingWriter is
 * driven by hand and then as the sink of a real write, to show that its byte limit is exact and
 * ends the writing.
 */
#include "libs/core/json/json_sink.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vz::core {
namespace {

std::string compact(const core::Json& value) {
  std::string out;
  StringSink sink(out);
  // Checked apart from the text, so that a refused write shows as such and not only as a
  // difference between strings.
  EXPECT_TRUE(write_compact_json(value, sink));
  return out;
}

TEST(CompactJson, WritesWhatWriteJsonWrites) {
  std::string every_control;
  for (char c = 0; c < 0x20; ++c) every_control.push_back(c);
  const std::vector<core::Json> values = {
      core::Json(nullptr),
      core::Json(true),
      core::Json(false),
      core::Json(0),
      core::Json(-9'223'372'036'854'775'807LL - 1),
      core::Json(18'446'744'073'709'551'615ULL),
      core::Json(1.0),
      core::Json(0.1),
      core::Json(-2.5e-300),
      core::Json(1e300),
      core::Json(std::numeric_limits<double>::quiet_NaN()),
      core::Json(""),
      core::Json("plain ascii text that runs past eight bytes"),
      core::Json("quote \" backslash \\ slash / del \x7f"),
      core::Json(every_control),
      core::Json("\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xef\xbf\xbf"),
      core::Json("escape at the end\n"),
      core::Json("\"at the start"),
      // Not UTF-8: a stray byte, a cut sequence, an overlong form, a
      // surrogate and a code point past U+10FFFF.
      core::Json("stray \x80 byte"),
      core::Json("cut \xe2\x9c"),
      core::Json("overlong \xc0\xaf"),
      core::Json("surrogate \xed\xa0\x80"),
      core::Json("too large \xf4\x90\x80\x80"),
      // Longer than the writer's staging, as one run and as many escapes.
      core::Json(std::string(20'000, 'a') + "\n" + std::string(9'000, 'b')),
      core::Json([] {
        std::string dense;
        // Each turn adds four bytes that are written as 2 + 2 + 6 + 1 = 11, so 24,000 bytes become
        // 66,000 between the quotes.
        for (int i = 0; i < 6'000; ++i) dense += "\"\n\x01x";
        return dense;
      }()),
      core::Json::array(),
      core::Json::object(),
      core::Json::parse(R"({"b":[1,{"k\n":"v"},[],null],"a":{"z":-0.0,"y":12345678901234567890}})"),
  };
  for (const core::Json& value : values) EXPECT_EQ(compact(value), core::write_json(value)) << core::write_json(value);
}

// The sorted form is the one a JSON library that keeps objects as sorted maps
// writes: nlohmann's own map-based type here.
TEST(SortedJson, WritesMembersInByteOrderOfTheirNamesAtEveryLevel) {
  const std::string text =
      R"({"b":[{"z":1,"a":2}],"a":{"\u00e9":1,"z":2,"Z":3,"":4},"aa":null,"a\u0000":[],"ab":{"y":{"x":1.0,"w":0.5}}})";
  const core::Json value = core::Json::parse(text);
  EXPECT_EQ(write_sorted_json(value), nlohmann::json::parse(text).dump());
  EXPECT_EQ(write_sorted_json(value),
            R"({"a":{"":4,"Z":3,"z":2,"é":1},"a\u0000":[],"aa":null,"ab":{"y":{"w":0.5,"x":1.0}},"b":[{"a":2,"z":1}]})");
  // Insertion order stays the default.
  EXPECT_EQ(compact(value), core::write_json(value));
}

TEST(CountingWriter, AcceptsTheLimitExactlyAndRefusesTheByteBeyond) {
  CountingWriter counter(10);
  EXPECT_TRUE(counter.write("12345"));
  EXPECT_TRUE(counter.write("67890"));
  EXPECT_EQ(counter.count(), 10u);
  EXPECT_FALSE(counter.exceeded());
  // The count stands at the limit, 5 + 5 = 10, and the refused byte must not be added to it.
  EXPECT_FALSE(counter.write("1"));
  EXPECT_TRUE(counter.exceeded());
  EXPECT_EQ(counter.count(), 10u);
  EXPECT_EQ(kSerializedValueExceedsLimit, "serialized value exceeds limit");
}

TEST(CountingWriter, StopsAWriterAtTheLimit) {
  CountingWriter counter(8);
  // The whole text has 19 bytes. How many are counted before the refusal depends on the pieces the
  // writer sends, so only the bound is checked.
  EXPECT_FALSE(write_compact_json(core::Json::parse(R"(["abc","def","ghi"])"), counter));
  EXPECT_TRUE(counter.exceeded());
  EXPECT_LE(counter.count(), 8u);
}

}  // namespace
}  // namespace vz::core
