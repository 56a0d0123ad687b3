/*
 * Tests identifiers through the public interface: the text forms taken and refused, the nil value,
 * order and hashing, and the three generators. One sample in text and bytes anchors the parsing
 * checks. Random results can't be compared with fixed text, so v4 and v7 are checked by their
 * fixed bits, the time prefix and the absence of repeats, while v5 is repeatable and is compared
 * in full.
 */
#include "libs/core/uuid.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace vz::core {
namespace {

constexpr std::string_view kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Spelled out as bytes so that a mistake shared by parse and to_string can't cancel out.
constexpr Uuid::ByteArray kCanonicalBytes = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                                             0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};

// The top two bits of byte 8 must be 10; the sample's 0x92 masks to 0x80.
bool has_rfc_variant(const Uuid& id) { return (id.bytes()[8] & 0xC0) == 0x80; }

TEST(UuidParse, AcceptsTheFourFormsInEitherCase) {
  const std::string_view forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e55044-10B1-426f-9247-Bb680e5fE0c8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (std::string_view text : forms) {
    SCOPED_TRACE(text);
    const auto parsed = Uuid::parse(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->bytes(), kCanonicalBytes);
    // Whatever form went in, printing gives the lower-case hyphenated one.
    EXPECT_EQ(parsed->to_string(), kCanonical);
  }
}

TEST(UuidParse, RefusesEveryOtherShape) {
  // Several entries have an accepted length, so they get past the switch on size and must fail on
  // a brace, the prefix, a hyphen slot or a digit. The last one gives its length of 36 because a
  // plain literal would end at the NUL and test only a short text.
  const std::string_view refused[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",     // one digit short
      "67e55044-10b1-426f-9247-bb680e5fe0c80",   // one digit long
      "67e5504410b1426f9247bb680e5fe0c",         // simple, 31 digits
      "67e5504410b1426f9247bb680e5fe0c8a",       // simple, 33 digits
      "67e5504-410b1-426f-9247-bb680e5fe0c8",    // groups 7-5-4-4-12
      "67e55044-10b1426f-9247-bb680e5fe0c8-",    // hyphen moved to the end
      "67e55044-10b1-426f-9247bb680e5fe0c8-",    // last hyphen moved
      "67e55044+10b1+426f+9247+bb680e5fe0c8",    // other separators
      "67e55044-10b1-426f-9247-bb680e5fe0cg",    // not a hex digit
      "67e55044-10b1-426f-9247-bb680e5fe0c ",    // space instead of a digit
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",   // leading whitespace
      "67e55044-10b1-426f-9247-bb680e5fe0c8\n",  // trailing newline
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",   // unclosed brace
      "67e55044-10b1-426f-9247-bb680e5fe0c8}",   // brace on one side
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",  // other brackets
      "{67e5504410b1426f9247bb680e5fe0c8}",      // braced simple form
      "{{67e55044-10b1-426f-9247-bb680e5fe0c8}}",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",  // URN of the simple form
      "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid 67e55044-10b1-426f-9247-bb680e5fe0c8",
      "uri:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8 ",
      "0x67e5504410b1426f9247bb680e5fe0c8",
      "-67e55044-10b1-426f-9247-bb680e5fe0c",
      std::string_view("67e55044-10b1-426f-9247-bb680e5fe0c\0", 36),
  };
  for (std::string_view text : refused) {
    // Quotes make leading and trailing blanks visible in a failure message.
    EXPECT_FALSE(Uuid::parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(UuidParse, TheCanonicalFormIsOnlyWhatToStringWrites) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  ASSERT_TRUE(Uuid::parse_canonical(canonical).has_value());
  EXPECT_EQ(Uuid::parse_canonical(canonical)->to_string(), canonical);
  // The first and last have the right length and fail on the upper-case "E" and the underscore;
  // the others fail on length.
  for (std::string_view other : {"67E55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8",
                                 "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "67e55044-10b1-426f-9247-bb680e5fe0c",
                                 "67e55044_10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_FALSE(Uuid::parse_canonical(other).has_value()) << other;
  }
}

TEST(UuidNil, IsTheDefaultAndParsesBackToNil) {
  const Uuid nil;
  EXPECT_TRUE(nil.is_nil());
  EXPECT_EQ(nil.to_string(), "00000000-0000-0000-0000-000000000000");
  const auto parsed = Uuid::parse("00000000000000000000000000000000");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->is_nil());
  EXPECT_EQ(*parsed, nil);
  EXPECT_FALSE(Uuid::parse(kCanonical)->is_nil());
  // A single set bit in the last byte is enough to be non-nil.
  EXPECT_FALSE(Uuid::parse("00000000-0000-0000-0000-000000000001")->is_nil());
}

TEST(UuidValue, OrdersBytewiseAndHashesByValue) {
  // 0x00ff against 0x0100 in the last two bytes: byte 14 decides, so a comparison from the wrong
  // end would fail.
  const Uuid low = *Uuid::parse("00000000-0000-0000-0000-0000000000ff");
  const Uuid high = *Uuid::parse("00000000-0000-0000-0000-000000000100");
  EXPECT_LT(low, high);
  EXPECT_LT(Uuid(), low);
  EXPECT_EQ(*Uuid::parse(kCanonical), Uuid(kCanonicalBytes));

  std::unordered_set<Uuid> set = {low, high, Uuid(kCanonicalBytes)};
  EXPECT_EQ(set.size(), 3u);
  // Another spelling of kCanonicalBytes must find the same entry, as only the bytes are hashed and
  // compared.
  EXPECT_TRUE(set.contains(*Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}")));
  EXPECT_FALSE(set.contains(Uuid()));
}

TEST(UuidGenerate, V4IsRandomWithVersionAndVariantBits) {
  std::unordered_set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = Uuid::v4();
    EXPECT_EQ(id.version(), 4);
    EXPECT_TRUE(has_rfc_variant(id));
    // insert reports false for a value already present, so a repeat among the 64 fails.
    EXPECT_TRUE(seen.insert(id).second) << id.to_string();
  }
}

TEST(UuidGenerate, V5MatchesPublishedVectors) {
  struct Row {
    Uuid name_space;
    std::string_view name;
    std::string_view expected;
  };
  const Row rows[] = {
      {Uuid::namespace_dns(), "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {Uuid::namespace_url(), "http://python.org/", "4c565f0d-3f5a-5890-b41b-20cf47701c5e"},
  };
  for (const auto& row : rows) {
    const Uuid id = Uuid::v5(row.name_space, row.name);
    EXPECT_EQ(id.to_string(), row.expected);
    EXPECT_EQ(id.version(), 5);
    // No random input: the same namespace and name give the same identifier.
    EXPECT_EQ(Uuid::v5(row.name_space, row.name), id);
  }
  // The two namespaces differ only in byte 3, 0x10 against 0x11, which must still change the
  // result.
  EXPECT_NE(Uuid::v5(Uuid::namespace_dns(), "python.org"), Uuid::v5(Uuid::namespace_url(), "python.org"));
}

TEST(UuidGenerate, V7CarriesTheTimestampVersionAndVariant) {
  struct Row {
    std::int64_t unix_ms;
    std::string_view prefix;  // the first 48 bits as written
  };
  // Each prefix covers the twelve timestamp digits and the version digit 7 after them; the random
  // digits start past it.
  const Row rows[] = {
      {0x0123456789AB, "01234567-89ab-7"},
      {1'700'000'000'000, "018bcfe5-6800-7"},
      {0, "00000000-0000-7"},
      {-5, "00000000-0000-7"},                     // before the epoch: clamped
      {std::int64_t{1} << 48, "ffffffff-ffff-7"},  // past 48 bits: clamped, no wrap
      {INT64_MAX, "ffffffff-ffff-7"},
  };
  for (const auto& row : rows) {
    const Uuid id = Uuid::v7(row.unix_ms);
    SCOPED_TRACE(id.to_string());
    EXPECT_TRUE(id.to_string().starts_with(row.prefix));
    EXPECT_EQ(id.version(), 7);
    EXPECT_TRUE(has_rfc_variant(id));
  }
  // Random tail: the same millisecond gives different identifiers, and a
  // later millisecond sorts after an earlier one.
  EXPECT_NE(Uuid::v7(1'700'000'000'000), Uuid::v7(1'700'000'000'000));
  // The timestamps end in 0x00 and 0x01, so byte 5 decides before a random byte is compared.
  EXPECT_LT(Uuid::v7(1'700'000'000'000), Uuid::v7(1'700'000'000'001));
}

}  // namespace
}  // namespace vz::core
