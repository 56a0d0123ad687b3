/*
 * Checks the JSON helpers from both ends: what decode accepts and which error it gives, the exact
 * text encode writes, number equality by kind, and the split of compact text into members. Most
 * tests run a small input straight through one function; the last one encodes a board, splits the
 * text and compares each piece with the encoding of that member alone.
 */
#include "libs/tickets/ticket_json.hpp"

#include <string>

#include <gtest/gtest.h>

#include "libs/tickets/ticket_test_support.hpp"

namespace vz::tickets {
namespace {

using namespace vz::tickets::testing;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(TicketJson, DecodeCountsNestingOutsideStringLiterals) {
  struct Case {
    std::string text;
    std::optional<Error> error;
  };
  // The limit is tried from both sides: 31 arrays around one object make 32 levels and pass, 32
  // arrays around it make 33 and fail. In the case with two backslashes the string holds one
  // escaped backslash and closes, so the outer bracket and the 32 arrays after it all count, 33 in
  // total.
  const Case cases[] = {
      {nested_arrays(32), std::nullopt},
      {nested_arrays(33), Error::CapacityExceeded},
      {std::string(31, '[') + "{\"a\":1}" + std::string(31, ']'), std::nullopt},
      {std::string(32, '[') + "{\"a\":1}" + std::string(32, ']'), Error::CapacityExceeded},
      // Brackets inside strings, escaped quotation marks included, do not count.
      {"[\"" + std::string(40, '[') + "\"]", std::nullopt},
      {"[\"\\\"" + std::string(40, '{') + "\"]", std::nullopt},
      {"[\"\\\\\"," + nested_arrays(32) + "]", Error::CapacityExceeded},
      // The depth check comes before the syntax check.
      {std::string(33, '[') + "x", Error::CapacityExceeded},
  };
  for (const Case& c : cases) {
    // The size limit is far above the length of these texts, so CapacityExceeded can only come
    // from the nesting.
    auto decoded = schema::decode(c.text, 1'000'000);
    expect_outcome(decoded, c.error, c.text);
  }
}

TEST(TicketJson, DecodeAcceptsOneValueAndTrailingBlanksOnly) {
  EXPECT_TRUE(schema::decode("{\"a\":1}\n", 100).has_value());
  EXPECT_TRUE(schema::decode(" [1] \t\r\n", 100).has_value());
  EXPECT_EQ(failure(schema::decode("{\"a\":1}\n{\"b\":2}", 100)), Error::InvalidRequest);
  EXPECT_EQ(failure(schema::decode("", 100)), Error::InvalidRequest);
  EXPECT_EQ(failure(schema::decode("{\"a\":1,}", 100)), Error::InvalidRequest);
  EXPECT_EQ(failure(schema::decode("[1] // note", 100)), Error::InvalidRequest);
  // The byte 0xff never occurs in UTF-8, so the parser refuses the string.
  EXPECT_EQ(failure(schema::decode("\"\xff\"", 100)), Error::InvalidRequest);
  // A member given twice would let two readers see different values.
  EXPECT_EQ(failure(schema::decode(R"({"id":"ZTH-1","id":"ZTH-2"})", 100)), Error::InvalidRequest);
  // The same name in two different objects is no duplicate.
  EXPECT_TRUE(schema::decode(R"({"a":{"id":1},"b":{"id":2}})", 100).has_value());
}

TEST(TicketJson, DecodeChecksTheSizeFirst) {
  // One bracket, 98 blanks and one bracket are exactly 100 bytes, which the limit of 100 still
  // allows; one more blank makes 101.
  std::string text = "[" + std::string(98, ' ') + "]";
  EXPECT_TRUE(schema::decode(text, 100).has_value());
  EXPECT_EQ(failure(schema::decode(text + " ", 100)), Error::CapacityExceeded);
  // These 15 bytes are also invalid JSON, yet the error is the one for size, which shows that the
  // size is checked before the syntax.
  EXPECT_EQ(failure(schema::decode("not json at all", 10)), Error::CapacityExceeded);
}

TEST(TicketJson, EncodeIsCompactWithMembersInByteOrder) {
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = Json::array({1.0, "x y"});
  value["B"] = nullptr;
  // The first byte of é in UTF-8 is 0xC3, above every ASCII letter, so this member comes last; "B"
  // (0x42) comes before "a" (0x61).
  value["é"] = true;
  auto text = encode(value);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"B":null,"a":[1.0,"x y"],"b":1,"é":true})");
  EXPECT_EQ(encode(json(*text)), text);
  EXPECT_EQ(failure(encode(Json(std::string("\xff")))), Error::InvalidRequest);
}

TEST(TicketJson, SameJsonComparesNumbersWithinTheirKind) {
  // The parsed 1 is unsigned and the built one signed, so this holds only because the comparison
  // goes by kind and not by stored type.
  EXPECT_TRUE(same_json(json("1"), Json(std::int64_t{1})));
  EXPECT_TRUE(same_json(json("-1"), Json(std::int64_t{-1})));
  EXPECT_FALSE(same_json(json("1"), json("1.0")));
  EXPECT_TRUE(same_json(json("1.5"), json("1.5")));
  EXPECT_TRUE(same_json(json(R"({"a":[1,{"b":null}]})"), json(R"({"a":[1,{"b":null}]})")));
  EXPECT_FALSE(same_json(json(R"({"a":[1]})"), json(R"({"a":[1.0]})")));
  EXPECT_FALSE(same_json(json("null"), json("0")));
  EXPECT_FALSE(same_json(json("[]"), json("{}")));
}

TEST(TicketJson, HashIsLowerCaseSha256) {
  EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The members of a compact object, found in its text; strings, nested
// values and escapes inside values must not end a member early.
TEST(TicketJson, WrittenMembersSplitACompactObjectOnly) {
  struct Case {
    std::string name;
    std::string text;
    // No value means that the split must refuse the text, which differs from an empty list, the
    // right answer for {}.
    std::optional<std::vector<std::pair<std::string, std::string>>> members;
  };
  using Members = std::vector<std::pair<std::string, std::string>>;
  const Case cases[] = {
      {"an empty object", "{}", Members{}},
      {"plain members", R"({"a":1,"b":"two","c":null})",
       Members{{"a", R"("a":1)"}, {"b", R"("b":"two")"}, {"c", R"("c":null)"}}},
      {"nested values", R"({"a":{"b":[1,{"c":2}],"d":{}},"e":[[],[3]]})",
       Members{{"a", R"("a":{"b":[1,{"c":2}],"d":{}})"}, {"e", R"("e":[[],[3]])"}}},
      {"brackets, commas and blanks inside strings", R"({"a":"},{\"x\":[ ,","b":" \t"})",
       Members{{"a", R"("a":"},{\"x\":[ ,")"}, {"b", R"("b":" \t")"}}},
      {"a value ending in an escaped backslash", R"({"a":"\\","b":1})",
       Members{{"a", R"("a":"\\")"}, {"b", R"("b":1)"}}},
      {"a name that is also a value", R"({"a":"b","b":"a"})", Members{{"a", R"("a":"b")"}, {"b", R"("b":"a")"}}},
      {"a blank between members", R"({"a":1, "b":2})", std::nullopt},
      {"a blank before a value", "{\"a\":\n1}", std::nullopt},
      {"a blank at the end", "{\"a\":1} ", std::nullopt},
      {"an escaped name", R"({"\u0068istory":[]})", std::nullopt},
      {"an array", "[1,2]", std::nullopt},
      {"a text", R"("{}")", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto members = written_members(c.text);
    // The assertion must stop the test on a mismatch, because c.members is dereferenced below
    // whenever members were found.
    ASSERT_EQ(members.has_value(), c.members.has_value()) << c.name;
    if (!members) continue;
    Members found;
    // The views are copied into strings so that they can be compared with the expected pairs.
    for (const WrittenMember& member : *members) found.emplace_back(member.name, member.text);
    EXPECT_EQ(found, *c.members) << c.name;
  }
}

// What the store writes splits into what each member writes.
TEST(TicketJson, WrittenMembersOfAnEncodedBoardAreItsMembersEncoded) {
  Json board = json(
      R"({"issues":[{"id":"ZTH-1","title":"a \"quoted\" {title}","labels":[]}],"name":"My tasks","revision":3,"history":[{"changes":{"title":{"after":"x","before":null}}}]})");
  std::string text = encode(board).value();
  auto members = written_members(text);
  ASSERT_TRUE(members.has_value()) << text;
  // Equal sizes keep the iterator below from running past the board's last member.
  ASSERT_EQ(members->size(), board.size());
  // The board iterates in byte order of its names (history, issues, name, revision), not as
  // written above. The encoded text has the same order, so both can be walked in step.
  auto expected = board.items().begin();
  for (const WrittenMember& member : *members) {
    EXPECT_EQ(member.name, expected.key());
    EXPECT_EQ(member.text, encode(Json(expected.key())).value() + ":" + encode(expected.value()).value());
    ++expected;
  }
}

}  // namespace
}  // namespace vz::tickets
