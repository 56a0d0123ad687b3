/*
 * Checks the key agreement and the secret encryption against fixed vectors, against themselves and
 * against input they must refuse. The fixed vectors pin the exact bytes another implementation
 * produces, which round trips alone cannot show: a mistake made alike on both sides would still
 * round-trip. Random pairs and IVs are compared only with each other.
 */
#include "platform/vault/secret_transfer.hpp"

#include <string>

#include <gtest/gtest.h>

#include "libs/core/text/encoding.hpp"
#include "tests/support/error_of.hpp"

namespace vz::platform {
namespace {

using vz::testing::error_of;

// Dereferences the decoded result unchecked, so it is meant for well-formed literals only.
core::Bytes hex(std::string_view text) { return *core::hex_decode(text); }

// Computed independently with another implementation of the same group,
// HKDF and cipher.
constexpr std::string_view kOurPrivate = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
constexpr std::string_view kOurPublic =
    "457120764f3a1e6fd58103e41a4093a6c8bc1d97cb8759de41c21afdd2d3048a5ef3d88ce24aa6ba4fe30bcfb0b0f75abf1a8aeaff3723f1bf"
    "53740c902005e1199fabad7c538e94a7034fd585339a02f3634893f748929d2a7257643e398130541ae64124c17d4507a97f1cbebeb7b933"
    "642b8df479eb59e36cfeffbf1671dd";
constexpr std::string_view kPeerPublic =
    "fc731e4b37d976a1cb8f46a2894b631cb602a8972ea4998b2a3b67d78c104051e0fe43ed8c86da438645f808625fb58a5e3c0b9c8bb85aca"
    "0468deb654ce26f9efd7ac3e88bf94160eb2ddf3c98122d65649febf197864b823111b7aa38908cf637001038fb668f52214eb6ed28e5088"
    "630b7aa82c3ef2f6fe17138fc2f3869a";
// A peer whose shared value with ours begins with a zero byte.
constexpr std::string_view kPeerWithShortShared =
    "a1b493021fafe7c13e33058417c59e041a2ed256c6a574bd5654fbc96dc5db5081d11ac168ce49d075dd3492079c9420c3ee2e4a74b5cd0b"
    "e6ec7c54fdcc3eaba0635a6dc6d47a3fd13873b227023b17293722372eae001e8718a57d8c44704a012a4ee49efa53ef822a68b1f810432a"
    "7598b9eda7d56b30a42d9e507f2a7b46";

TEST(SecretTransfer, KnownKeyAgreementsIncludingAShortSharedValue) {
  auto ours = TransferKeyPair::from_private(hex(kOurPrivate));
  ASSERT_TRUE(ours);
  EXPECT_EQ(core::hex_encode(ours->public_key()), kOurPublic);
  struct Case {
    std::string_view peer;
    std::string_view key;
  };
  // The second peer is the one that tells full-width digesting from the short form: with the
  // leading zero byte dropped, HKDF would see 127 bytes or fewer and the key would differ. The
  // first case passes either way.
  for (const Case& c : {Case{kPeerPublic, "9da5fa30c5c3dc3b1f6326fc81de2457"},
                        Case{kPeerWithShortShared, "3879f8a8052e77676b77daadaa98b017"}}) {
    auto key = ours->agree(hex(c.peer));
    ASSERT_TRUE(key);
    EXPECT_EQ(core::hex_encode(key->bytes()), c.key);
  }
}

TEST(SecretTransfer, PeerValuesOutsideTheGroupAreRefused) {
  auto ours = TransferKeyPair::generate();
  ASSERT_TRUE(ours);
  const core::Bytes prime = hex(
      "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404ddef9519b3cd3a431b"
      "302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7edee386bfb5a899fa5ae9f24117c4b1f"
      "e649286651ece65381ffffffffffffffff");
  core::Bytes prime_minus_one = prime;
  // The prime ends in 0xff, so lowering the last byte by one subtracts 1 without a borrow.
  prime_minus_one.back() = 0xfe;
  core::Bytes too_wide(kTransferGroupBytes + 1, 0x01);
  // The empty value stops at the size check, 0 and 1 at the lower bound, p - 1 and p at the upper
  // one, and 129 bytes at the width check. All are refused before the private value is used, so a
  // random pair serves as well as a fixed one.
  for (const core::Bytes& peer : {core::Bytes{}, core::Bytes{0x00}, core::Bytes{0x01}, prime_minus_one, prime, too_wide}) {
    EXPECT_EQ(error_of(ours->agree(peer)), TransferFailure::BadPeerKey) << core::hex_encode(peer).substr(0, 8);
  }
  // The smallest value accepted, which shows that the lower bound does not refuse too much.
  EXPECT_TRUE(ours->agree(core::Bytes{0x02}));
}

TEST(SecretTransfer, FreshPairsAgreeWithEachOther) {
  auto a = TransferKeyPair::generate();
  auto b = TransferKeyPair::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key(), b->public_key());
  auto ab = a->agree(b->public_key());
  auto ba = b->agree(a->public_key());
  ASSERT_TRUE(ab && ba);
  // Each side raises the other's public value to its own private one, and both arrive at g^(ab)
  // mod p.
  EXPECT_EQ(ab->bytes(), ba->bytes());
}

TEST(SecretTransfer, DecryptsAKnownCiphertextAndRoundTripsEverySize) {
  // The key that the first case of the known agreements yields, so the two tests together cover
  // the path from private value to plain text.
  const TransferKey key(std::array<std::uint8_t, 16>{0x9d, 0xa5, 0xfa, 0x30, 0xc5, 0xc3, 0xdc, 0x3b, 0x1f, 0x63, 0x26,
                                                     0xfc, 0x81, 0xde, 0x24, 0x57});
  const core::Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  auto known = decrypt_secret(key, iv, hex("a6d708fc78e895c1c712416e6889056d"));
  ASSERT_TRUE(known);
  EXPECT_EQ(core::as_text(known->view()), "hello vault");

  // Sizes around the block edges and the vault's largest secret.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 65'536u}) {
    const std::string plain(size, 'v');
    auto sealed = encrypt_secret(key, core::as_bytes(plain));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->iv.size(), kTransferIvBytes);
    // Whole blocks with at least one byte of padding: 0 and 15 bytes give 16, 16 and 17 give 32,
    // and 65,536 gives 65,552.
    EXPECT_EQ(sealed->ciphertext.size(), (size / 16 + 1) * 16);
    auto opened = decrypt_secret(key, sealed->iv, sealed->ciphertext);
    ASSERT_TRUE(opened) << size;
    EXPECT_EQ(core::as_text(opened->view()), plain);
  }
  auto first = encrypt_secret(key, core::as_bytes("same"));
  auto second = encrypt_secret(key, core::as_bytes("same"));
  ASSERT_TRUE(first && second);
  // Under one key, a repeated IV would turn equal secrets into equal ciphertexts.
  EXPECT_NE(first->iv, second->iv);
}

TEST(SecretTransfer, BrokenCiphertextsAreRefused) {
  const TransferKey key(std::array<std::uint8_t, 16>{0x9d, 0xa5, 0xfa, 0x30, 0xc5, 0xc3, 0xdc, 0x3b, 0x1f, 0x63, 0x26,
                                                     0xfc, 0x81, 0xde, 0x24, 0x57});
  const core::Bytes ciphertext = hex("a6d708fc78e895c1c712416e6889056d");
  // "hello vault" ends in five padding bytes of 5; this IV turns the last
  // one into 0, which no padding has.
  const core::Bytes bad_padding_iv = hex("000102030405060708090a0b0c0d0e0a");
  struct Case {
    core::Bytes iv;
    core::Bytes ciphertext;
  };
  // The first four cases fail the length checks: an IV one byte short, one byte long, no
  // ciphertext, and 15 bytes of it. Only the last reaches the cipher. CBC XORs the IV into the
  // first block, so changing its last byte from 0x0f to 0x0a flips 0x05 in the plain byte there,
  // and 5 becomes 0.
  const Case cases[] = {
      {core::Bytes(15, 0), ciphertext},
      {core::Bytes(17, 0), ciphertext},
      {hex("000102030405060708090a0b0c0d0e0f"), {}},
      {hex("000102030405060708090a0b0c0d0e0f"), core::Bytes(ciphertext.begin(), ciphertext.end() - 1)},
      {bad_padding_iv, ciphertext},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(decrypt_secret(key, c.iv, c.ciphertext)), TransferFailure::BadCiphertext);
  }
}

}  // namespace
}  // namespace vz::platform
