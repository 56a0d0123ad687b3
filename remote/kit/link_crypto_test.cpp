/*
 * Checks the key schedule, sealing, rekey and counter codec, first against published RFC vectors
 * and then against the rules this code sets itself. Where a result must be fixed, a scripted
 * random source supplies the private key; a failing one exercises the error path. The tests share
 * one constant sample link and change nothing in it, so they can run in any order.
 */
#include "remote/kit/link_crypto.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/kit/kit_test_support.hpp"
#include "remote/kit/link_encoding.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote::kit {
namespace {

using core::Bytes;
using core::Json;
using testing::hex;
using vz::testing::error_of;

std::string hex_of(core::ByteView bytes) { return core::hex_encode(bytes); }

// seal and open want a span whose length of 32 is part of its type; span() keeps that length.
std::span<const std::uint8_t, 32> key_span(const SecretArray<32>& key) { return key.span(); }

const LinkKeys& sample_link() {
  // Built on first use and then shared. The two inputs have different fill bytes, so that swapping
  // them can be noticed.
  static const LinkKeys keys =
      derive_link_keys(core::as_bytes("0190b3a1-0000-7000-8000-000000000001"), Bytes(32, 0x11), Bytes(32, 0x22));
  return keys;
}

TEST(Hkdf, GivesTheFirstBlockOfTheRfc5869Vectors) {
  const Bytes ikm(22, 0x0b);
  // The RFC lists 42 bytes of output for these inputs. The first 32 are the first HMAC block,
  // which does not depend on the requested length, so they can be compared alone.
  EXPECT_EQ(hex_of(hkdf_sha256_32(hex("000102030405060708090a0b0c"), ikm, hex("f0f1f2f3f4f5f6f7f8f9")).view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  // Salt and info are both empty here, which must be accepted and not treated as an error.
  EXPECT_EQ(hex_of(hkdf_sha256_32({}, ikm, {}).view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(LinkKeys, EachInputChangesTheEpochKey) {
  const LinkKeys& link = sample_link();
  const SecretArray<32> plain = link.epoch_key(0);
  EXPECT_EQ(hex_of(link.epoch_key(0, core::ByteView()).view()), hex_of(plain.view()))
      << "an empty rekey secret is no secret";
  // Base key, added rekey secret, next epoch, other link id. The last is built with the LinkKeys
  // constructor from the same root key, because derive_link_keys would change the root key as well
  // and hide whether the id matters in the epoch step.
  const std::vector<std::string> different = {
      hex_of(plain.view()),
      hex_of(link.epoch_key(0, Bytes(32, 0x33)).view()),
      hex_of(link.epoch_key(1).view()),
      hex_of(LinkKeys(core::to_bytes("0190b3a1-0000-7000-8000-000000000002"), SecretArray<32>(link.link_key().span()))
                 .epoch_key(0)
                 .view()),
  };
  // Compares each pair once: four keys make six comparisons.
  for (std::size_t i = 0; i < different.size(); ++i) {
    for (std::size_t j = i + 1; j < different.size(); ++j) EXPECT_NE(different[i], different[j]) << i << " " << j;
  }
  // The concatenation order of the pairing inputs matters.
  const LinkKeys swapped =
      derive_link_keys(core::as_bytes("0190b3a1-0000-7000-8000-000000000001"), Bytes(32, 0x22), Bytes(32, 0x11));
  EXPECT_NE(hex_of(swapped.link_key().view()), hex_of(link.link_key().view()));
  // The same epoch key has to give two unrelated keys, one for each sender.
  EXPECT_NE(hex_of(direction_key(plain.view(), Direction::MacToPhone).view()),
            hex_of(direction_key(plain.view(), Direction::PhoneToMac).view()));
}

TEST(Seal, GivesTheRfc8439AeadVector) {
  const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  // The nonce 07 00 00 00 40 41 42 43 44 45 46 47 as epoch and sequence.
  const std::uint32_t epoch = 0x07000000;
  const std::uint64_t sequence = 0x4041424344454647;
  // An assertion, so that a wrong nonce layout stops the test here instead of showing up as a
  // puzzling ciphertext mismatch.
  ASSERT_EQ(hex_of(nonce_of(epoch, sequence)), "070000004041424344454647");
  const Bytes sealed = seal(core::as_bytes(plaintext), aad, std::span<const std::uint8_t, 32>(key.data(), 32), epoch,
                            sequence)
                           .value();
  // The first three pieces are the 114 bytes of ciphertext, the last piece is the 16-byte tag.
  EXPECT_EQ(hex_of(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(core::as_text(open(sealed, aad, std::span<const std::uint8_t, 32>(key.data(), 32), epoch, sequence).value()),
            plaintext);
  // Small numbers show the zero padding: four bytes for epoch 1, then eight for sequence 2.
  EXPECT_EQ(hex_of(nonce_of(1, 2)), "000000010000000000000002");
}

TEST(Seal, OpensOnlyWhatWasSealedUnderTheSameValues) {
  const SecretArray<32> epoch_key = sample_link().epoch_key(3);
  const SecretArray<32> mac = direction_key(epoch_key.view(), Direction::MacToPhone);
  const SecretArray<32> phone = direction_key(epoch_key.view(), Direction::PhoneToMac);
  const Bytes aad = core::to_bytes(R"({"v":1})");
  const Bytes plaintext = core::to_bytes("a command");
  const Bytes sealed = seal(plaintext, aad, key_span(mac), 3, 9).value();
  ASSERT_EQ(sealed.size(), plaintext.size() + kTagSize);
  // The unchanged message must open first; otherwise the refusals below would prove nothing.
  EXPECT_EQ(open(sealed, aad, key_span(mac), 3, 9).value(), plaintext);

  Bytes flipped_cipher = sealed;
  flipped_cipher[0] ^= 0x01;
  Bytes flipped_tag = sealed;
  flipped_tag.back() ^= 0x80;
  Bytes other_aad = aad;
  // Index 2 is the letter v of {"v":1}; flipping its lowest bit makes it w, so the text stays the
  // same length and differs in one bit.
  other_aad[2] ^= 0x01;
  // Each case departs from the sealing values in a single place, so a case that opens names the
  // input the tag fails to cover. The key is held by pointer to avoid copying key material.
  struct Case {
    std::string_view name;
    Bytes sealed;
    Bytes aad;
    const SecretArray<32>* key;
    std::uint32_t epoch;
    std::uint64_t sequence;
  } cases[] = {
      {"ciphertext bit", flipped_cipher, aad, &mac, 3, 9}, {"tag bit", flipped_tag, aad, &mac, 3, 9},
      {"additional data", sealed, other_aad, &mac, 3, 9},  {"epoch", sealed, aad, &mac, 4, 9},
      {"sequence", sealed, aad, &mac, 3, 10},              {"direction", sealed, aad, &phone, 3, 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(open(c.sealed, c.aad, key_span(*c.key), c.epoch, c.sequence)), RemoteKitError::Crypto) << c.name;
  }

  // An empty plaintext is a valid message: the result is a bare tag, which still authenticates the
  // additional data.
  const Bytes empty = seal({}, aad, key_span(mac), 0, 1).value();
  EXPECT_EQ(empty.size(), kTagSize);
  EXPECT_TRUE(open(empty, aad, key_span(mac), 0, 1).value().empty());
  // 15 bytes is one short of a tag, so the answer is Malformed; Crypto is kept for messages long
  // enough to be checked.
  EXPECT_EQ(error_of(open(Bytes(15, 0), aad, key_span(mac), 0, 1)), RemoteKitError::Malformed);
  EXPECT_EQ(error_of(open({}, aad, key_span(mac), 0, 1)), RemoteKitError::Malformed);
}

TEST(RekeyEphemeral, GivesTheRfc7748ValuesAndAgreesBothWays) {
  struct Case {
    std::string_view scalar;
    std::string_view peer;
    std::string_view result;
  } cases[] = {
      // Scalar multiplication (section 5.2); the second peer has its top bit set.
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Alice with Bob's public key (section 6.1).
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const Case& c : cases) {
    // generate stores the random bytes unchanged and clamping happens inside X25519, so an RFC
    // scalar can be fed in as if it were random.
    testing::ScriptedRandom random(hex(c.scalar));
    const RekeyEphemeral own = RekeyEphemeral::generate(random).value();
    EXPECT_EQ(hex_of(own.epoch_secret(hex(c.peer)).value().view()), c.result) << c.scalar;
  }
  // Checks the public half too, which the cases above do not look at.
  testing::ScriptedRandom alice_random(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  EXPECT_EQ(hex_of(RekeyEphemeral::generate(alice_random)->public_key()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

  // With system randomness each side combines its own private key with the other's public key, and
  // both must reach the same secret. Different public keys show that the two calls drew different
  // bytes.
  const RekeyEphemeral mac = RekeyEphemeral::generate().value();
  const RekeyEphemeral phone = RekeyEphemeral::generate().value();
  EXPECT_EQ(hex_of(mac.epoch_secret(phone.public_key()).value().view()),
            hex_of(phone.epoch_secret(mac.public_key()).value().view()));
  EXPECT_NE(mac.public_key(), phone.public_key());
}

TEST(RekeyEphemeral, RefusesShortLongAndLowOrderPeers) {
  const RekeyEphemeral own = RekeyEphemeral::generate().value();
  Bytes order_eight = hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  // Lengths 31, 33 and 0 fail the size check. The values zero, one and order_eight have the right
  // length but are points of low order, so the exchange gives an all-zero result and is refused
  // for that.
  const std::vector<Bytes> refused = {Bytes(31, 9), Bytes(33, 9), Bytes(32, 0), hex("01" + std::string(62, '0')),
                                      order_eight, {}};
  for (const Bytes& peer : refused) {
    EXPECT_EQ(error_of(own.epoch_secret(peer)), RemoteKitError::InvalidKey) << hex_of(peer);
  }
  testing::FailingRandom failing;
  // A failed random source has an error of its own, returned before any key is built.
  EXPECT_EQ(error_of(RekeyEphemeral::generate(failing)), RemoteKitError::RandomnessUnavailable);
}

TEST(Counter, WritesAndReadsItsStoredForms) {
  Counter counter{.epoch = 2, .send_seq = 512, .highest_received_seq = 40, .opened_at = 1'700'000'000};
  // Without a secret the member is missing from the text altogether, not written as null.
  EXPECT_EQ(core::write_json(to_json(counter)),
            R"({"epoch":2,"sendSeq":512,"highestReceivedSeq":40,"openedAt":1700000000})");
  counter.epoch_secret = SecretBytes(Bytes(32, 0xAB));
  const Json with_secret = to_json(counter);
  EXPECT_EQ(with_secret["epochSecret"], b64url_encode(Bytes(32, 0xAB)));
  const Counter back = read_counter(with_secret).value();
  // An assertion, because the next line dereferences the optional.
  ASSERT_TRUE(back.epoch_secret);
  EXPECT_EQ(*back.epoch_secret, *counter.epoch_secret);
  EXPECT_EQ(back.send_seq, 512u);

  // In order: a null secret counts as none, an unknown member is ignored, an array of four holds
  // the largest 32-bit and 64-bit values and a negative time, and a fifth element is the secret.
  // The text q83v decodes to the bytes AB CD EF.
  struct Case {
    std::string_view text;
    bool secret;
  } accepted[] = {
      {R"({"epoch":0,"sendSeq":0,"highestReceivedSeq":0,"openedAt":5,"epochSecret":null})", false},
      {R"({"epoch":0,"sendSeq":0,"highestReceivedSeq":0,"openedAt":5,"later":[1]})", false},
      {R"([4294967295,18446744073709551615,0,-1])", false},
      {R"([1,2,3,4,"q83v"])", true},
  };
  for (const Case& c : accepted) {
    const auto read = parse_counter(c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->epoch_secret.has_value(), c.secret) << c.text;
  }
  // Padding with = and the + of ordinary base64 are both outside the URL alphabet. The third text
  // lacks a required member, and the message has to name it.
  struct Refused {
    std::string_view text;
    std::string_view message;
  } refused[] = {
      {R"({"epoch":0,"sendSeq":0,"highestReceivedSeq":0,"openedAt":5,"epochSecret":"q83v="})", "invalid base64url"},
      {R"({"epoch":0,"sendSeq":0,"highestReceivedSeq":0,"openedAt":5,"epochSecret":"q+3v"})", "invalid base64url"},
      {R"({"epoch":0,"sendSeq":0,"highestReceivedSeq":0})", "missing field `openedAt`"},
  };
  for (const Refused& c : refused) EXPECT_EQ(error_of(parse_counter(c.text)).message, c.message) << c.text;
  // 4294967296 is one more than a 32-bit epoch can hold; it must be refused, not wrapped to 0.
  EXPECT_FALSE(parse_counter(R"({"epoch":4294967296,"sendSeq":0,"highestReceivedSeq":0,"openedAt":5})"));
  // A repeated member is refused even though either value would be valid alone.
  EXPECT_FALSE(parse_counter(R"({"epoch":0,"epoch":1,"sendSeq":0,"highestReceivedSeq":0,"openedAt":5})"));
  // Three values fall below the positional minimum of four.
  EXPECT_FALSE(parse_counter(R"([1,2,3])"));
}

}  // namespace
}  // namespace vz::remote::kit
