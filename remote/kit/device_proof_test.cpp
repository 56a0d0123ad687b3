/*
 * Checks proofs by building them from known inputs, cutting them at their dots, decoding the
 * segments and comparing header, claims and signature with expected values. The helpers chain in
 * that order: make builds a proof, segments splits it, segment_json reads one piece. Two small
 * signers supply a key of the wrong length and a failing signature, so that each error path can be
 * told from the others. With a fixed iat and jti the output must repeat exactly, while the last
 * test draws random identifiers and expects proofs that differ.
 */
#include "remote/kit/device_proof.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "remote/kit/kit_test_support.hpp"
#include "remote/kit/link_encoding.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote::kit {
namespace {

using core::Json;
using testing::rfc_identity;
using vz::testing::error_of;

std::vector<std::string> segments(const std::string& proof) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Moves start past each dot found, so "a.b.c" yields "a" and "b" here and leaves "c" for the
  // push after the loop.
  for (std::size_t dot; (dot = proof.find('.', start)) != std::string::npos; start = dot + 1) {
    out.push_back(proof.substr(start, dot - start));
  }
  out.push_back(proof.substr(start));
  return out;
}

Json segment_json(const std::string& segment) {
  // value() throws on text that is not base64url or not JSON, which fails the calling test.
  const core::Bytes bytes = b64url_decode(segment).value();
  return core::parse_json(core::as_text(bytes)).value();
}

std::string make(const ProofRequest& request, std::string_view jti = "0190b3a1-0000-7000-8000-00000000000a") {
  return DeviceProof::make(rfc_identity(), request, 1'700'000'000, jti).value();
}

TEST(DeviceProof, SignsCanonicalSegmentsOverTheRequest) {
  const std::string token = "bearer-token";
  const std::string body = R"({"a":1})";
  const std::string proof = make({.method = "post",
                                  .url = "HTTPS://Relay.Example:443/remote/pair?a=1#x",
                                  .bearer_token = core::as_bytes(token),
                                  .body = core::as_bytes(body)});
  const std::vector<std::string> parts = segments(proof);
  ASSERT_EQ(parts.size(), 3u);
  const RawPublicKey key = rfc_identity().signing_public_key_bytes();
  const Json header = segment_json(parts[0]);
  EXPECT_EQ(header, Json({{"alg", "ES256"},
                          {"jwk",
                           {{"crv", "P-256"},
                            {"kty", "EC"},
                            {"x", b64url_encode(core::ByteView(key).first(32))},
                            {"y", b64url_encode(core::ByteView(key).last(32))}}},
                          {"typ", "dpop+jwt"}}));
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(header["jwk"]["x"].get<std::string>().size(), 43u);
  const Json claims = segment_json(parts[1]);
  EXPECT_EQ(claims, Json({{"ath", b64url_encode(core::sha256(token))},
                          {"bh", b64url_encode(core::sha256(body))},
                          {"htm", "POST"},
                          {"htu", "https://relay.example/remote/pair"},
                          {"iat", 1'700'000'000},
                          {"jti", "0190b3a1-0000-7000-8000-00000000000a"}}));
  // Comparing parsed JSON ignores member order and spacing, so the raw bytes are also compared
  // with their canonical rewriting.
  for (std::size_t i = 0; i < 2; ++i) {
    const core::Bytes raw = b64url_decode(parts[i]).value();
    EXPECT_EQ(canonical_text(segment_json(parts[i])).value(), core::as_text(raw)) << "segment " << i;
  }
  const core::Bytes signature = b64url_decode(parts[2]).value();
  ASSERT_EQ(signature.size(), 64u);
  // verify reads only sig_pub, so ka_pub can stay zero.
  const DevicePublicKeys keys{.sig_pub = key, .ka_pub = {}};
  EXPECT_TRUE(keys.verify(signature, core::as_bytes(parts[0] + "." + parts[1])));
  // An equal proof from equal input also needs an equal signature, so this holds only while the
  // test identity signs deterministically.
  EXPECT_EQ(make({.method = "post", .url = "HTTPS://Relay.Example:443/remote/pair?a=1#x",
                  .bearer_token = core::as_bytes(token), .body = core::as_bytes(body)}),
            proof);
}

TEST(DeviceProof, ClaimsOnlyWhatTheRequestHas) {
  const Json bare = segment_json(segments(make({.method = "get", .url = "https://relay.example/remote/ws"}))[1]);
  // The four are htm, htu, iat and jti; ath and bh appear only when the request supplies a token
  // or a body.
  EXPECT_EQ(bare.size(), 4u);
  EXPECT_EQ(bare["htm"], "GET");
  EXPECT_FALSE(bare.contains("ath"));
  // An engaged optional holding an empty view counts as a body, so bh is the SHA-256 of zero
  // bytes.
  const Json empty_body =
      segment_json(segments(make({.method = "PUT", .url = "https://relay.example", .body = core::ByteView()}))[1]);
  EXPECT_EQ(empty_body["bh"], b64url_encode(core::sha256(std::string_view())));
  EXPECT_EQ(empty_body["htu"], "https://relay.example/");
  const Json queried = segment_json(segments(make({.method = "GET", .url = "https://relay.example/p?a=1#x"}))[1]);
  const Json plain = segment_json(segments(make({.method = "GET", .url = "https://relay.example/p"}))[1]);
  EXPECT_EQ(queried["htu"], plain["htu"]);
  // Upper-casing covers more than ASCII: the one letter ß becomes two, SS.
  EXPECT_EQ(segment_json(segments(make({.method = "straße", .url = "https://relay.example/"}))[1])["htm"], "STRASSE");
}

// A signer whose key has the 65-byte form, which no proof may carry.
class LongKeySigner final : public Signer {
 public:
  std::expected<core::Bytes, RemoteKitError> sign(core::ByteView) const override {
    // Counts calls so the test can show that the key length is checked before signing; the counter
    // is mutable because sign is const.
    ++signs;
    return core::Bytes(64, 1);
  }
  core::Bytes signing_public_key() const override { return core::Bytes(65, 4); }
  mutable int signs = 0;
};

class FailingSigner final : public Signer {
 public:
  std::expected<core::Bytes, RemoteKitError> sign(core::ByteView) const override {
    return std::unexpected(RemoteKitError::RandomnessUnavailable);
  }
  // The length is the accepted 64 bytes, so make gets past its key check and the error seen comes
  // from sign.
  core::Bytes signing_public_key() const override { return core::Bytes(64, 1); }
};

TEST(DeviceProof, RefusesBadUrlsKeysAndPassesSignerFailures) {
  const LongKeySigner long_key;
  EXPECT_EQ(error_of(DeviceProof::make(long_key, {.method = "GET", .url = "https://relay.example/"}, 1, "j")),
            RemoteKitError::InvalidKey);
  EXPECT_EQ(long_key.signs, 0);
  EXPECT_EQ(error_of(DeviceProof::make(rfc_identity(), {.method = "GET", .url = "three plain words"}, 1, "j")),
            RemoteKitError::Malformed);
  EXPECT_EQ(error_of(DeviceProof::make(FailingSigner(), {.method = "GET", .url = "https://relay.example/"}, 1, "j")),
            RemoteKitError::RandomnessUnavailable);
  // Here the signer is sound and the random source fails, so the error comes from drawing the jti.
  testing::FailingRandom failing;
  const core::ManualClock clock;
  EXPECT_EQ(error_of(DeviceProof::create(rfc_identity(), {.method = "GET", .url = "https://r.example/"}, clock, failing)),
            RemoteKitError::RandomnessUnavailable);
}

TEST(DeviceProof, TwoProofsOfOneSecondDifferInJti) {
  // Both proofs share this clock, so their iat is the same and only the random part of the jti
  // separates them.
  const core::ManualClock clock(1'700'000'000'000);
  const DeviceIdentity identity = rfc_identity();
  const ProofRequest request{.method = "GET", .url = "https://relay.example/remote/ws"};
  const std::string first = DeviceProof::create(identity, request, clock, system_random()).value();
  const std::string second = DeviceProof::create(identity, request, clock, system_random()).value();
  EXPECT_NE(first, second);
  const Json claims = segment_json(segments(first)[1]);
  EXPECT_EQ(claims["iat"], 1'700'000'000);
  // A version 7 UUID starts with its 48-bit time in milliseconds: 1,700,000,000,000 is
  // 018bcfe56800 in hexadecimal, 13 characters once the hyphen is counted.
  EXPECT_EQ(claims["jti"].get<std::string>().substr(0, 13), "018bcfe5-6800");
  // The jti is part of the signed text, so a new one changes the signature too.
  EXPECT_NE(segments(first)[2], segments(second)[2]);
}

}  // namespace
}  // namespace vz::remote::kit
