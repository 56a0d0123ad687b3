/*
 * Checks which texts canonical_chat_id reads as an id: it round-trips texts that must be accepted,
 * then runs a table of near misses and expects no value for each.
 */
#include "persistence/chat/chat_store_queries.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vz::persistence {
namespace {

// The chat store accepts exactly the canonical text of a non-nil id, and
// reads it as the same id Uuid::parse would.
TEST(CanonicalChatId, AcceptsOnlyTheCanonicalTextOfANonNilId) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const std::optional<core::Uuid> read = canonical_chat_id(canonical);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, *core::Uuid::parse(canonical));
  EXPECT_EQ(read->to_string(), canonical);
  // Both ends of the accepted range pass. The second id has 0 where a UUID names its version and
  // variant, so neither digit is checked.
  EXPECT_EQ(canonical_chat_id("ffffffff-ffff-ffff-ffff-ffffffffffff")->to_string(),
            "ffffffff-ffff-ffff-ffff-ffffffffffff");
  EXPECT_EQ(canonical_chat_id("00000000-0000-0000-0000-000000000001")->to_string(),
            "00000000-0000-0000-0000-000000000001");

  struct Case {
    const char* name;
    std::string text;
  };
  // Several entries keep the full 36 characters ("hyphen moved" has groups of 7 and 5 in place of
  // 8 and 4), so a length check alone would let them through.
  const Case refused[] = {
      {"nil", "00000000-0000-0000-0000-000000000000"},
      {"upper case", "67E55044-10B1-426F-9247-BB680E5FE0C8"},
      {"one upper-case digit", "67e55044-10b1-426f-9247-bb680e5fe0cA"},
      {"simple form", "67e5504410b1426f9247bb680e5fe0c8"},
      {"braced", "{67e55044-10b1-426f-9247-bb680e5fe0c8}"},
      {"urn", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"hyphen moved", "67e5504-410b1-426f-9247-bb680e5fe0c8"},
      {"hyphen replaced", "67e55044_10b1-426f-9247-bb680e5fe0c8"},
      {"not hex", "67e55044-10b1-426f-9247-bb680e5fe0cg"},
      {"one short", "67e55044-10b1-426f-9247-bb680e5fe0c"},
      {"one long", "67e55044-10b1-426f-9247-bb680e5fe0c80"},
      {"space", " 7e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"empty", ""},
  };
  // The case name is streamed so that a failure says which text was accepted.
  for (const Case& c : refused) EXPECT_FALSE(canonical_chat_id(c.text).has_value()) << c.name;
}

}  // namespace
}  // namespace vz::persistence
