/*
 * Runs the hash, keyed hash, key derivation, random and comparison functions against known vectors
 * or against each other. Text and byte overloads get the same rows, so both must give one expected
 * hex string. The SHA-256 table is shared: the one-shot test walks all of it, while the
 * incremental, moved and cloned hasher tests pick rows by index. Reordering or inserting rows
 * there changes what those tests compare.
 */
#include "libs/core/crypto.hpp"

#include <gtest/gtest.h>

#include "libs/core/text/encoding.hpp"

namespace vz::core {
namespace {

TEST(CryptoErrors, EveryValueHasCodeAndSentence) {
  EXPECT_EQ(code(CryptoError::RandomUnavailable), "random_unavailable");
  EXPECT_TRUE(message(CryptoError::RandomUnavailable).ends_with("."));
}

struct DigestVector {
  // The input owns its text because one row is built at run time; the hex is a view, so it must
  // point at a literal.
  std::string input;
  std::string_view hex;
};

// FIPS 180-2 examples and the digest of the empty message.
const DigestVector kSha256Vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(CryptoSha256, KnownVectorsOneShot) {
  for (const auto& v : kSha256Vectors) {
    // Three routes to one digest: hex from text, hex from bytes, and the raw digest encoded
    // afterwards.
    EXPECT_EQ(sha256_hex(v.input), v.hex);
    EXPECT_EQ(sha256_hex(as_bytes(v.input)), v.hex);
    EXPECT_EQ(hex_encode(sha256(to_bytes(v.input))), v.hex);
  }
}

TEST(CryptoSha256, IncrementalMatchesOneShotWhereverTheInputIsSplit) {
  // Row 2 is 56 bytes long. With the padding byte and the 8-byte length it no longer fits one
  // 64-byte block, so finishing has to process a second one.
  const std::string input = kSha256Vectors[2].input;
  Sha256 hasher;
  // The bound is inclusive, so the first round has an empty head and the last an empty tail.
  for (std::size_t split = 0; split <= input.size(); ++split) {
    hasher.update(std::string_view(input).substr(0, split));
    // An empty piece in the middle must leave the state as it was.
    hasher.update(std::string_view{});
    hasher.update(std::string_view(input).substr(split));
    // finish() starts over, so the same hasher serves every split.
    EXPECT_EQ(hex_encode(hasher.finish()), kSha256Vectors[2].hex) << split;
  }
  // Nothing was fed in since the last finish(), so this is the digest of the empty message, row 0.
  EXPECT_EQ(hex_encode(hasher.finish()), kSha256Vectors[0].hex);
}

TEST(CryptoSha256, MovedHasherKeepsItsState) {
  Sha256 first;
  first.update("ab");
  // The state passes through a move construction and then a move assignment, picking up "c" in
  // between, so the digest must be that of "abc".
  Sha256 second(std::move(first));
  second.update("c");
  Sha256 third;
  third = std::move(second);
  EXPECT_EQ(hex_encode(third.finish()), kSha256Vectors[1].hex);
}

TEST(CryptoSha256, AClonedHasherGoesOnFromTheSharedPrefixAlone) {
  const std::string input = kSha256Vectors[2].input;
  Sha256 prefix;
  // Seven bytes do not fill a 64-byte block, so the clone has to carry over input that is still
  // waiting to be hashed.
  prefix.update(std::string_view(input).substr(0, 7));
  Sha256 copy = prefix.clone();
  copy.update(std::string_view(input).substr(7));
  EXPECT_EQ(hex_encode(copy.finish()), kSha256Vectors[2].hex);
  // The original is untouched by what the clone took in.
  prefix.update(std::string_view(input).substr(7));
  EXPECT_EQ(hex_encode(prefix.finish()), kSha256Vectors[2].hex);
}

struct HmacVector {
  std::string key;
  std::string data;
  std::string_view hex;
};

TEST(CryptoHmac, Rfc4231VectorsAndEmptyKey) {
  const HmacVector vectors[] = {
      // RFC 4231 test case 1.
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      // Test case 2: a key shorter than the output.
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // Test case 6: a key longer than the block, hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      // Empty key and message.
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& v : vectors) {
    // The rows are told apart by their data in a failure report.
    SCOPED_TRACE(v.data);
    EXPECT_EQ(hmac_sha256_hex(v.key, v.data), v.hex);
    EXPECT_EQ(hmac_sha256_hex(as_bytes(v.key), as_bytes(v.data)), v.hex);
    EXPECT_EQ(hex_encode(hmac_sha256(v.key, v.data)), v.hex);
  }
}

// Inputs are kept as hex and decoded in the loop; the length of the expected output also sets how
// many bytes are requested.
struct HkdfVector {
  std::string key_hex;
  std::string salt_hex;
  std::string info_hex;
  std::string_view out_hex;
};

TEST(CryptoHkdf, Rfc5869VectorsAndAnEmptySaltAsZeros) {
  const HkdfVector vectors[] = {
      // RFC 5869 test case 1.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Test case 3: no salt and no info.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      // The same with the salt written out as 32 zero bytes.
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", std::string(64, '0'), "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.out_hex);
    // The results are dereferenced unchecked, so each row must hold well-formed hex with an even
    // number of digits.
    const Bytes key = *hex_decode(v.key_hex);
    const Bytes salt = *hex_decode(v.salt_hex);
    const Bytes info = *hex_decode(v.info_hex);
    // Two digits make one byte: 84 digits request 42 bytes, more than one 32-byte HMAC output, so
    // expansion needs a second round.
    Bytes out(v.out_hex.size() / 2);
    hkdf_sha256(key, salt, info, out);
    EXPECT_EQ(hex_encode(out), v.out_hex);
    // A shorter output is the prefix of the longer one.
    Bytes first(16);
    hkdf_sha256(key, salt, info, first);
    EXPECT_EQ(hex_encode(first), v.out_hex.substr(0, 32));
  }
}

TEST(CryptoRandom, GivesTheAskedLengthAndFreshValues) {
  // Zero is a valid request and must succeed with an empty result.
  for (std::size_t n : {0u, 1u, 32u, 1000u}) {
    auto bytes = random_bytes(n);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), n);
  }
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  // Two random 32-byte values coincide with a chance of 2^-256, so this does not fail by accident.
  EXPECT_NE(*a, *b);

  // The argument counts bytes, so 16 gives 32 digits.
  const auto hex = random_hex(16);
  ASSERT_TRUE(hex.has_value());
  EXPECT_TRUE(is_lower_hex(*hex, 32)) << *hex;
  EXPECT_EQ(random_hex(0), std::string());
}

TEST(CryptoCompare, ConstantTimeEqualMatchesPlainEquality) {
  struct Row {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // Explicit lengths keep the zero bytes inside the views. A comparison that stopped at a zero
  // byte would wrongly match "secret" with its 7-byte variant, and "a\0b" with "a\0c".
  const Row rows[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"Secret", "secret", false},
      {"secret", std::string_view("secret\0", 7), false},
      {"secret", "secre", false},
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(constant_time_equal(row.a, row.b), row.equal) << row.a << " / " << row.b;
    EXPECT_EQ(constant_time_equal(as_bytes(row.a), as_bytes(row.b)), row.equal);
  }
}

}  // namespace
}  // namespace vz::core
