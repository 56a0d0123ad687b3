/*
 * Checks the pairing values without a phone, using scripted random sources, literal expected texts
 * and inputs that miss by one byte or one character. The code tests cover the draw, its failure
 * paths and the clean-up of typed input; the later ones build a transcript and feed it to the tag
 * and digit functions. Inputs are fixed except in the distribution test, which uses the default
 * random source and therefore compares within a tolerance.
 */
#include "remote/kit/pairing_values.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "remote/kit/kit_test_support.hpp"
#include "remote/kit/link_encoding.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote::kit {
namespace {

using core::Bytes;
using vz::testing::error_of;

// Filling each key with one repeated byte makes it recognisable inside a transcript. The keys need
// not be real curve points, because the functions tested here only copy or encode them.
DevicePublicKeys keys_of(std::uint8_t sig, std::uint8_t ka) {
  DevicePublicKeys keys;
  keys.sig_pub.fill(sig);
  keys.ka_pub.fill(ka);
  return keys;
}

TEST(PairingCode, DrawsEachLetterEquallyOftenAndNoLookAlikes) {
  std::map<char, int> seen;
  constexpr int kCodes = 30'000;
  for (int i = 0; i < kCodes; ++i) {
    const std::string code = make_code().value();
    ASSERT_EQ(code.size(), kCodeLength);
    for (char c : code) ++seen[c];
  }
  EXPECT_EQ(seen.size(), kCodeAlphabet.size());
  // 30,000 codes of 8 characters spread over 30 letters give 8,000 per letter, so the 5% tolerance
  // is 400. The standard deviation is about 88, so chance alone very rarely fails this.
  const double expected = kCodes * kCodeLength / 30.0;
  for (const auto& [letter, count] : seen) {
    EXPECT_NE(kCodeAlphabet.find(letter), std::string_view::npos) << letter;
    EXPECT_NEAR(count, expected, expected * 0.05) << letter;
  }
  for (char never : std::string_view("01ILOU")) EXPECT_EQ(seen.count(never), 0u) << never;
}

TEST(PairingCode, SkipsHighBytesAndGivesUpAfter64Batches) {
  // 240 and above are thrown away; 0, 29 and 30 map to '2', 'Z' and '2'.
  Bytes script = {240, 0, 255, 29, 30, 59, 239, 1, /* next batch */ 2, 3, 99, 99};
  testing::ScriptedRandom random(script, true);
  // The first batch loses 240 and 255 and yields "2Z2ZZ3": 59 and 239 both leave 29, which is 'Z'.
  // The second batch adds '4' and '5' from 2 and 3, and the code is complete before the 99s are
  // looked at.
  EXPECT_EQ(make_code(random).value(), "2Z2ZZ345");

  testing::ScriptedRandom always_high(Bytes(8, 0xF0), true);
  EXPECT_EQ(error_of(make_code(always_high)), RemoteKitError::RandomnessUnavailable);
  // Each batch of 0xF0 is discarded whole, so the count shows that the loop runs to its cap and
  // then stops.
  EXPECT_EQ(always_high.fills(), 64);
  testing::FailingRandom failing;
  EXPECT_EQ(error_of(make_code(failing)), RemoteKitError::RandomnessUnavailable);
}

// Normalising can lengthen the input as well as shorten it: "ß" becomes two letters that are both
// in the alphabet, so six typed letters give seven.
TEST(PairingCode, NormalisesWhatUsersType) {
  struct Case {
    std::string_view typed;
    std::string_view normalized;
  } cases[] = {
      {"7KQ4-9MZT", "7KQ49MZT"}, {"7kq4 9mzt", "7KQ49MZT"}, {" 7kq4\t-9Mzt ", "7KQ49MZT"},
      {"", ""},                  {"OI01LU", ""},          {"o2i3", "23"},
      {"straße", "STRASSE"},     {"ǆ9", "9"},  // "ǆ" upper-cases to "Ǆ", not in the alphabet
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_code(c.typed), c.normalized) << c.typed;

  const std::string hash = code_lookup_hash("7KQ49MZT");
  // A SHA-256 digest has 256 bits, which at six bits a character takes 43 characters without
  // padding.
  EXPECT_EQ(hash.size(), 43u);
  EXPECT_TRUE(is_b64url_alphabet(hash));
  EXPECT_EQ(code_lookup_hash("7kq4-9mzt"), hash);
  EXPECT_NE(code_lookup_hash("7KQ49MZV"), hash);
}

TEST(PairingUri, WritesItsMembersInOrder) {
  PairingPayload payload{.pairing_id = "0190b3a1-0000-7000-8000-00000000000p",
                         .mac_id = "mac id/1",
                         .mac_keys = keys_of(1, 2),
                         .secret = SecretBytes(Bytes(32, 0xFF)),
                         .name = std::nullopt};
  // The ids are spelled out literally, while the keys and the secret go through b64url_encode.
  // This pins the order and the escaping of the members, not the base64url encoding itself.
  const std::string base = "velmora://pair?p=0190b3a1-0000-7000-8000-00000000000p&m=mac%20id%2F1&k=" +
                           b64url_encode(payload.mac_keys.sig_pub) + "." + b64url_encode(payload.mac_keys.ka_pub) +
                           "&s=" + b64url_encode(Bytes(32, 0xFF));
  EXPECT_EQ(encode_qr(payload), base);
  payload.name = "";
  EXPECT_EQ(encode_qr(payload), base);
  payload.name = "Ada's Mac é";
  // The apostrophe is escaped because it is not an unreserved byte, and "é" gives two escapes
  // because it is two bytes in UTF-8.
  EXPECT_EQ(encode_qr(payload), base + "&n=Ada%27s%20Mac%20%C3%A9");
  EXPECT_EQ(percent_encode("AZaz09-._~ +/?&=%"), "AZaz09-._~%20%2B%2F%3F%26%3D%25");
}

TEST(Transcript, PrefixesEachValueWithItsLength) {
  const Bytes value = transcript("p", "mac", "", keys_of(1, 2), keys_of(3, 4)).value();
  ASSERT_EQ(value.size(), 2 + 1 + 2 + 3 + 2 + 0 + 4 * (2 + 64));
  // Read in pieces this is 0001 "p", 0003 "mac", 0000. The empty phone id still leaves its length,
  // so later values keep their place.
  EXPECT_EQ(core::hex_encode(core::ByteView(value).first(10)), "00017000036d61630000");
  // The next length is 0x0040, the 64 bytes of the computer's sig_pub, followed by that key's
  // first byte.
  EXPECT_EQ(value[10], 0x00);
  EXPECT_EQ(value[11], 0x40);
  EXPECT_EQ(value[12], 0x01);

  const std::string longest(kMaxTranscriptValue, 'x');
  // Exactly 65,535 bytes is accepted, and one byte more is refused.
  EXPECT_TRUE(transcript(longest, "m", "p", keys_of(1, 2), keys_of(3, 4)));
  EXPECT_EQ(error_of(transcript("p", longest + "x", "p", keys_of(1, 2), keys_of(3, 4))), RemoteKitError::Malformed);
}

TEST(ClaimTag, ChangesWithEveryTranscriptValue) {
  const Bytes key(32, 0x5A);
  const Bytes base = transcript("pair", "mac", "phone", keys_of(1, 2), keys_of(3, 4)).value();
  const std::array<std::uint8_t, 32> tag = claim_tag(key, base);
  EXPECT_TRUE(verify_claim(tag, key, base));
  const std::string sas = short_authentication_string(key, base);
  EXPECT_EQ(sas.size(), 6u);

  // Seven entries change one value each. The last swaps the phone's two keys, so the same bytes in
  // another order must also change the tag.
  const Bytes changed[] = {
      transcript("pairs", "mac", "phone", keys_of(1, 2), keys_of(3, 4)).value(),
      transcript("pair", "mac2", "phone", keys_of(1, 2), keys_of(3, 4)).value(),
      transcript("pair", "mac", "phone2", keys_of(1, 2), keys_of(3, 4)).value(),
      transcript("pair", "mac", "phone", keys_of(9, 2), keys_of(3, 4)).value(),
      transcript("pair", "mac", "phone", keys_of(1, 9), keys_of(3, 4)).value(),
      transcript("pair", "mac", "phone", keys_of(1, 2), keys_of(9, 4)).value(),
      transcript("pair", "mac", "phone", keys_of(1, 2), keys_of(3, 9)).value(),
      transcript("pair", "mac", "phone", keys_of(1, 2), keys_of(4, 3)).value(),
  };
  for (const Bytes& other : changed) {
    EXPECT_FALSE(verify_claim(tag, key, other));
    EXPECT_NE(claim_tag(key, other), tag);
    // Two transcripts can share six digits by chance, about one time in a million. The key and the
    // inputs are fixed, so the outcome does not vary between runs.
    EXPECT_NE(short_authentication_string(key, other), sas);
  }
  EXPECT_FALSE(verify_claim(tag, Bytes(32, 0x5B), base));
  // The first 32 bytes are still right, so only the length check can refuse this tag.
  Bytes longer(tag.begin(), tag.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_claim(longer, key, base));
  EXPECT_FALSE(verify_claim(core::ByteView(tag).first(31), key, base));
  EXPECT_FALSE(verify_claim({}, key, base));
}

TEST(ShortAuthenticationString, KeepsItsLeadingZeros) {
  // Search a few keys for a number below 100,000 and check its zeros stay.
  const Bytes base = transcript("pair", "mac", "phone", keys_of(1, 2), keys_of(3, 4)).value();
  int small = 0;
  // About one number in ten starts with a zero, so 400 keys leave ample room to find one, and the
  // loop stops after three. The counter fills the first two key bytes: 300 gives 0x01 and 0x2C.
  for (int i = 0; i < 400 && small < 3; ++i) {
    Bytes key(32, 0);
    key[0] = static_cast<std::uint8_t>(i >> 8);
    key[1] = static_cast<std::uint8_t>(i);
    const std::string sas = short_authentication_string(key, base);
    ASSERT_EQ(sas.size(), 6u);
    ASSERT_TRUE(std::ranges::all_of(sas, [](char c) { return c >= '0' && c <= '9'; })) << sas;
    if (sas[0] == '0') ++small;
  }
  EXPECT_GT(small, 0);
}

}  // namespace
}  // namespace vz::remote::kit
