// The pairing ceremony over the fake relay with the test phone: the phone
// reads the QR code from its image (or the user types the code), its claim
// reaches the computer through the relay's pairing record, and both show
// the same six digits.

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "libs/core/uuid.hpp"
#include "remote/controller/pairing_test_support.hpp"
#include "remote/kit/pairing_values.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote {
namespace {

using core::Json;
using vz::testing::error_of;
using vz::testing::FakeHostedService;

// Adds scripted relay answers to the road, for the cases where the fake relay's own answer would
// be too well behaved. Tests that need a real claim leave the fake relay to answer by itself.
class PairingCeremony : public testing::PairingRoad {
 protected:
  // A relay answer to the beginning with the pairing's id, computer and
  // expiry.
  FakeHostedService::Answer opened(std::string pairing_id, std::string mac_id, std::int64_t expires_at) const {
    const Json view = {{"pairing_id", std::move(pairing_id)},
                       {"mac_id", std::move(mac_id)},
                       {"state", "open"},
                       {"expires_at", expires_at}};
    // The view sits under data beside a success flag, the form the relay's answers take.
    return {.body = Json{{"success", true}, {"data", view}}.dump()};
  }
  std::string mac_id() { return record().identity.device_id; }
};

TEST_F(PairingCeremony, ThePhoneReadsTheQrCodeAndBothShowTheSameDigits) {
  ASSERT_TRUE(begin().has_value());
  // A copy from before the claim; the claim removes the QR code from the state's ceremony.
  const Ceremony open = ceremony().value();
  ASSERT_EQ(fake_relay_.pairings().size(), 1u);
  EXPECT_EQ(open.pairing_id(), fake_relay_.pairings()[0].pairing_id);
  EXPECT_EQ(open.expires_at(), fake_relay_.pairings()[0].expires_at);
  EXPECT_FALSE(open.revealed_code().has_value());
  // Read back from the rendered QR code, so the drawing is tested along with the payload.
  const std::optional<std::string> uri = testing::decode_qr(open.qr().value(), dir_);
  ASSERT_TRUE(uri.has_value());
  const Json payload = phone_.call({{"op", "pairing_uri"}, {"uri", *uri}});
  EXPECT_EQ(payload["pairing_id"], open.pairing_id());
  EXPECT_EQ(payload["mac_id"], mac_id());
  EXPECT_EQ(payload["name"], "Studio Mac");

  const Json claim = phone_.call({{"op", "claim"}, {"uri", *uri}});
  // The phone's name is a lone zero-width space, which shows as nothing; the ceremony falls back
  // to "Phone" below.
  put_claim(claim, "\u200B");
  ASSERT_TRUE(poll().has_value());
  const Ceremony claimed = ceremony().value();
  // Each side works out the digits by itself, so equal digits mean that both saw the same claim.
  EXPECT_EQ(claimed.verification_code(), claim["sas"].get<std::string>());
  EXPECT_EQ(claimed.phone_name(), "Phone");
  EXPECT_EQ(claimed.claimed_by_code(), false);
  // A claimed ceremony offers no QR code any more, and the reveal() below is refused too.
  EXPECT_FALSE(claimed.qr().has_value());
  // The relay only ever saw the code's lookup hash, and that is the code's.
  const std::string lookup = fake_relay_.pairings()[0].code_lookup;
  EXPECT_EQ(lookup.size(), 43u);
  EXPECT_EQ(error_of(reveal()), RemoteError::Unverified);
  for (const auto& request : hosted_service_.requests()) {
    // Skips the three characters of "&s=" and takes the 43 of the value itself, which no request
    // body may contain.
    EXPECT_EQ(request.body.find(uri->substr(uri->find("&s=") + 3, 43)), std::string::npos) << request.target;
  }
}

TEST_F(PairingCeremony, TheTypedCodeIsTheOneWhoseLookupTheRelayKeeps) {
  ASSERT_TRUE(begin().has_value());
  // Must come before revealed_code() is read, which is empty until the user asks for the code.
  ASSERT_TRUE(reveal().has_value());
  const Ceremony open = ceremony().value();
  const std::string code(open.revealed_code().value().reveal());
  EXPECT_EQ(code.size(), kit::kCodeLength);
  EXPECT_EQ(fake_relay_.pairings()[0].code_lookup, kit::code_lookup_hash(code));
  const RelaySession relay = session();
  std::string typed = code;
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Typed as a user might: a code starting ABCDEF becomes "abcd - ef". The phone has to undo case,
  // spaces and dash to reach the same digits as the computer.
  typed.insert(4, " - ");
  const Json claim = phone_.call(
      {{"op", "claim"},
       {"code", typed},
       {"pairing_id", open.pairing_id()},
       {"mac_id", relay.identity.device_id()},
       {"mac_keys", kit::to_json(kit::DevicePublicKeys{.sig_pub = relay.identity.signing_public_key_bytes(),
                                                       .ka_pub = relay.identity.key_agreement_public_key_bytes()})}});
  put_claim(claim);
  ASSERT_TRUE(poll().has_value());
  EXPECT_EQ(ceremony()->verification_code(), claim["sas"].get<std::string>());
  EXPECT_EQ(ceremony()->claimed_by_code(), true);
  EXPECT_EQ(ceremony()->phone_name(), "Pixel 8");
  // The claim takes the revealed code away again, as it does the QR code.
  EXPECT_FALSE(ceremony()->revealed_code().has_value());
}

TEST_F(PairingCeremony, BeginningNeedsRemoteOnItsSocketReadyAndRoomForAPhone) {
  const std::vector<std::pair<std::string, std::function<void(Inner&)>>> cases = {
      {"remote off", [](Inner& inner) { inner.store.record().enabled = false; }},
      {"socket not ready", [](Inner& inner) { inner.ready = false; }},
      {"eight phones", [](Inner& inner) {
         // Eight links are the limit, so there is no room for the phone this pairing would bring.
         for (int n = 1; n <= 8; ++n)
           inner.store.record().links.push_back(testing::signed_link(inner.store.record(), testing::link_id(n)));
       }}};
  for (const auto& [what, change] : cases) {
    const Record before = record();
    with_inner(change);
    EXPECT_EQ(error_of(begin()), RemoteError::NotPermitted) << what;
    EXPECT_FALSE(ceremony().has_value()) << what;
    // Undoes the change so that the next case fails for its own reason. The ready flag is set
    // separately because it is not part of the record.
    with_inner([&before](Inner& inner) {
      inner.store.record() = before;
      inner.ready = true;
    });
  }
  // The refusals fall under the first lock, before a pairing is opened at the relay.
  EXPECT_EQ(requests("POST", "/remote/pairings"), 0u);
  // This service never loaded its state, so the lock comes back without one.
  RemoteService unloaded({.vault = vault_, .hosted = nullptr});
  EXPECT_EQ(error_of(testing::run(io_, begin_pairing(unloaded, core::SecretText(testing::kBearer)))),
            RemoteError::StorageUnavailable);
}

TEST_F(PairingCeremony, ARelayAnswerThatIsNotBelievedLeavesNoCeremony) {
  const std::string id = core::Uuid::v4().to_string();
  // Each row spoils one part of the answer. The first two lie just outside the accepted range,
  // which runs from now + 1 to now + 180; the last has no expires_at and fails while the view is
  // read.
  const struct {
    std::string what;
    FakeHostedService::Answer answer;
  } cases[] = {
      {"181 seconds ahead", opened(id, mac_id(), now() + 181)},
      {"already expired", opened(id, mac_id(), now())},
      {"another computer", opened(id, core::Uuid::v4().to_string(), now() + 60)},
      {"nil pairing id", opened("00000000-0000-0000-0000-000000000000", mac_id(), now() + 60)},
      {"pairing id not a UUID", opened("pairing-1", mac_id(), now() + 60)},
      {"no expiry", {.body = R"({"success":true,"data":{"pairing_id":"x","mac_id":"y","state":"open"}})"}},
  };
  for (const auto& c : cases) {
    hosted_service_.answer("POST", "/remote/pairings", c.answer);
    EXPECT_EQ(error_of(begin()), RemoteError::Unverified) << c.what;
    EXPECT_FALSE(ceremony().has_value()) << c.what;
  }
  // A pairing that is not believed is not deleted either, as its id can't be relied on.
  EXPECT_EQ(requests("DELETE", "/remote/pairings/"), 0u);
  // Exactly 180 seconds is believed.
  hosted_service_.answer("POST", "/remote/pairings", opened(id, mac_id(), now() + 180));
  ASSERT_TRUE(begin().has_value());
  EXPECT_EQ(ceremony()->pairing_id(), id);
  EXPECT_EQ(ceremony()->expires_at(), now() + 180);
}

TEST_F(PairingCeremony, BeginningAgainReplacesTheCeremonyAndDeletesTheOldPairing) {
  ASSERT_TRUE(begin().has_value());
  const std::string first = ceremony()->pairing_id();
  // The second beginning deletes the first pairing before it opens its own, so the relay holds one
  // pairing afterwards.
  ASSERT_TRUE(begin().has_value());
  const std::string second = ceremony()->pairing_id();
  EXPECT_NE(first, second);
  ASSERT_EQ(fake_relay_.pairings().size(), 1u);
  EXPECT_EQ(fake_relay_.pairings()[0].pairing_id, second);
  // A relay that no longer knows the old pairing ends the beginning, the
  // old ceremony removed.
  hosted_service_.answer("DELETE", "/remote/pairings/" + second,
                         {.status = 404, .body = R"({"detail":"Pairing not found"})"});
  // The 404 comes back as Unavailable and stops the beginning before its POST.
  EXPECT_EQ(error_of(begin()), RemoteError::Unavailable);
  EXPECT_FALSE(ceremony().has_value());
  // Still the second pairing: the scripted 404 took the place of its deletion, and no third one
  // was opened.
  EXPECT_EQ(fake_relay_.pairings().size(), 1u);
}

TEST_F(PairingCeremony, AChangeOfTheLinkWhileThePairingOpensKeepsItOut) {
  // Holds the relay's answer back until the test has changed the state. The handler blocks in
  // wait() while this thread keeps pumping io_, so the two run on different threads and share an
  // atomic flag.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asked{false};
  const std::string id = core::Uuid::v4().to_string();
  const auto answer = opened(id, mac_id(), now() + 120);
  hosted_service_.on("POST", "/remote/pairings", [&asked, released, answer](const FakeHostedService::Request&) {
    asked = true;
    released.wait();
    return answer;
  });
  auto beginning =
      vz::testing::start_future(io_.get_executor(), begin_pairing(*remote_, core::SecretText(testing::kBearer)));
  // Once the POST has arrived, the first lock is released and the old generation is already in the
  // session. Changing it any earlier would let the beginning start with the new one and succeed.
  ASSERT_TRUE(vz::testing::pump_until(io_, [&asked] { return asked.load(); }));
  with_inner([](Inner& inner) { ++inner.generation; });
  release.set_value();
  // The coroutine runs on io_, which this thread has to pump; a plain get() here would wait
  // forever.
  ASSERT_TRUE(vz::testing::pump_until(
      io_, [&beginning] { return beginning.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(error_of(beginning.get()), RemoteError::NotPermitted);
  EXPECT_FALSE(ceremony().has_value());
  // The pairing that was kept out is deleted at the relay, exactly once.
  EXPECT_EQ(requests("DELETE", "/remote/pairings/" + id), 1u);
}

TEST_F(PairingCeremony, CancellingDeletesThePairingOnce) {
  // Without a ceremony cancelling succeeds and sends nothing.
  EXPECT_TRUE(cancel().has_value());
  EXPECT_EQ(requests("DELETE", "/remote/pairings/"), 0u);
  ASSERT_TRUE(begin().has_value());
  const std::string id = ceremony()->pairing_id();
  EXPECT_TRUE(cancel().has_value());
  EXPECT_FALSE(ceremony().has_value());
  EXPECT_TRUE(fake_relay_.pairings().empty());
  EXPECT_EQ(requests("DELETE", "/remote/pairings/" + id), 1u);
  // A pairing the relay forgot: the ceremony is gone all the same.
  ASSERT_TRUE(begin().has_value());
  const std::string forgotten = ceremony()->pairing_id();
  // Deletes the pairing behind the ceremony's back, so the state still has a ceremony the relay no
  // longer knows.
  ASSERT_TRUE(testing::run(io_, delete_pairing(session(), core::SecretText(testing::kBearer), forgotten)).has_value());
  // The relay's failure is reported, but the ceremony was taken out before the request and does
  // not return.
  EXPECT_EQ(error_of(cancel()), RemoteError::Unavailable);
  EXPECT_FALSE(ceremony().has_value());
}

}  // namespace
}  // namespace vz::remote
