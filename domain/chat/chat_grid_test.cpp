/*
 * Checks the grid layout in two layers: the rules of validate on values built directly, then the
 * JSON form through a round trip, the array form and refused inputs. Both use ids made from small
 * numbers, so that the expected JSON can be spelled out.
 */
#include "domain/chat/chat_grid.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vz::domain {
namespace {

// Byte 6 supplies the 4 that opens the third group, so nth(1) prints as
// 00000000-0000-4000-0000-000000000001. It also keeps the id from being nil, even for 0.
core::Uuid nth(int n) {
  core::Uuid::ByteArray bytes{};
  bytes[15] = static_cast<std::uint8_t>(n);
  bytes[6] = 0x40;
  return core::Uuid(bytes);
}

TEST(ChatGrid, ValidateChecksEveryRule) {
  struct Case {
    const char* name;
    ThreadGridDocument document;
    bool valid;
  };
  // The nil id and the repeated id are also the focused ones, so the focus rule cannot be what
  // refuses them.
  const Case cases[] = {
      {"one thread, focused", {1, {nth(1)}, nth(1)}, true},
      {"six threads", {1, {nth(1), nth(2), nth(3), nth(4), nth(5), nth(6)}, nth(6)}, true},
      {"seven threads", {1, {nth(1), nth(2), nth(3), nth(4), nth(5), nth(6), nth(7)}, nth(1)}, false},
      {"no threads", {1, {}, nth(1)}, false},
      {"nil id, also focused", {1, {nth(1), core::Uuid{}}, core::Uuid{}}, false},
      {"focus elsewhere", {1, {nth(1), nth(2)}, nth(3)}, false},
      {"a repeated id, focused", {1, {nth(1), nth(2), nth(1)}, nth(1)}, false},
      {"schema version 2", {2, {nth(1)}, nth(1)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.document.validate(), c.valid) << c.name;
}

TEST(ChatGrid, JsonFormsAndStrictReading) {
  const ThreadGridDocument document{1, {nth(1), nth(2)}, nth(2)};
  const std::string text = core::write_json(to_json(document));
  EXPECT_EQ(text,
            R"({"schemaVersion":1,"threadIds":["00000000-0000-4000-0000-000000000001",)"
            R"("00000000-0000-4000-0000-000000000002"],"focusedThreadId":"00000000-0000-4000-0000-000000000002"})");
  auto back = read_thread_grid_document(*core::parse_json(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, document);

  auto positional = read_thread_grid_document(
      *core::parse_json(R"([1,["00000000-0000-4000-0000-000000000001"],"00000000-0000-4000-0000-000000000001"])"));
  ASSERT_TRUE(positional);
  EXPECT_TRUE(positional->validate());

  // Version 2 and an empty list would fail validate, but reading does not judge them; the error is
  // about the extra member.
  auto extra = read_thread_grid_document(*core::parse_json(
      R"({"schemaVersion":2,"threadIds":[],"focusedThreadId":"00000000-0000-4000-0000-000000000001","zoom":1})"));
  ASSERT_FALSE(extra) << "refused when read, before any validation";
  EXPECT_EQ(extra.error().path, "$.zoom");
  EXPECT_NE(extra.error().message.find("`schemaVersion`, `threadIds`, `focusedThreadId`"), std::string::npos);

  // These fail on shape alone: a missing member, a version one above the 16-bit maximum of 65535,
  // a malformed id, a number for an id, arrays of two and four elements, and a bare string.
  const char* refused[] = {
      R"({"schemaVersion":1,"threadIds":[]})",
      R"({"schemaVersion":65536,"threadIds":[],"focusedThreadId":"00000000-0000-4000-0000-000000000001"})",
      R"({"schemaVersion":1,"threadIds":["nope"],"focusedThreadId":"00000000-0000-4000-0000-000000000001"})",
      R"({"schemaVersion":1,"threadIds":[],"focusedThreadId":7})",
      R"([1,[]])",
      R"([1,[],"00000000-0000-4000-0000-000000000001",4])",
      R"("grid")",
  };
  for (const char* text : refused) EXPECT_FALSE(read_thread_grid_document(*core::parse_json(text))) << text;
  EXPECT_FALSE(core::parse_json(R"({"schemaVersion":1,"schemaVersion":1})")) << "a repeated member";
}

}  // namespace
}  // namespace vz::domain
