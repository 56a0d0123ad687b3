#include "agents/usage/parsers/json_member_scan.hpp"

#include <array>

#include <gtest/gtest.h>

namespace vz::agents::agent_usage {
namespace {

using Kind = ScannedValue::Kind;

constexpr std::array<WantedMember, 4> kWanted{
    {{WantedMember::kTopLevel, "type"}, {WantedMember::kTopLevel, "message"}, {1, "id"}, {1, "n"}}};

// The plain lines of a log are read without the full parse, with the values
// at the wanted paths only.
TEST(JsonMemberScan, ReadsTheWantedMembersOfPlainLines) {
  std::array<ScannedValue, kWanted.size()> found{};
  ASSERT_TRUE(scan_members(
      R"( {"id":"top","type":"assistant","message":{"x":{"id":"deep"},"id":"m1","n":-12.5,"note":"caf\u00e9 \"q\""},"list":[{"type":1}]} )",
      kWanted, found));
  EXPECT_EQ(found[0].kind, Kind::String);
  EXPECT_EQ(found[0].text, "assistant");
  EXPECT_EQ(found[1].kind, Kind::Object);
  EXPECT_EQ(found[2].text, "m1");  // not "deep" nor "top"
  EXPECT_EQ(found[3].kind, Kind::Number);
  EXPECT_EQ(found[3].text, "-12.5");

  ASSERT_TRUE(scan_members(R"({"message":null,"type":{"id":1}})", kWanted, found));
  EXPECT_EQ(found[0].kind, Kind::Object);
  EXPECT_EQ(found[1].kind, Kind::Null);
  EXPECT_EQ(found[2].kind, Kind::Absent);
}

// What the scan leaves to the full parse.
TEST(JsonMemberScan, GivesUpOnWhatItDoesNotReadPlainly) {
  const char* const texts[] = {
      R"({"message":{"id":"m\"1"}})",  // an escape in a wanted text
      R"({"t\u0079pe":"assistant"})",  // an escape in a name
      R"({"a":1,"a":1})",              // a repeated member
      R"({"a":{"b":1,"b":2}})",
      R"({"a":"\ud800"})",  // an escaped surrogate
      R"({"a":1e3})",
      R"({"a":1234567890123456789})",
      R"({"a":01})",
      R"({"a":"tab	inside"})",
      R"({"a":[1,]})",
      R"({"a":1} x)",
      R"({"a":1)",
      R"([{"type":"assistant"}])",
      "\xEF\xBB\xBF{}",
      "",
  };
  std::array<ScannedValue, kWanted.size()> found{};
  for (const char* text : texts) EXPECT_FALSE(scan_members(text, kWanted, found)) << text;
}

}  // namespace
}  // namespace vz::agents::agent_usage
