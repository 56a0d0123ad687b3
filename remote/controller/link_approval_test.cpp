// Approving a claimed phone over the fake relay: the grant the relay passes
// on is the phone's link, and a ping the phone seals on it opens with the
// link the computer stored.

#include "remote/controller/link_approval.hpp"

#include <gtest/gtest.h>

#include "remote/controller/pairing_test_support.hpp"
#include "remote/kit/envelope.hpp"
#include "remote/kit/link_grant.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote {
namespace {

using core::Json;
using kit::RemoteScope;
using vz::testing::error_of;

// Plays the phone's side through phone_ and the fake relay, so that a test starts from a claimed
// ceremony and can check both ends of the link afterwards. Three views of the outcome are
// compared: the service's memory (record()), the vault (stored()) and the grant the relay
// recorded.
class LinkApproval : public testing::PairingRoad {
 protected:
  // Begins a pairing and lets the phone claim it by the QR code it reads
  // (or by the code it is shown); the phone's claim, with its six digits.
  Json claimed(bool by_code = false) {
    // EXPECT rather than ASSERT here and below: a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(begin().has_value());
    Json claim;
    // A phone that is only given the code has no payload to read, so the test hands it the pairing
    // id, the computer's id and its public keys. The QR road needs none of this, since the URI
    // carries them.
    if (by_code) {
      EXPECT_TRUE(reveal().has_value());
      // Copied after reveal(), because revealed_code() is empty until then.
      const Ceremony open = ceremony().value();
      const RelaySession relay = session();
      claim = phone_.call({{"op", "claim"},
                           {"code", std::string(open.revealed_code()->reveal())},
                           {"pairing_id", open.pairing_id()},
                           {"mac_id", relay.identity.device_id()},
                           {"mac_keys", kit::to_json(kit::DevicePublicKeys{
                                            .sig_pub = relay.identity.signing_public_key_bytes(),
                                            .ka_pub = relay.identity.key_agreement_public_key_bytes()})}});
    } else {
      const auto uri = testing::decode_qr(ceremony().value().qr().value(), dir_);
      EXPECT_TRUE(uri.has_value());
      claim = phone_.call({{"op", "claim"}, {"uri", uri.value_or("")}});
    }
    // The claim reaches the computer only by way of the relay: put_claim leaves it there and
    // poll() brings it into the ceremony. Without the poll the ceremony stays unclaimed and an
    // approval is refused.
    put_claim(claim);
    EXPECT_TRUE(poll().has_value());
    return claim;
  }

  // The phone takes the grant the relay recorded, seals a ping on the new
  // link, and the computer opens it with the stored link.
  void expect_ping_opens(const Link& link, const std::string& pairing_id) {
    // Stays empty when the relay has no pairing with this id; the ASSERT after the loop then ends
    // the check before the grant is dereferenced.
    std::optional<Json> grant;
    for (const auto& pairing : fake_relay_.pairings()) {
      if (pairing.pairing_id == pairing_id) grant = pairing.grant;
    }
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(kit::read_link_grant(*grant).value(), link.grant);
    // The phone must take the grant before it can seal anything on the link, and the id it answers
    // with is the one the next command names.
    EXPECT_EQ(phone_.call({{"op", "grant"}, {"grant", *grant}, {"pairing_id", pairing_id}})["link_id"],
              link.grant.link_id);
    // A new link starts with highest_received_seq 0, so 1 is the first sequence number above it.
    const Json sealed = phone_.call({{"op", "command"},
                                     {"link_id", link.grant.link_id},
                                     {"command_type", "ping"},
                                     {"members", Json::object()},
                                     {"seq", 1},
                                     {"issued_at", now()},
                                     {"expires_at", now() + 30}});
    const auto bytes = core::base64_decode(sealed["envelope"].get<std::string>()).value();
    const auto envelope = kit::Envelope::decode(bytes).value();
    // Opening needs the same key on both ends, so success here shows that the phone and the
    // computer arrived at the same one. The ASSERT guards the dereferences that follow.
    const auto received = envelope.open_received(link.epoch_key().span());
    ASSERT_TRUE(received.has_value());
    // The key only shows that the sender is on this link; the signature ties the ping to the phone
    // keys written in the grant.
    EXPECT_TRUE(received->verify_signature(link.grant.phone_keys).has_value());
    const auto command = received->decode().value();
    EXPECT_TRUE(std::holds_alternative<kit::wire::Ping>(command.command.value));
    EXPECT_EQ(command.link_id, link.grant.link_id);
  }

  // The record as the vault holds it.
  Record stored() {
    // Opens a second store on the same vault, so the result is what was really saved and not what
    // the service holds in memory.
    testing::StoreFixture reader;
    reader.vault = vault_;
    return reader.open(hosted_service_.origin()).value().record();
  }
};

TEST_F(LinkApproval, TheQrPairedPhoneIsLinkedWithItsScopesAndArmsApprovals) {
  const Json claim = claimed();
  // Read before approving, because a saved approval removes the ceremony.
  const std::string pairing_id = ceremony()->pairing_id();
  const PairingPermissions permissions{.control = true, .files_read = true, .approve = true};
  ASSERT_TRUE(approve_with(pairing_id, claim["sas"].get<std::string>(), permissions).has_value());

  // From its own initializer on, the local hides the fixture's record(), so the call needs this->.
  const Record record = this->record();
  ASSERT_EQ(record.links.size(), 1u);
  const Link& link = record.links[0];
  // Reading files is a flag of the link and adds no scope: three permissions are chosen, yet the
  // scopes below are Read plus two.
  EXPECT_TRUE(link.files_read);
  EXPECT_EQ(link.name, "Pixel 8");
  EXPECT_EQ(link.grant.scopes, (std::vector{RemoteScope::Read, RemoteScope::Control, RemoteScope::Approve}));
  EXPECT_EQ(link.grant.phone_id, claim["phone_id"].get<std::string>());
  EXPECT_EQ(link.grant.epoch, 0u);
  EXPECT_EQ(link.grant.created_at, now());
  EXPECT_TRUE(link.grant.verify(session().identity.signing_public_key_bytes()));
  EXPECT_EQ(core::Uuid::parse(link.grant.link_id)->version(), 7);
  // The link starts in epoch 0 with nothing sent or received, and its opening time is the grant's
  // created_at.
  EXPECT_EQ(link.counter, (kit::Counter{.epoch = 0, .send_seq = 0, .highest_received_seq = 0, .opened_at = now()}));
  EXPECT_FALSE(link.pending_epoch.has_value());
  EXPECT_EQ(record.approvals_armed_until, now() + kApprovalsArmedFor);
  EXPECT_EQ(stored().links, record.links);
  EXPECT_EQ(stored().approvals_armed_until, now() + kApprovalsArmedFor);
  // A successful announcement moves the generation from 0 to 1 and asks for a reconnect. The new
  // generation also keeps out a pairing that was being opened meanwhile, since install() compares
  // it.
  with_inner([](Inner& inner) {
    EXPECT_FALSE(inner.ceremony.has_value());
    EXPECT_FALSE(inner.newest_link.has_value());
    EXPECT_EQ(inner.generation, 1u);
    EXPECT_TRUE(inner.reconnect);
  });
  expect_ping_opens(link, pairing_id);
}

TEST_F(LinkApproval, ATypedCodePhoneWithNothingChosenMayOnlyRead) {
  const Json claim = claimed(/*by_code=*/true);
  const std::string pairing_id = ceremony()->pairing_id();
  // With {} each permission is false, which leaves Read alone; without approve nothing is armed.
  ASSERT_TRUE(approve_with(pairing_id, claim["sas"].get<std::string>(), {}).has_value());
  const Record record = this->record();
  ASSERT_EQ(record.links.size(), 1u);
  EXPECT_EQ(record.links[0].grant.scopes, std::vector{RemoteScope::Read});
  EXPECT_FALSE(record.links[0].files_read);
  EXPECT_FALSE(record.approvals_armed_until.has_value());
  expect_ping_opens(record.links[0], pairing_id);
}

TEST_F(LinkApproval, ARefusedApprovalLeavesTheClaimedCeremonyAsItWas) {
  const Json claim = claimed();
  const std::string pairing_id = ceremony()->pairing_id();
  const std::string sas = claim["sas"].get<std::string>();
  std::string wrong = sas;
  // Changes one digit and keeps the length, so only the comparison can refuse it: 492817 becomes
  // 592817, and 912345 becomes 012345.
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  // Each row spoils one condition of an otherwise good approval; change is null where the state
  // itself stays as it is.
  const struct {
    std::string what;
    std::string pairing_id;
    std::string code;
    PairingPermissions permissions;
    std::function<void(Inner&)> change;
  } cases[] = {
      {"wrong code", pairing_id, wrong, {}, nullptr},
      {"no code", pairing_id, "", {}, nullptr},
      {"another pairing", "0190b3a1-0000-7000-8000-0000000000ef", sas, {}, nullptr},
      {"terminal without files write", pairing_id, sas, {.control = true, .terminal_control = true}, nullptr},
      {"terminal without control", pairing_id, sas, {.files_write = true, .terminal_control = true}, nullptr},
      {"session approvals alone", pairing_id, sas, {.approve_session = true}, nullptr},
      {"remote off", pairing_id, sas, {}, [](Inner& inner) { inner.store.record().enabled = false; }},
      {"eight phones",
       pairing_id,
       sas,
       {},
       [](Inner& inner) {
         // Fills the record up to kMaxLinkedPhones, so this phone would be the ninth.
         for (int n = 1; n <= 8; ++n) {
           inner.store.record().links.push_back(testing::signed_link(inner.store.record(), testing::link_id(n)));
         }
       }},
  };
  for (const auto& c : cases) {
    // Taken before the change and put back at the end of the round. Otherwise Remote would stay
    // off and the rows after it would be refused for that reason instead of their own.
    const Record before = record();
    if (c.change) with_inner(c.change);
    // Counted after the change, so the row with eight phones expects eight and not zero.
    const std::size_t links = record().links.size();
    EXPECT_EQ(error_of(approve_with(c.pairing_id, c.code, c.permissions)), RemoteError::Unverified) << c.what;
    // The ceremony still shows its digits, so a mistyped code can be followed by another try.
    EXPECT_EQ(ceremony()->verification_code(), sas) << c.what;
    EXPECT_EQ(record().links.size(), links) << c.what;
    with_inner([&before](Inner& inner) { inner.store.record() = before; });
  }
  EXPECT_TRUE(stored().links.empty());
  // The refusals come before the relay is asked anything.
  EXPECT_EQ(requests("POST", "/remote/pairings/" + pairing_id + "/approve"), 0u);
  // From the expiry on, the right code is refused too.
  clock_.advance(std::chrono::seconds(ceremony()->expires_at() - now()));
  // The clock now stands exactly on expires_at, so the boundary second already counts as expired.
  EXPECT_EQ(error_of(approve_with(pairing_id, sas, {})), RemoteError::Unverified);
  EXPECT_TRUE(record().links.empty());
}

TEST_F(LinkApproval, AnUnclaimedCeremonyIsNotApproved) {
  ASSERT_TRUE(begin().has_value());
  EXPECT_EQ(error_of(approve_with(ceremony()->pairing_id(), "000000", {})), RemoteError::Unverified);
  // The ceremony survives the refusal, so the phone can still claim it.
  EXPECT_TRUE(ceremony().has_value());
}

TEST_F(LinkApproval, AnUnreachableRelayLeavesTheLinkStoredButNotArmed) {
  const Json claim = claimed();
  const std::string pairing_id = ceremony()->pairing_id();
  hosted_service_.answer("POST", "/remote/pairings/" + pairing_id + "/approve",
                         {.body = R"({"success":true,"data":null})", .break_after = 0});
  // Approve is chosen because a success would then arm approvals; the missing deadline below is
  // therefore due to the relay's failure.
  EXPECT_EQ(error_of(approve_with(pairing_id, claim["sas"].get<std::string>(), {.approve = true})),
            RemoteError::Unreachable);
  // The save comes before the announcement, so the link is in the vault although the relay's
  // answer broke off.
  EXPECT_EQ(stored().links.size(), 1u);
  const Record record = this->record();
  EXPECT_EQ(record.links.size(), 1u);
  EXPECT_FALSE(record.approvals_armed_until.has_value());
  with_inner([](Inner& inner) {
    EXPECT_FALSE(inner.ceremony.has_value());
    EXPECT_FALSE(inner.newest_link.has_value());
    // Neither the generation nor the reconnect flag moves, unlike after a successful announcement.
    EXPECT_EQ(inner.generation, 0u);
    EXPECT_FALSE(inner.reconnect);
  });
}

TEST(PairingPermissionsScopes, EachPermissionAndWhatItNeeds) {
  using S = RemoteScope;
  // An empty scopes stands for a refusal with Unverified. The row with nearly everything chosen
  // also fixes the order of the result, which is compared element by element.
  const struct {
    PairingPermissions permissions;
    std::optional<std::vector<S>> scopes;
  } cases[] = {
      {{}, std::vector{S::Read}},
      {{.files_read = true}, std::vector{S::Read}},
      {{.control = true,
        .manage = true,
        .files_write = true,
        .terminal_control = true,
        .approve = true,
        .approve_session = true},
       std::vector{S::Read, S::Control, S::Manage, S::FilesWrite, S::TerminalControl, S::Approve, S::ApproveSession}},
      {{.approve = true, .approve_session = true}, std::vector{S::Read, S::Approve, S::ApproveSession}},
      {{.control = true, .files_write = true, .terminal_control = true},
       std::vector{S::Read, S::Control, S::FilesWrite, S::TerminalControl}},
      {{.terminal_control = true}, std::nullopt},
      {{.control = true, .terminal_control = true}, std::nullopt},
      {{.files_write = true, .terminal_control = true}, std::nullopt},
      {{.approve_session = true}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto scopes = c.permissions.scopes();
    if (c.scopes) {
      EXPECT_EQ(scopes.value(), *c.scopes);
    } else {
      EXPECT_EQ(error_of(scopes), RemoteError::Unverified);
    }
  }
}

}  // namespace
}  // namespace vz::remote
