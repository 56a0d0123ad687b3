/*
 * Exercises the device identity code end to end: signing, key agreement, reading stored forms and
 * public keys, drawing scalars and wiping them. Most tests start from known scalars through
 * rfc_identity or stored_identity, so results can be compared with fixed values. Where fresh keys
 * are needed, a scripted random source makes the draws predictable, or an independent OpenSSL
 * calculation or a round trip supplies the expected answer. The wipe tests share one process-wide
 * list, filled through a hook that their fixture installs before the test body and removes after
 * it.
 */
#include "remote/kit/identity.hpp"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include "libs/core/clock.hpp"
#include "remote/kit/kit_test_support.hpp"
#include "remote/kit/link_encoding.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote::kit {
namespace {

using core::Bytes;
using core::Json;
using testing::hex;
using testing::kOrderHex;
using testing::kOtherScalar;
using testing::kRfcScalar;
using testing::rfc_identity;
using testing::stored_identity;
using vz::testing::error_of;

Bytes message(std::string_view text) { return core::to_bytes(text); }

// The public point of a scalar as OpenSSL's own arithmetic computes it: the
// cross-check of what libgcrypt derives for the identity.
RawPublicKey openssl_public_of(const Bytes& scalar) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* point = EC_POINT_new(group);
  BIGNUM* d = BN_bin2bn(scalar.data(), int(scalar.size()), nullptr);
  // Passing d as the second scalar argument and null for the other point and factor makes this d
  // times the curve's generator, which is the public key of d.
  EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr);
  // 65 bytes: the 0x04 marker of the uncompressed form, then 32 bytes of X and 32 of Y.
  std::array<std::uint8_t, 65> encoded{};
  EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(), nullptr);
  BN_clear_free(d);
  EC_POINT_free(point);
  EC_GROUP_free(group);
#pragma GCC diagnostic pop
  RawPublicKey out{};
  // Skips the 0x04 marker, because raw keys carry only X and Y.
  std::copy(encoded.begin() + 1, encoded.end(), out.begin());
  return out;
}

// Fixed signatures can be expected because the nonce is derived from the key and the message. A
// signer that replaced a high s by n - s would still verify, but would fail the "sample" case
// here.
TEST(DeviceSignature, GivesTheRfc6979VectorsByteForByte) {
  const DeviceIdentity identity = rfc_identity();
  EXPECT_EQ(core::hex_encode(identity.signing_public_key_bytes()),
            "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  struct Case {
    std::string_view message;
    std::string_view signature;
  } cases[] = {
      // s of "sample" is in the high half and stays there.
      {"sample",
       "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test",
       "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::hex_encode(identity.sign(message(c.message)).value()), c.signature) << c.message;
    EXPECT_EQ(identity.sign(message(c.message)).value(), identity.sign(message(c.message)).value());
  }
}

// Uses the real clock and random source, so values can only be compared with one another, not with
// constants.
TEST(DeviceIdentity, MakesFreshIdentitiesThatSurviveTheirStoredForm) {
  const DeviceIdentity first = new_software_identity().value();
  const DeviceIdentity second = new_software_identity().value();
  EXPECT_NE(first.device_id(), second.device_id());
  EXPECT_NE(first.signing_public_key_bytes(), second.signing_public_key_bytes());
  EXPECT_NE(first.signing_public_key_bytes(), first.key_agreement_public_key_bytes());

  const DeviceIdentity again = DeviceIdentity::from_stored(first.to_stored()).value();
  EXPECT_EQ(again.device_id(), first.device_id());
  EXPECT_EQ(again.created_at(), first.created_at());
  EXPECT_EQ(again.signing_public_key_bytes(), first.signing_public_key_bytes());
  EXPECT_EQ(again.key_agreement_public_key_bytes(), first.key_agreement_public_key_bytes());
  // Equal signatures show that the signing scalar itself survived, not just the public key; this
  // comparison relies on signing being deterministic.
  EXPECT_EQ(again.sign(message("m")).value(), first.sign(message("m")).value());

  const Json stored = to_json(first.to_stored());
  EXPECT_EQ(stored.size(), 5u);
  // Members keep the order they were written in: sorted by name, createdAt would come first.
  EXPECT_EQ(stored.begin().key(), "deviceID");
  EXPECT_EQ(stored["secureEnclave"], false);
  const StoredIdentity read = read_stored_identity(stored).value();
  EXPECT_EQ(read.signing, first.to_stored().signing);
}

TEST(DeviceIdentity, TakesItsTimesFromTheClockAndItsKeysFromTheSource) {
  const core::ManualClock clock(1'700'000'123'456);
  // The uuid's ten bytes, then a draw of n (refused) and two good scalars.
  Bytes script(10, 0x00);
  const Bytes order = hex(kOrderHex);
  // The order n is the smallest value that is too large for a scalar, so this draw must be thrown
  // away and the next 32 bytes used.
  script.insert(script.end(), order.begin(), order.end());
  for (std::string_view scalar : {kRfcScalar, kOtherScalar}) {
    const Bytes bytes = hex(scalar);
    script.insert(script.end(), bytes.begin(), bytes.end());
  }
  testing::ScriptedRandom random(script);
  const DeviceIdentity identity = new_software_identity(clock, random).value();
  // 1'700'000'123'456 ms is 0x018bcfe74a40, which gives the first twelve hex digits. The random
  // bytes are all zero, so the 7 and the 8 that remain are the version and variant bits.
  EXPECT_EQ(identity.device_id(), "018bcfe7-4a40-7000-8000-000000000000");
  // Whole seconds: the remaining 456 ms are dropped, not rounded.
  EXPECT_EQ(identity.created_at(), 1'700'000'123);
  // kRfcScalar comes first in the script, so this match fixes the draw order: signing before key
  // agreement. Swapping the draws would change which key is which for the same random bytes.
  EXPECT_EQ(identity.signing_public_key_bytes(), rfc_identity().signing_public_key_bytes());

  testing::FailingRandom failing;
  EXPECT_EQ(error_of(new_software_identity(clock, failing)), RemoteKitError::RandomnessUnavailable);
}

// Random scalars in 16 rounds, each taken through the stored form so that the test can hand the
// same bytes to both libraries.
TEST(DeviceIdentity, LibgcryptAndOpensslDeriveTheSamePublicKeys) {
  for (int i = 0; i < 16; ++i) {
    const StoredIdentity stored = new_software_identity().value().to_stored();
    const DeviceIdentity identity = DeviceIdentity::from_stored(stored).value();
    EXPECT_EQ(identity.signing_public_key_bytes(), openssl_public_of(Bytes(stored.signing.view().begin(), stored.signing.view().end())));
    EXPECT_EQ(identity.key_agreement_public_key_bytes(),
              openssl_public_of(Bytes(stored.key_agreement.view().begin(), stored.key_agreement.view().end())));
  }
}

// Two hex digits make a byte, so substr(16) drops 8 of the 32 bytes and leaves 24, the shortest
// accepted length, while substr(18) leaves 23. The range cases sit on both sides of the limits:
// zero and n fail, n - 1 passes.
TEST(StoredIdentity, AcceptsOnlyScalarsItCanUse) {
  const std::string n(kOrderHex);
  struct Case {
    std::string signing_hex;
    bool accepted;
  } cases[] = {
      {std::string(kRfcScalar), true},
      {"00" + std::string(kRfcScalar).substr(2), true},    // a leading zero byte, 32 bytes
      {std::string(kRfcScalar).substr(2), true},           // 31 bytes, padded
      {std::string(kRfcScalar).substr(16), true},          // 24 bytes
      {std::string(kRfcScalar).substr(18), false},         // 23 bytes
      {std::string(kRfcScalar) + "01", false},             // 33 bytes
      {std::string(64, '0'), false},                       // zero
      {n, false},                                          // n
      {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550", true},  // n - 1
      {std::string(64, 'F'), false},
  };
  for (const Case& c : cases) {
    auto identity = DeviceIdentity::from_stored(stored_identity(c.signing_hex, kOtherScalar));
    EXPECT_EQ(identity.has_value(), c.accepted) << c.signing_hex;
    if (!identity) {
      EXPECT_EQ(identity.error(), RemoteKitError::InvalidKey);
    }
    // The same table runs with the roles swapped, since a bad key-agreement scalar must be refused
    // when the identity is loaded, not at the first key agreement.
    auto reversed = DeviceIdentity::from_stored(stored_identity(kOtherScalar, c.signing_hex));
    EXPECT_EQ(reversed.has_value(), c.accepted) << "key agreement " << c.signing_hex;
  }
  // 31 bytes read as the same scalar with a leading zero.
  const std::string short_scalar = "00" + std::string(kRfcScalar).substr(2);
  // Equal public keys show that the padding goes in front. Padding at the end would give a
  // different scalar, and so a different key.
  EXPECT_EQ(DeviceIdentity::from_stored(stored_identity(short_scalar, kOtherScalar))->signing_public_key_bytes(),
            DeviceIdentity::from_stored(stored_identity(short_scalar.substr(2), kOtherScalar))->signing_public_key_bytes());

  // Both scalars are good here, so the refusal can come only from the flag.
  StoredIdentity enclave = stored_identity(kRfcScalar, kOtherScalar);
  enclave.secure_enclave = true;
  EXPECT_EQ(error_of(DeviceIdentity::from_stored(enclave)), RemoteKitError::InvalidKey);
}

TEST(StoredIdentity, ReadsTheObjectOrTheArrayAndRefusesBadText) {
  const Json good = to_json(stored_identity(kRfcScalar, kOtherScalar));
  Json extra = good;
  extra["later"] = {1, 2};
  EXPECT_TRUE(read_stored_identity(extra));
  // The array has no names, so position alone gives meaning: device id, enclave flag, signing, key
  // agreement, created-at.
  const Json array = Json::array({good["deviceID"], false, good["signing"], good["keyAgreement"], good["createdAt"]});
  const StoredIdentity from_array = read_stored_identity(array).value();
  EXPECT_EQ(from_array.signing.view().size(), 32u);
  EXPECT_EQ(from_array.created_at, 1'700'000'000);

  // 32 bytes encode to 43 characters, so adding "=" gives correctly padded text, which is still
  // refused. "+" and "/" belong to the standard base64 alphabet, where base64url has "-" and "_".
  for (std::string_view bad : {"=", "+", "/"}) {
    Json broken = good;
    broken["signing"] = good["signing"].get<std::string>() + std::string(bad);
    EXPECT_EQ(error_of(read_stored_identity(broken)).message, "invalid base64url") << bad;
  }
  Json missing = good;
  missing.erase("createdAt");
  EXPECT_EQ(error_of(read_stored_identity(missing)).message, "missing field `createdAt`");
  // Goes through the text parser because a repeated member can be noticed only while the text is
  // being read.
  const std::string twice = R"({"deviceID":"d","deviceID":"e","secureEnclave":false,"signing":"","keyAgreement":"","createdAt":1})";
  EXPECT_FALSE(parse_stored_identity(twice));
}

TEST(SharedSecret, AgreesBothWaysAndRefusesBadPoints) {
  const DeviceIdentity mac = new_software_identity().value();
  const DeviceIdentity phone = new_software_identity().value();
  const auto one = mac.shared_secret(phone.key_agreement_public_key_bytes()).value();
  const auto other = phone.shared_secret(mac.key_agreement_public_key_bytes()).value();
  // Both sides reach the same point, a times bG and b times aG, so the X coordinates match.
  EXPECT_TRUE(std::ranges::equal(one.view(), other.view()));

  const RawPublicKey good = phone.key_agreement_public_key_bytes();
  Bytes with_prefix = {0x04};
  with_prefix.insert(with_prefix.end(), good.begin(), good.end());
  RawPublicKey off_curve = good;
  // For a given X only Y and p - Y lie on the curve, so changing the lowest bit of Y takes the
  // point off it.
  off_curve[63] ^= 0x01;
  RawPublicKey x_too_big = good;
  // An X of 32 bytes 0xFF is above the field prime. It has to be refused as it stands, not reduced
  // to a smaller coordinate.
  std::fill(x_too_big.begin(), x_too_big.begin() + 32, 0xFF);
  // The lengths covered are 65, 63 and 0 bytes around the required 64. The all-zero key has the
  // right length but is not a point on the curve.
  const std::vector<Bytes> bad = {with_prefix, Bytes(64, 0), Bytes(off_curve.begin(), off_curve.end()),
                                  Bytes(x_too_big.begin(), x_too_big.end()), Bytes(good.begin(), good.end() - 1), {}};
  for (const Bytes& key : bad) EXPECT_EQ(error_of(mac.shared_secret(key)), RemoteKitError::InvalidKey) << key.size();
}

TEST(DevicePublicKeys, VerifiesEitherHalfOfSAndNothingElse) {
  const DeviceIdentity identity = rfc_identity();
  const DevicePublicKeys keys{.sig_pub = identity.signing_public_key_bytes(),
                              .ka_pub = identity.key_agreement_public_key_bytes()};
  const Bytes signature = identity.sign(message("sample")).value();
  EXPECT_TRUE(keys.verify(signature, message("sample")));

  // s replaced by n - s is the same signature to a verifier.
  const Bytes n = hex(kOrderHex);
  Bytes flipped = signature;
  unsigned borrow = 0;
  // Subtracts big-endian numbers from the last byte to the first; testing before decrementing lets
  // the unsigned index run from 31 down to 0.
  for (std::size_t i = 32; i-- > 0;) {
    const unsigned difference = unsigned{n[i]} - unsigned{signature[32 + i]} - borrow;
    flipped[32 + i] = static_cast<std::uint8_t>(difference);
    // A negative difference wraps around, which sets bit 8. For the last byte, 0x51 - 0xa8 wraps
    // to 0xffffffa9: 0xa9 is stored and 1 is borrowed from the next byte.
    borrow = (difference >> 8) & 1u;
  }
  EXPECT_TRUE(keys.verify(flipped, message("sample")));

  // r = 0 and s = n are the nearest values outside the permitted 1..n-1.
  Bytes r_zero = signature;
  std::fill(r_zero.begin(), r_zero.begin() + 32, 0);
  Bytes s_is_n = signature;
  std::copy(n.begin(), n.end(), s_is_n.begin() + 32);
  Bytes longer = signature;
  longer.push_back(0);
  const std::vector<Bytes> refused = {r_zero, s_is_n, longer, Bytes(signature.begin(), signature.end() - 1), {}};
  for (const Bytes& bad : refused) EXPECT_FALSE(keys.verify(bad, message("sample"))) << bad.size();
  EXPECT_FALSE(keys.verify(signature, message("samplf")));
  DevicePublicKeys broken = keys;
  // The damaged X gives either no point at all or a different key; verify answers false rather
  // than reporting an error.
  broken.sig_pub[5] ^= 1;
  EXPECT_FALSE(broken.verify(signature, message("sample")));
}

TEST(DevicePublicKeys, ReadsWithItsThreeMessages) {
  const DeviceIdentity identity = rfc_identity();
  const DevicePublicKeys keys{.sig_pub = identity.signing_public_key_bytes(),
                              .ka_pub = identity.key_agreement_public_key_bytes()};
  Json written = to_json(keys);
  EXPECT_EQ(written.begin().key(), "sig_pub");
  Json extra = written;
  extra["other"] = true;
  const DevicePublicKeys read = read_device_public_keys(extra).value();
  EXPECT_EQ(read, keys);
  // The unknown member was ignored on reading, so it does not come back when the keys are written
  // again.
  EXPECT_EQ(to_json(read).size(), 2u);
  EXPECT_EQ(read_device_public_keys(Json::array({written["sig_pub"], written["ka_pub"]})).value(), keys);
  // The array form must have exactly two elements, whereas the object form tolerates extra
  // members.
  EXPECT_FALSE(read_device_public_keys(Json::array({written["sig_pub"], written["ka_pub"], "x"})));

  // In the first case both texts are bad and sig_pub is reported, which fixes the order of the
  // checks. The last two decode properly and fail on length alone, 65 and 33 bytes.
  struct Case {
    std::string sig_pub;
    std::string ka_pub;
    std::string_view message;
  } cases[] = {
      {written["sig_pub"].get<std::string>() + "=", "!", "sig_pub is not base64url"},
      {written["sig_pub"], "a+b", "ka_pub is not base64url"},
      {written["sig_pub"], b64url_encode(Bytes(65, 4)), "device public keys must be 64 bytes"},
      {b64url_encode(Bytes(33, 2)), written["ka_pub"], "device public keys must be 64 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(read_device_public_keys(Json{{"sig_pub", c.sig_pub}, {"ka_pub", c.ka_pub}})).message, c.message);
  }
  EXPECT_EQ(error_of(read_device_public_keys(Json{{"sig_pub", written["sig_pub"]}})).message, "missing field `ka_pub`");
  EXPECT_FALSE(parse_device_public_keys(R"({"sig_pub":"","sig_pub":"","ka_pub":""})"));
}

TEST(RandomScalar, DrawsAgainOnlyOutOfRangeAndGivesUpAfter64) {
  const Bytes n = hex(kOrderHex);
  // The script is one 32-byte n and repeats, so each draw reads n again and none can succeed.
  testing::ScriptedRandom always_n(n, true);
  EXPECT_EQ(error_of(random_scalar_bytes(always_n)), RemoteKitError::RandomnessUnavailable);
  EXPECT_EQ(always_n.fills(), 64);

  // 63 refused draws, alternately n and zero, then a good one.
  Bytes script;
  for (int i = 0; i < 63; ++i) {
    // Even rounds give n and odd rounds zero, so both ends of the range are refused along the way.
    const Bytes refused = i % 2 == 0 ? n : Bytes(32, 0);
    script.insert(script.end(), refused.begin(), refused.end());
  }
  const Bytes good = hex(kRfcScalar);
  script.insert(script.end(), good.begin(), good.end());
  // Without repeat the script holds exactly 64 draws. Giving up one draw early would lose the good
  // scalar, and a 65th draw would find the source empty.
  testing::ScriptedRandom last_chance(script);
  const Scalar scalar = random_scalar_bytes(last_chance).value();
  EXPECT_TRUE(std::ranges::equal(scalar.view(), good));

  testing::FailingRandom failing;
  EXPECT_EQ(error_of(random_scalar_bytes(failing)), RemoteKitError::RandomnessUnavailable);
}

// Every wipe the kit makes, as the test hook reports it.
struct Wiped {
  // Kept for comparing addresses only: the memory may already be released when a test looks at the
  // record.
  const std::uint8_t* at;
  std::size_t size;
  bool zero;
};
// The hook is a plain function with no context argument, so what it sees has to be kept in shared
// state.
std::vector<Wiped>& wipes() {
  static std::vector<Wiped> seen;
  return seen;
}
void record_wipe(std::span<const std::uint8_t> bytes) {
  // Whether the bytes are zero is decided here, while the memory is still valid, and stored as a
  // flag.
  wipes().push_back({bytes.data(), bytes.size(), std::ranges::all_of(bytes, [](std::uint8_t b) { return b == 0; })});
}

// The list outlives a single test, so it is emptied before the hook is installed. Removing the
// hook afterwards keeps wipes in other tests from being recorded.
class WipeWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    wipes().clear();
    observe_wipes(record_wipe);
  }
  void TearDown() override { observe_wipes(nullptr); }

  static bool wiped(const void* at, std::size_t size) {
    return std::ranges::any_of(wipes(), [&](const Wiped& w) { return w.at == at && w.size == size && w.zero; });
  }
};

TEST_F(WipeWatch, NoScalarSurvivesTheDropOfAnIdentity) {
  // The test owns this storage, so the bytes can still be examined after the identity in it has
  // been destroyed.
  alignas(DeviceIdentity) unsigned char storage[sizeof(DeviceIdentity)];
  auto* identity = new (storage) DeviceIdentity(rfc_identity());
  (void)identity->sign(message("m"));
  (void)identity->shared_secret(new_software_identity()->key_agreement_public_key_bytes());
  // Discards the wipes made while building and using the identity, leaving just those of the
  // destructor to be counted.
  wipes().clear();
  identity->~DeviceIdentity();
  const Bytes signing = hex(kRfcScalar);
  const Bytes key_agreement = hex(kOtherScalar);
  const auto* begin = storage;
  const auto* end = storage + sizeof storage;
  // std::search returns the end of the range when nothing is found, so equality means the scalar's
  // bytes are gone.
  EXPECT_EQ(std::search(begin, end, signing.begin(), signing.end()), end);
  EXPECT_EQ(std::search(begin, end, key_agreement.begin(), key_agreement.end()), end);
  const auto inside = std::ranges::count_if(wipes(), [&](const Wiped& w) {
    return w.at >= begin && w.at + w.size <= end && w.size == kScalarSize && w.zero;
  });
  // One wipe for the signing scalar and one for the key-agreement scalar, both inside the object
  // itself.
  EXPECT_EQ(inside, 2);
}

TEST_F(WipeWatch, StoredScalarsAndRefusedDrawsAreWiped) {
  const std::uint8_t* signing_at = nullptr;
  const std::uint8_t* agreement_at = nullptr;
  {
    const StoredIdentity stored = rfc_identity().to_stored();
    // The addresses are noted while the stored form is alive, then looked up among the recorded
    // wipes after the block has dropped it.
    signing_at = stored.signing.data();
    agreement_at = stored.key_agreement.data();
  }
  EXPECT_TRUE(wiped(signing_at, 32));
  EXPECT_TRUE(wiped(agreement_at, 32));

  // Every draw that was refused, and the good one once it is dropped.
  wipes().clear();
  // 32 bytes of 0xFF are above n, so the first draw is refused and the second accepted.
  Bytes script(32, 0xFF);
  const Bytes good = hex(kRfcScalar);
  script.insert(script.end(), good.begin(), good.end());
  testing::ScriptedRandom random(script);
  {
    const Scalar scalar = random_scalar_bytes(random).value();
  }
  // At least two, the refused draw and the dropped scalar; further wipes of temporaries are
  // allowed.
  EXPECT_GE(std::ranges::count_if(wipes(), [](const Wiped& w) { return w.size == 32 && w.zero; }), 2);
  EXPECT_TRUE(std::ranges::all_of(wipes(), [](const Wiped& w) { return w.zero; }));
}

}  // namespace
}  // namespace vz::remote::kit
