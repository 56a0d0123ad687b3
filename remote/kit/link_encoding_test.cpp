/*
 * Pins the exact bytes that signing and the phone link rest on: canonical JSON, the base64url
 * reading rule, the UUID version 7 layout and whole Unix seconds, along with the error kinds. Most
 * expected values are written as literals, so a changed output form fails here. Scripted
 * randomness and a manual clock stand in wherever the result must be fixed; the system's own
 * sources are used where only the shape or a difference matters.
 */
#include "remote/kit/link_encoding.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "remote/kit/kit_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote::kit {
namespace {

using core::Json;
using testing::ScriptedRandom;
using vz::testing::error_of;

std::string canonical(const Json& value) { return canonical_text(value).value(); }

Json parsed(std::string_view text) { return core::parse_json(text).value(); }

// The key "é" starts with byte 0xC3, so it sorts last only when bytes compare as unsigned; "B"
// (0x42) comes before "a" (0x61) for the same reason. A null member vanishes, but a null array
// element stays, since dropping it would shift the elements after it.
TEST(CanonicalJson, WritesEachKindOfValueInItsOneForm) {
  struct Case {
    std::string_view json;
    std::string_view canonical;
  } cases[] = {
      {R"({"b":1,"a":[true,null],"c":null})", R"({"a":[true,null],"b":1})"},
      {R"({"a":null,"b":null})", "{}"},
      {"{}", "{}"},
      {R"({"é":1,"aa":2,"a":3,"B":4})", R"({"B":4,"a":3,"aa":2,"é":1})"},
      {R"({"x":{"z":null,"y":[{"b":null,"a":0}]}})", R"({"x":{"y":[{"a":0}]}})"},
      {"[null]", "[null]"},
      {R"([-12, 0, 18446744073709551615, -9223372036854775808])", "[-12,0,18446744073709551615,-9223372036854775808]"},
      {"[100.0, 0.5, -0.25, 1e21, 1.5e-7]", "[100.0,0.5,-0.25,1e+21,1.5e-07]"},
      {R"(["\t\u0001/é\"", "\\", "\b\f\n\r\u001b\u007f", "€😀"])",
       "[\"\\t\\u0001/é\\\"\",\"\\\\\",\"\\b\\f\\n\\r\\u001b\x7f\",\"€😀\"]"},
      {R"({"k\u0000y":"v"})", R"({"k\u0000y":"v"})"},
      {"true", "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonical(parsed(c.json)), c.canonical) << c.json;
}

TEST(CanonicalJson, AppendsAndRefusesWhatJsonCannotCarry) {
  std::string out = "x";
  ASSERT_TRUE(write_canonical(Json{{"a", 1}}, out));
  EXPECT_EQ(out, R"(x{"a":1})");
  // The NaN follows a good element and the infinity sits inside an object, so these writes fail
  // after part of the value has been handled. The same buffer serves every round, so any leftover
  // would show.
  for (const Json& bad : {Json("\xff"), Json{{"\xc3", 1}}, Json::array({1, std::nan("")}),
                          Json::binary({1, 2}), Json{{"a", Json::array({std::numeric_limits<double>::infinity()})}}}) {
    EXPECT_EQ(error_of(write_canonical(bad, out)), RemoteKitError::Serialization);
    EXPECT_EQ(out, R"(x{"a":1})") << "a failed write leaves the buffer as it was";
  }
}

// "QQ" carries 010000 010000: eight bits make 0x41 and four are left over. "QR" differs only in
// those four, so it gives the same byte. "QUJDR" leaves a lone character with six bits, too few
// for a byte.
TEST(Base64Url, DecodesByTheProtocolsOwnRule) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
  } cases[] = {
      {"", ""},         {"QUJD", "ABC"},        {"QQ", "A"},          {"QR", "A"},
      {"QUI", "AB"},    {"QUJ", "AB"},          {"_-8", "\xff\xef"},  {"QQ==", std::nullopt},
      {"Q", std::nullopt}, {"QUJDR", std::nullopt}, {"QU+D", std::nullopt}, {"QU/D", std::nullopt},
      {"QU D", std::nullopt}, {"QUJD\n", std::nullopt}, {"=", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<core::Bytes> decoded = b64url_decode(c.text);
    // The empty text is a success with zero bytes, which is different from no value.
    if (!c.bytes) {
      EXPECT_FALSE(decoded) << c.text;
    } else {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(core::as_text(*decoded), *c.bytes) << c.text;
    }
  }
  EXPECT_EQ(b64url_encode(core::as_bytes("\xff\xef")), "_-8");
}

TEST(UuidV7, PutsTheMillisecondsFirstAndKeeps74RandomBits) {
  ScriptedRandom zeros(core::Bytes(10, 0x00), true);
  EXPECT_EQ(uuidv7_at(0, zeros).value(), "00000000-0000-7000-8000-000000000000");
  // Ten bytes give 80 bits, of which six make way for the version and variant: the all-ones id
  // therefore shows 7fff and bfff instead of ffff twice.
  ScriptedRandom ones(core::Bytes(10, 0xFF), true);
  EXPECT_EQ(uuidv7_at(0x0123456789AB, ones).value(), "01234567-89ab-7fff-bfff-ffffffffffff");
  // Bits above the 48 are dropped, not saturated.
  EXPECT_TRUE(uuidv7_at(0xFFFF'0000'0000'0001ull, zeros).value().starts_with("00000000-0001-7"));
  // Offset 14 is the version digit and 19 the variant digit, whose top two bits are fixed at 10,
  // hence 8, 9, a or b. Repeating with real random bytes makes an unmasked digit all but certain
  // to show.
  for (int i = 0; i < 64; ++i) {
    const std::string id = uuidv7_at(1'700'000'000'000).value();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '7');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  }
  EXPECT_NE(uuidv7_at(5).value(), uuidv7_at(5).value());
}

TEST(UuidV7, ReportsAFailedRandomSourceInsteadOfEndingTheProcess) {
  testing::FailingRandom failing;
  EXPECT_EQ(error_of(uuidv7_at(1, failing)), RemoteKitError::RandomnessUnavailable);
  const core::ManualClock clock;
  EXPECT_EQ(error_of(uuidv7(clock, failing)), RemoteKitError::RandomnessUnavailable);
}

TEST(UnixNow, ReadsWholeSecondsAndZeroBeforeTheEpoch) {
  core::ManualClock clock(1'700'000'000'999);
  EXPECT_EQ(unix_now(clock), 1'700'000'000);
  // A time before the epoch must count as zero for ids too: the low 48 bits of -5000 would
  // otherwise start the id with ffffffff-ec78.
  clock.set_unix_ms(-5'000);
  EXPECT_EQ(unix_now(clock), 0);
  ScriptedRandom zeros(core::Bytes(10, 0x00), true);
  EXPECT_TRUE(uuidv7(clock, zeros).value().starts_with("00000000-0000-7"));
  EXPECT_GT(unix_now(), 1'700'000'000);
}

TEST(RemoteKitError, EveryKindHasItsCode) {
  std::set<std::string_view> codes;
  // The cast relies on the kinds being numbered from 0 without gaps. insert() reports false for a
  // code already seen, so two kinds sharing one code fail.
  for (std::size_t i = 0; i < kRemoteKitErrorKindCount; ++i) {
    const auto kind = static_cast<RemoteKitErrorKind>(i);
    EXPECT_TRUE(codes.insert(code(kind)).second) << code(kind);
    EXPECT_TRUE(message(kind).ends_with(".")) << code(kind);
  }
  EXPECT_EQ(RemoteKitError::unsupported_version(2).version(), 2);
  EXPECT_NE(RemoteKitError::unsupported_version(2), RemoteKitError::unsupported_version(3));
  EXPECT_EQ(RemoteKitError(RemoteKitError::Crypto), RemoteKitError::Crypto);
}

}  // namespace
}  // namespace vz::remote::kit
