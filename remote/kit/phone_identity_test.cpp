// The kit against the test phone (python3-cryptography): signatures,
// ECDH, public keys, proofs and canonical JSON, each made on one side and
// checked on the other.

#include <string>

#include <gtest/gtest.h>

#include "remote/kit/device_proof.hpp"
#include "remote/kit/identity.hpp"
#include "remote/kit/link_encoding.hpp"
#include "tests/support/remote_phone.hpp"

namespace vz::remote::kit {
namespace {

using core::Json;
using vz::testing::RemotePhone;

// No pairing takes place here: the two sides share nothing but the public keys they exchange in
// each test. The computer's identity is new for every test.
class PhoneIdentity : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(phone_.started()) << "python3 did not start"; }

  // Asks the phone on each call, so a test that calls it repeatedly relies on the phone keeping
  // the same keys.
  DevicePublicKeys phone_keys() { return read_device_public_keys(phone_.call({{"op", "identity"}})["keys"]).value(); }

  RemotePhone phone_{VZ_REMOTE_PHONE_SCRIPT};
  DeviceIdentity mac_ = new_software_identity().value();
};

TEST_F(PhoneIdentity, EachSideVerifiesTheOthersSignatures) {
  // The texts cover an empty message, plain ASCII, and a mix of multi-byte and control characters.
  // The space after \x01 also ends the escape, since a hex digit there would become part of it.
  for (std::string_view text : {"", "sample", "a longer message with é and \x01 in it"}) {
    const core::Bytes signature = mac_.sign(core::as_bytes(text)).value();
    const Json verdict = phone_.call({{"op", "verify"},
                                      {"key", b64url_encode(mac_.signing_public_key_bytes())},
                                      {"message", RemotePhone::blob(text)},
                                      {"signature", b64url_encode(signature)}});
    EXPECT_EQ(verdict["valid"], true) << text;
    const Json signed_by_phone = phone_.call({{"op", "sign"}, {"message", RemotePhone::blob(text)}});
    const core::Bytes phone_signature = b64url_decode(signed_by_phone["signature"].get<std::string>()).value();
    EXPECT_TRUE(phone_keys().verify(phone_signature, core::as_bytes(text))) << text;
  }
  // A verifier that accepted everything would pass the loop above, so a signature over "one" must
  // fail for "two".
  const core::Bytes signature = mac_.sign(core::as_bytes("one")).value();
  EXPECT_EQ(phone_.call({{"op", "verify"},
                         {"key", b64url_encode(mac_.signing_public_key_bytes())},
                         {"message", RemotePhone::blob("two")},
                         {"signature", b64url_encode(signature)}})["valid"],
            false);
}

TEST_F(PhoneIdentity, BothSidesAgreeOnSharedSecretsAndPublicKeys) {
  const DevicePublicKeys phone = phone_keys();
  // Each side combines its own private key with the other's public key, so equal results show that
  // both read the exchanged key bytes alike.
  const auto ours = mac_.shared_secret(phone.ka_pub).value();
  const Json theirs = phone_.call({{"op", "ecdh"}, {"peer", b64url_encode(mac_.key_agreement_public_key_bytes())}});
  EXPECT_EQ(theirs["secret"], b64url_encode(ours.view()));

  // The phone recomputes the public keys from the stored private scalars. This would expose a
  // wrong byte form as well as a swap of the signing and key agreement entries.
  const StoredIdentity stored = mac_.to_stored();
  EXPECT_EQ(phone_.call({{"op", "public_of"}, {"scalar", b64url_encode(stored.signing.view())}})["public"],
            b64url_encode(mac_.signing_public_key_bytes()));
  EXPECT_EQ(phone_.call({{"op", "public_of"}, {"scalar", b64url_encode(stored.key_agreement.view())}})["public"],
            b64url_encode(mac_.key_agreement_public_key_bytes()));
}

TEST_F(PhoneIdentity, ProofsVerifyAsTheRelayChecksThem) {
  const std::string token = "relay-bearer";
  struct Case {
    std::string_view method;
    std::string_view url;
    bool with_token;
    // A body that is absent and one that is present but empty are different inputs; the first and
    // third cases cover them.
    std::optional<std::string_view> body;
  } cases[] = {
      {"GET", "https://relay.example/remote/ws", true, std::nullopt},
      {"post", "HTTPS://Relay.EXAMPLE:443/remote/pair?x=1#f", true, R"({"code_lookup":"abc"})"},
      {"PUT", "http://127.0.0.1:8080", false, ""},
  };
  // Both sides receive the raw spelling, including the lower-case method, the upper-case host, the
  // default port and the fragment in the second case. The proof verifies only if each reduces
  // these to the same form on its own.
  for (const Case& c : cases) {
    ProofRequest request{.method = c.method, .url = c.url};
    Json check = {{"op", "proof_verify"}, {"method", c.method}, {"url", c.url}};
    if (c.with_token) {
      request.bearer_token = core::as_bytes(token);
      check["token"] = RemotePhone::blob(token);
    }
    if (c.body) {
      request.body = core::as_bytes(*c.body);
      check["body"] = RemotePhone::blob(*c.body);
    }
    // The proof is made last, once the optional token and body are in the request.
    check["proof"] = DeviceProof::create(mac_, request).value();
    EXPECT_EQ(phone_.call(check)["valid"], true) << c.url;
  }
}

TEST_F(PhoneIdentity, BothSidesWriteTheSameCanonicalJson) {
  // The keys "😀" and U+FFFF sort one way by UTF-16 units and the other way by code points, so they
  // reveal a difference in ordering. The numbers include the smallest signed and the largest
  // unsigned 64-bit integers, which a detour through floating point could not keep exactly in both
  // cases.
  const char* values[] = {
      R"({"b":1,"a":[true,null],"c":null})",
      R"({"é":1,"aa":2,"a":3,"B":4,"😀":5,"\uffff":6})",
      R"(["\t\u0001/é\"\\\u007f\u001f", -9223372036854775808, 18446744073709551615, 0])",
      R"({"nested":{"z":{"y":null,"x":[{}, [], ""]}}})",
  };
  for (const char* text : values) {
    const Json value = core::parse_json(text).value();
    EXPECT_EQ(phone_.call({{"op", "canonical"}, {"value", value}})["text"], canonical_text(value).value()) << text;
  }
}

}  // namespace
}  // namespace vz::remote::kit
