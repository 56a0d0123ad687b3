/*
 * Signs a file with generated minisign keys and runs the result through parsing, prepare(),
 * update() and finish(). The fixture's verify() uses the fixture's own public key whoever signed,
 * and passes each refusal on as its text, so tests can tell which step said no.
 */
#include "updates/minisign.hpp"

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"

#include "updates/update_rules.hpp"
#include "updates/update_test_fixture.hpp"

namespace vz::updates {
namespace {

using vz::testing::error_of;

using testing::MinisignKey;

// Signatures made by the minisign program, checked by our verifier.
class MinisignVerifierTest : public ::testing::Test {
 protected:
  // Members are initialised in this order: the key and the file need dir, and the file needs
  // contents.
  vz::testing::TempDir dir;
  MinisignKey key = MinisignKey::generate(dir.path(), "release");
  std::string contents = std::string(300'000, 'x') + "end";
  std::filesystem::path file = dir.write("release.bin", contents);

  MinisignSignature signed_with(const MinisignKey& by, bool legacy = false) {
    auto decoded = decode_signature(by.sign(file, "timestamp:1800000000\tfile:release.bin", legacy));
    // A failed decode is recorded here, and the default value lets the test run on instead of
    // reading an absent result.
    EXPECT_TRUE(decoded.has_value());
    return decoded.value_or(MinisignSignature{});
  }

  std::expected<void, std::string_view> verify(const MinisignSignature& signature, std::string_view data,
                                               std::size_t piece = 4'096) {
    auto public_key = parse_minisign_public_key(key.public_key);
    EXPECT_TRUE(public_key.has_value());
    auto verifier = MinisignVerifier::prepare(signature, *public_key);
    if (!verifier) return std::unexpected(verifier.error());
    // The piece size must not be zero, or the loop would never advance.
    for (std::size_t at = 0; at < data.size(); at += piece) verifier->update(data.substr(at, piece));
    return verifier->finish();
  }
};

TEST_F(MinisignVerifierTest, AcceptsTheFileInAnyPiecesAndNothingElse) {
  const MinisignSignature signature = signed_with(key);
  EXPECT_EQ(signature.trusted_comment, "timestamp:1800000000\tfile:release.bin");
  // The 300,003 bytes go in as one piece, as 74 pieces ending with 995 bytes, and as 42,858 ending
  // with 4; the digest must not depend on the breaks.
  for (std::size_t piece : {1'000'000ul, 4'096ul, 7ul}) EXPECT_TRUE(verify(signature, contents, piece)) << piece;

  std::string changed = contents;
  // One flipped bit turns an 'x' into a 'y' and leaves the length alone.
  changed[150'000] ^= 0x01;
  EXPECT_EQ(error_of(verify(signature, changed)), "the file's signature does not verify");
  EXPECT_FALSE(verify(signature, contents.substr(0, contents.size() - 1)));
  EXPECT_FALSE(verify(signature, contents + "!"));
}

TEST_F(MinisignVerifierTest, TheTrustedCommentIsCoveredByTheGlobalSignature) {
  MinisignSignature signature = signed_with(key);
  // The file's own signature still verifies, so finish() reaches its second check and that one
  // must refuse.
  signature.trusted_comment = "timestamp:1900000000\tfile:release.bin";
  EXPECT_EQ(error_of(verify(signature, contents)), "the trusted comment's signature does not verify");
}

TEST_F(MinisignVerifierTest, RefusesAnotherKeyAndTheLegacyAlgorithmBeforeReading) {
  const MinisignKey other = MinisignKey::generate(dir.path(), "other");
  EXPECT_EQ(error_of(verify(signed_with(other), contents)), "the signature was made with another key");
  // Signed with the fixture's key because prepare() compares key ids first. Parsing accepts the
  // legacy algorithm; the refusal comes from prepare().
  const MinisignSignature legacy = signed_with(key, true);
  EXPECT_EQ(legacy.algorithm, MinisignAlgorithm::Legacy);
  EXPECT_EQ(error_of(verify(legacy, contents)), "legacy signatures of the whole file are not accepted");
}

TEST_F(MinisignVerifierTest, PublicKeysOfTheWrongShapeAreRefused) {
  EXPECT_TRUE(parse_minisign_public_key(key.public_key).has_value());
  const std::string signature_text =
      "RURTIwKvjSGMSSQMmastR8CBkPTUyZhGAPL7f4SjP76hL885ta0gDroiOZsuoKNu1U0kYrte19+y+2IgG0DSjOWmCKvTLd3HmQw=";
  // A key's 42 bytes take 56 base64 characters. None of these texts has that length, so the first
  // check refuses them before the algorithm letters are read.
  for (std::string_view bad : {std::string_view(""), std::string_view("RWQ="), std::string_view(signature_text)}) {
    EXPECT_FALSE(parse_minisign_public_key(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vz::updates
