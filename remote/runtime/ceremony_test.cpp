// The ceremony against the test phone (python3-cryptography), which reads
// the QR code's URI or the typed code and makes the claims the relay
// passes on.

#include "remote/runtime/ceremony.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/kit/link_encoding.hpp"
#include "remote/kit/pairing_values.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/remote_phone.hpp"

namespace vz::remote {
namespace {

using core::Json;
using vz::testing::error_of;

constexpr std::string_view kClaimedPairing = "0190b3a1-0000-7000-8000-0000000000ee";
constexpr std::int64_t kClaimTime = 1'800'000'000;
// 120 of the 180 that kMaxPairingLifetime allows.
constexpr std::int64_t kClaimExpiry = kClaimTime + 120;
constexpr std::string_view kShownCode = "K7M2XQ9P";

// Holds one computer identity and one pairing secret for a test, while each ceremony() is new but
// built from the same values, so one claim can be tried against many ceremonies.
class CeremonyTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a phone.
  void SetUp() override { ASSERT_TRUE(phone_.started()) << "python3 did not start"; }

  kit::DevicePublicKeys mac_keys() const {
    return {.sig_pub = mac_.signing_public_key_bytes(), .ka_pub = mac_.key_agreement_public_key_bytes()};
  }
  std::string uri() const {
    return kit::encode_qr({.pairing_id = std::string(kClaimedPairing),
                           .mac_id = mac_.device_id(),
                           .mac_keys = mac_keys(),
                           .secret = kit::SecretBytes(secret_.view()),
                           .name = "Studio"});
  }
  Ceremony ceremony() const {
    return Ceremony(std::string(kClaimedPairing), kClaimExpiry, core::SecretText(kShownCode), secret_,
                    qr_view(uri()).value());
  }
  // The relay's view of the phone's claim, by the QR code or by the code
  // typed as `typed`.
  PairingView claimed(const Json& claim, std::optional<std::string> name = "Pixel 8") const {
    // Complete and acceptable as it stands, so a test that spoils one member knows what caused the
    // refusal.
    return {.pairing_id = std::string(kClaimedPairing),
            .mac_id = mac_.device_id(),
            .state = "claimed",
            .expires_at = kClaimExpiry,
            .phone_id = claim["phone_id"].get<std::string>(),
            .phone_name = std::move(name),
            .phone_keys = kit::read_device_public_keys(claim["phone_keys"]).value(),
            .tag = claim["tag"].get<std::string>()};
  }
  // The phone gets nothing but the URI and must take the ids, keys and secret from it.
  Json qr_claim() { return phone_.call({{"op", "claim"}, {"uri", uri()}}); }
  // A typed code carries no ids or keys, so the phone is handed them here along with the code.
  Json code_claim(std::string_view typed) {
    return phone_.call({{"op", "claim"},
                        {"code", typed},
                        {"pairing_id", kClaimedPairing},
                        {"mac_id", mac_.device_id()},
                        {"mac_keys", kit::to_json(mac_keys())}});
  }

  vz::testing::RemotePhone phone_{VZ_REMOTE_PHONE_SCRIPT};
  kit::DeviceIdentity mac_ = kit::new_software_identity().value();
  // A fixed value, so tests can compare pairing_key() with it and make tags of their own under it.
  kit::SecretKey32 secret_{std::span<const std::uint8_t, 32>(std::vector<std::uint8_t>(32, 0x5A).data(), 32)};
};

// The marks of an untouched ceremony: nothing recorded from the phone, and the QR code still there
// to be scanned.
void expect_unclaimed(const Ceremony& ceremony) {
  EXPECT_FALSE(ceremony.claim().has_value());
  EXPECT_FALSE(ceremony.verification_code().has_value());
  EXPECT_FALSE(ceremony.claimed_by_code().has_value());
  EXPECT_FALSE(ceremony.phone_name().has_value());
  EXPECT_TRUE(ceremony.qr().has_value());
}

TEST_F(CeremonyTest, AClaimByTheQrCodeShowsTheSameSixDigitsAsThePhone) {
  Ceremony open = ceremony();
  EXPECT_FALSE(open.revealed_code().has_value());
  const Json claim = qr_claim();
  ASSERT_TRUE(accept_claim(open, mac_, claimed(claim), kClaimTime).has_value());
  // The phone works out its own digits, so equal ones show that both sides used the same key and
  // the same transcript.
  EXPECT_EQ(open.verification_code(), claim["sas"].get<std::string>());
  EXPECT_EQ(open.verification_code()->size(), 6u);
  EXPECT_EQ(open.phone_name(), "Pixel 8");
  EXPECT_EQ(open.claimed_by_code(), false);
  EXPECT_EQ(open.claim()->phone_id, claim["phone_id"].get<std::string>());
  EXPECT_EQ(open.claim()->keys, kit::read_device_public_keys(claim["phone_keys"]).value());
  EXPECT_FALSE(open.qr().has_value());
  EXPECT_EQ(open.pairing_key(), secret_);
  // Claimed, the code is not shown any more.
  EXPECT_EQ(error_of(open.reveal_code(kClaimTime)), RemoteError::Unverified);
}

TEST_F(CeremonyTest, ATypedCodeCountsOnlyWhileItIsShown) {
  Ceremony open = ceremony();
  // Lower case and a dash, where the shown code is K7M2XQ9P: the key must come out the same for
  // both spellings.
  const Json claim = code_claim("k7m2-xq9p");
  // The claim itself is good; it is refused only because the code has not been revealed, and the
  // same claim passes below.
  EXPECT_EQ(error_of(accept_claim(open, mac_, claimed(claim), kClaimTime)), RemoteError::Unverified);
  expect_unclaimed(open);
  ASSERT_TRUE(open.reveal_code(kClaimTime).has_value());
  // Showing the code twice is allowed while nothing has claimed the pairing.
  ASSERT_TRUE(open.reveal_code(kClaimTime).has_value());
  EXPECT_EQ(open.revealed_code()->reveal(), kShownCode);
  ASSERT_TRUE(accept_claim(open, mac_, claimed(claim), kClaimTime).has_value());
  EXPECT_EQ(open.verification_code(), claim["sas"].get<std::string>());
  EXPECT_EQ(open.claimed_by_code(), true);
  EXPECT_FALSE(open.revealed_code().has_value());
  EXPECT_FALSE(open.qr().has_value());
  EXPECT_FALSE(open.pairing_key() == secret_);
}

// One claim serves every row, because the name is no part of the transcript and changing it leaves
// the tag valid.
TEST_F(CeremonyTest, ThePhoneNameIsCleanedAndAnInvisibleOneIsPhone) {
  const Json claim = qr_claim();
  // In the fourth row the zero-width space inside the name vanishes and the outer spaces are
  // trimmed; in the last, 200 letters are cut to 80.
  const struct {
    std::optional<std::string> name;
    std::string shown;
  } cases[] = {
      {std::nullopt, "Phone"},
      {"", "Phone"},
      {"\u200B\u200D \x01", "Phone"},
      {"  Ana\u200Bs phone ", "Anas phone"},
      {std::string(200, 'p'), std::string(80, 'p')},
  };
  for (const auto& c : cases) {
    Ceremony open = ceremony();
    ASSERT_TRUE(accept_claim(open, mac_, claimed(claim, c.name), kClaimTime).has_value());
    EXPECT_EQ(open.phone_name(), c.shown);
  }
}

TEST_F(CeremonyTest, ClaimsThatDoNotHoldAreRefusedAndChangeNothing) {
  const Json claim = qr_claim();
  const PairingView good = claimed(claim);
  // Well-formed base64url for whatever size is asked, so the notation is not what gets these tags
  // refused.
  const auto tag_of = [](std::size_t size) { return kit::b64url_encode(core::Bytes(size, 0x11)); };
  // The right tag in another notation: its bytes would still match if the padding were accepted.
  std::string padded = good.tag.value() + "=";
  std::string with_plus = good.tag.value();
  with_plus[3] = '+';
  std::string with_slash = good.tag.value();
  with_slash[3] = '/';
  // Phone keys that are 64 bytes but no point of the curve, with a tag
  // that really is made over them.
  kit::DevicePublicKeys off_curve = *good.phone_keys;
  off_curve.ka_pub.fill(0x01);
  const auto off_transcript = kit::transcript(kClaimedPairing, mac_.device_id(), *good.phone_id, mac_keys(), off_curve);
  // Made under the right secret and over the same keys as the claim, so the tag verifies and only
  // the key agreement is left to refuse it.
  const std::string off_tag = kit::b64url_encode(kit::claim_tag(secret_.view(), off_transcript.value()));

  std::vector<std::pair<std::string, PairingView>> cases;
  // Each case starts from a fresh copy of the good view, so the changes do not add up from one
  // case to the next.
  const auto with = [&](std::string what, auto change) {
    PairingView view = good;
    change(view);
    cases.emplace_back(std::move(what), std::move(view));
  };
  with("no phone id", [](PairingView& v) { v.phone_id.reset(); });
  with("no phone keys", [](PairingView& v) { v.phone_keys.reset(); });
  with("no tag", [](PairingView& v) { v.tag.reset(); });
  with("tag of 31 bytes", [&](PairingView& v) { v.tag = tag_of(31); });
  with("tag of 33 bytes", [&](PairingView& v) { v.tag = tag_of(33); });
  with("padded tag", [&](PairingView& v) { v.tag = padded; });
  with("tag with +", [&](PairingView& v) { v.tag = with_plus; });
  with("tag with /", [&](PairingView& v) { v.tag = with_slash; });
  with("another pairing", [](PairingView& v) { v.pairing_id = "0190b3a1-0000-7000-8000-0000000000ef"; });
  with("another computer", [](PairingView& v) { v.mac_id = "0190b3a1-0000-7000-8000-000000000001"; });
  with("phone id not a UUID", [](PairingView& v) { v.phone_id = "phone-1"; });
  // It parses as a UUID, so it needs the separate test for nil.
  with("nil phone id", [](PairingView& v) { v.phone_id = "00000000-0000-0000-0000-000000000000"; });
  // One flipped bit changes the transcript, and the tag no longer verifies.
  with("other phone keys", [](PairingView& v) { v.phone_keys->sig_pub[0] ^= 1; });
  with("off-curve key", [&](PairingView& v) {
    v.phone_keys = off_curve;
    v.tag = off_tag;
  });
  for (const auto& [what, view] : cases) {
    // A new ceremony for each case, so that one wrong acceptance does not spoil the next.
    Ceremony open = ceremony();
    EXPECT_EQ(error_of(accept_claim(open, mac_, view, kClaimTime)), RemoteError::Unverified) << what;
    expect_unclaimed(open);
  }
  // From the expiry on, nothing is claimed or revealed.
  Ceremony open = ceremony();
  // The expiry itself is already too late: 1,800,000,120 is refused and 1,800,000,119 passes
  // below, on the same ceremony that has just refused.
  EXPECT_EQ(error_of(accept_claim(open, mac_, good, kClaimExpiry)), RemoteError::Unverified);
  EXPECT_EQ(error_of(open.reveal_code(kClaimExpiry)), RemoteError::Unverified);
  expect_unclaimed(open);
  EXPECT_TRUE(accept_claim(open, mac_, good, kClaimExpiry - 1).has_value());
}

TEST(PairingViewReading, RequiredMembersAndTheirTypes) {
  // `extra` is unknown to the reader and must not make the record unusable.
  const Json view = {{"pairing_id", "p"}, {"mac_id", "m"}, {"state", "open"}, {"expires_at", 5}, {"extra", 1}};
  const auto read = read_pairing_view(view).value();
  EXPECT_EQ(read.pairing_id, "p");
  EXPECT_EQ(read.expires_at, 5);
  EXPECT_FALSE(read.phone_id || read.phone_name || read.phone_keys || read.tag);
  const auto with = [&view](const char* key, Json value) {
    Json changed = view;
    changed[key] = std::move(value);
    return read_pairing_view(changed);
  };
  const auto without = [&view](const char* key) {
    Json changed = view;
    changed.erase(key);
    return read_pairing_view(changed);
  };
  for (const char* key : {"pairing_id", "mac_id", "state", "expires_at"}) {
    EXPECT_EQ(error_of(without(key)), RemoteError::Unverified) << key;
  }
  EXPECT_EQ(error_of(with("expires_at", "5")), RemoteError::Unverified);
  EXPECT_EQ(error_of(with("expires_at", 5.5)), RemoteError::Unverified);
  // 2^63 is one more than an int64 can hold, so it must be refused and not wrap to a negative
  // expiry.
  EXPECT_EQ(error_of(with("expires_at", std::uint64_t{1} << 63)), RemoteError::Unverified);
  EXPECT_EQ(error_of(with("phone_id", 7)), RemoteError::Unverified);
  EXPECT_EQ(error_of(with("tag", Json::array())), RemoteError::Unverified);
  // Four base64url characters are only 3 bytes, so the alphabet is right and the length is wrong.
  EXPECT_EQ(error_of(with("phone_keys", {{"sig_pub", "AAAA"}, {"ka_pub", "AAAA"}})), RemoteError::Unverified);
  EXPECT_EQ(error_of(read_pairing_view(Json::array())), RemoteError::Unverified);
  // A null is taken as absent, not as a wrong type.
  EXPECT_FALSE(with("phone_name", nullptr).value().phone_name.has_value());
  EXPECT_EQ(with("phone_name", "Pixel").value().phone_name, "Pixel");
}

}  // namespace
}  // namespace vz::remote
