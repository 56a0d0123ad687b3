// The link key schedule, sealing, pairing values and grants against the
// test phone (python3-cryptography): each value made on one side is
// recomputed or opened on the other, byte for byte.

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "remote/kit/identity.hpp"
#include "remote/kit/link_crypto.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/link_grant.hpp"
#include "remote/kit/pairing_values.hpp"
#include "remote/kit/protocol_labels.hpp"
#include "tests/support/remote_phone.hpp"

namespace vz::remote::kit {
namespace {

using core::Bytes;
using core::Json;
using vz::testing::RemotePhone;

// The link id enters key derivation as its text, all 36 characters with the dashes, so the phone
// has to feed in the same text and not a parsed 16-byte form.
constexpr std::string_view kLinkId = "0190b3a1-0000-7000-8000-0000000000cc";

Bytes unb64url(const Json& value) { return b64url_decode(value.get<std::string>()).value(); }

// Pairs a software identity made in this process with the test phone. The fixture is built anew
// for each test, so no test depends on keys or phone state left by another. SetUp fetches the
// phone's public keys and device id first, because the shared secret, the transcript and the grant
// are computed from them.
class PhoneLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here leaves SetUp before the first call to the phone, and the test body is
    // then not run.
    ASSERT_TRUE(phone_.started()) << "python3 did not start";
    phone_keys_ = read_device_public_keys(phone_.call({{"op", "identity"}})["keys"]).value();
    phone_id_ = phone_.call({{"op", "identity"}})["device_id"];
  }

  DevicePublicKeys mac_keys() const {
    return {.sig_pub = mac_.signing_public_key_bytes(), .ka_pub = mac_.key_agreement_public_key_bytes()};
  }

  // The link both sides derive from ECDH and one pairing secret.
  LinkKeys link() {
    const Bytes pairing_secret(32, 0x7E);
    const auto shared = mac_.shared_secret(phone_keys_.ka_pub).value();
    LinkKeys ours = derive_link_keys(core::as_bytes(kLinkId), shared.view(), pairing_secret);
    // The pairing secret is sent, the ECDH result is not: each side computes it from its own
    // private key and the other's public key. Equal link keys therefore show that the agreement
    // matched as well as the derivation.
    const Json theirs = phone_.call({{"op", "link"},
                                     {"link_id", kLinkId},
                                     {"mac_ka_pub", b64url_encode(mac_.key_agreement_public_key_bytes())},
                                     {"pairing_secret", RemotePhone::blob(pairing_secret)}});
    // A non-fatal check, since this function returns a value and a fatal assertion can only be
    // used in a function returning void.
    EXPECT_EQ(theirs["link_key"], b64url_encode(ours.link_key().view()));
    return ours;
  }

  RemotePhone phone_{VZ_REMOTE_PHONE_SCRIPT};
  DeviceIdentity mac_ = new_software_identity().value();
  DevicePublicKeys phone_keys_;
  std::string phone_id_;
};

TEST_F(PhoneLink, BothSidesDeriveTheSameEpochKeys) {
  const LinkKeys keys = link();
  const Bytes secret(32, 0x3C);
  // Both ends of the 32-bit range and one value between. Only 1 can show a byte-order mismatch,
  // since 0 and the maximum read the same both ways; the maximum shows a side that treats the
  // epoch as signed.
  for (std::uint32_t epoch : {0u, 1u, 4'294'967'295u}) {
    Json request = {{"op", "epoch_key"}, {"link_id", kLinkId}, {"link_key", b64url_encode(keys.link_key().view())},
                    {"epoch", epoch}};
    EXPECT_EQ(phone_.call(request)["key"], b64url_encode(keys.epoch_key(epoch).view())) << epoch;
    // The request is reused, so the second derivation differs from the first only by the added
    // secret.
    request["secret"] = RemotePhone::blob(secret);
    EXPECT_EQ(phone_.call(request)["key"], b64url_encode(keys.epoch_key(epoch, secret).view())) << epoch;
  }
}

TEST_F(PhoneLink, EachSideOpensWhatTheOtherSealed) {
  const LinkKeys keys = link();
  const SecretArray<32> epoch_key = keys.epoch_key(2);
  const Bytes aad = core::to_bytes(R"({"epoch":2,"from":"mac","v":1})");
  const std::string key_text = b64url_encode(epoch_key.view());
  // Covers an empty message, a single byte, and 70,000 bytes, a length that no longer fits in 16
  // bits.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{256}, std::size_t{70'000}}) {
    Bytes plaintext(size);
    // The cast keeps the low byte, so i = 37 gives 259 and stores 3. As 7 is odd, 256 bytes in a
    // row hold each byte value once.
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7);
    // The computer seals towards the phone.
    const SecretArray<32> to_phone = direction_key(epoch_key.view(), Direction::MacToPhone);
    const Bytes ours = seal(plaintext, aad, to_phone.span(), 2, 77).value();
    // The phone gets the epoch key, not the direction key, and has to derive the latter from
    // "from". The epoch and sequence number must repeat the 2 and 77 used for sealing.
    const Json opened = phone_.call({{"op", "open_message"}, {"key", key_text}, {"from", "mac"}, {"aad", RemotePhone::blob(aad)},
                                     {"sealed", RemotePhone::blob(ours)}, {"epoch", 2}, {"seq", 77}});
    EXPECT_EQ(RemotePhone::unblob(opened["plaintext"]), plaintext) << size;
    // The phone seals towards the computer: the same bytes we would make.
    const Json theirs = phone_.call({{"op", "seal_message"}, {"key", key_text}, {"from", "phone"},
                                     {"aad", RemotePhone::blob(aad)}, {"plaintext", RemotePhone::blob(plaintext)},
                                     {"epoch", 2}, {"seq", 78}});
    const SecretArray<32> to_mac = direction_key(epoch_key.view(), Direction::PhoneToMac);
    EXPECT_EQ(open(RemotePhone::unblob(theirs["sealed"]), aad, to_mac.span(), 2, 78).value(), plaintext) << size;
    // Stronger than opening it: equal bytes are possible only because sealing adds nothing random,
    // so key, associated data, epoch, sequence number and plaintext fix the result.
    EXPECT_EQ(RemotePhone::unblob(theirs["sealed"]), seal(plaintext, aad, to_mac.span(), 2, 78).value()) << size;
  }
  // Sealed by the computer, it does not open as if the phone had sealed it.
  const SecretArray<32> to_phone = direction_key(epoch_key.view(), Direction::MacToPhone);
  const Bytes sealed = seal(core::as_bytes("x"), aad, to_phone.span(), 2, 5).value();
  // Epoch key, associated data, epoch and sequence number all match the sealing call; "from" alone
  // differs, so the refusal comes from the direction key.
  const Json wrong = phone_.answer_to({{"op", "open_message"}, {"key", key_text}, {"from", "phone"},
                                      {"aad", RemotePhone::blob(aad)}, {"sealed", RemotePhone::blob(sealed)},
                                      {"epoch", 2}, {"seq", 5}});
  EXPECT_EQ(wrong["ok"], false);
}

TEST_F(PhoneLink, BothSidesOfARekeyAgree) {
  // The phone makes its ephemeral pair here and must keep the private half, since rekey_secret
  // below sends it nothing but our public key.
  const std::string phone_public = phone_.call({{"op", "rekey_public"}})["public"];
  const RekeyEphemeral mac = RekeyEphemeral::generate().value();
  const SecretArray<32> ours = mac.epoch_secret(b64url_decode(phone_public).value()).value();
  EXPECT_EQ(phone_.call({{"op", "rekey_secret"}, {"peer", b64url_encode(mac.public_key())}})["secret"],
            b64url_encode(ours.view()));
}

TEST_F(PhoneLink, BothSidesComputeThePairingValues) {
  const std::string code = make_code().value();
  std::string lower = code.substr(4);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Imitates a person typing: leading spaces, a dash after four characters, the rest in lower
  // case. A code ABCDEFGH would become "  ABCD-efgh", and normalizing has to lead back to the
  // original.
  const std::string typed = "  " + code.substr(0, 4) + "-" + lower;
  const Json lookup = phone_.call({{"op", "code_lookup"}, {"code", typed}});
  EXPECT_EQ(lookup["normalized"], code);
  EXPECT_EQ(lookup["hash"], code_lookup_hash(code));

  // The name holds an apostrophe, spaces and a non-ASCII letter, all of which must survive the
  // trip through the URI.
  const PairingPayload payload{.pairing_id = "0190b3a1-0000-7000-8000-0000000000dd",
                               .mac_id = mac_.device_id(),
                               .mac_keys = mac_keys(),
                               .secret = SecretBytes(core::random_bytes(32).value()),
                               .name = "Ada's workstation é"};
  const Json parsed = phone_.call({{"op", "pairing_uri"}, {"uri", encode_qr(payload)}});
  EXPECT_EQ(parsed["pairing_id"], payload.pairing_id);
  EXPECT_EQ(parsed["mac_id"], payload.mac_id);
  EXPECT_EQ(read_device_public_keys(parsed["mac_keys"]).value(), payload.mac_keys);
  EXPECT_EQ(unb64url(parsed["secret"]), Bytes(payload.secret.view().begin(), payload.secret.view().end()));
  EXPECT_EQ(parsed["name"], *payload.name);

  // Both ids and both key sets go in, and the phone rebuilds the bytes from JSON. The result is
  // the message for the claim tags and short strings checked below.
  const Bytes ours = transcript(payload.pairing_id, payload.mac_id, phone_id_, payload.mac_keys, phone_keys_).value();
  const Json theirs = phone_.call({{"op", "transcript"}, {"pairing_id", payload.pairing_id}, {"mac_id", payload.mac_id},
                                   {"phone_id", phone_id_}, {"mac_keys", to_json(payload.mac_keys)},
                                   {"phone_keys", to_json(phone_keys_)}});
  EXPECT_EQ(RemotePhone::unblob(theirs["transcript"]), ours);

  // The code key, which the remote link derives with the pair-code label.
  const SecretArray<32> code_key = hkdf_sha256_32(core::as_bytes(kPairCodeLabel), core::as_bytes(normalize_code(typed)),
                                                  core::as_bytes(payload.pairing_id));
  EXPECT_EQ(phone_.call({{"op", "code_key"}, {"code", typed}, {"pairing_id", payload.pairing_id}})["key"],
            b64url_encode(code_key.view()));
  // Runs the same checks under the secret carried in the QR payload and under the key derived from
  // the typed code, as either can authenticate the claim.
  for (const Bytes& key : {Bytes(payload.secret.view().begin(), payload.secret.view().end()),
                           Bytes(code_key.view().begin(), code_key.view().end())}) {
    const Json tag = phone_.call({{"op", "claim_tag"}, {"key", b64url_encode(key)}, {"message", RemotePhone::blob(ours)}});
    EXPECT_TRUE(verify_claim(unb64url(tag["tag"]), key, ours));
    EXPECT_EQ(phone_.call({{"op", "sas"}, {"key", b64url_encode(key)}, {"transcript", RemotePhone::blob(ours)}})["sas"],
              short_authentication_string(key, ours));
  }
}

TEST_F(PhoneLink, ThePhoneVerifiesOurGrants) {
  using enum RemoteScope;
  // The scopes are given out of order and with Read twice, so the grant must bring them into its
  // signed order, Read first and GitWrite last, before the phone can agree on the bytes.
  const LinkGrant grant = LinkGrant::make(std::string(kLinkId), mac_.device_id(), phone_id_, phone_keys_,
                                          {GitWrite, Read, Read, Control, ApproveSession}, mac_, 1'700'000'000)
                              .value();
  const std::string mac_key = b64url_encode(mac_.signing_public_key_bytes());
  EXPECT_EQ(phone_.call({{"op", "grant_verify"}, {"grant", to_json(grant)}, {"mac_sig_pub", mac_key}})["valid"], true);
  Json changed = to_json(grant);
  // One second more with the signature left as it was: the refusal shows that created_at is among
  // the signed members.
  changed["created_at"] = 1'700'000'001;
  EXPECT_EQ(phone_.call({{"op", "grant_verify"}, {"grant", changed}, {"mac_sig_pub", mac_key}})["valid"], false);
}

}  // namespace
}  // namespace vz::remote::kit
