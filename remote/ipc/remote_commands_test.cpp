// The window's Remote commands as the window calls them: over the real
// sign-in service on its fake ports, the remote service on a fake vault
// and the fake relay on the fake hosted service (real TLS), with the test
// phone pairing from the QR code the status view draws.

#include "remote/ipc/remote_commands.hpp"

#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "remote/ipc/signed_in_relay_test_support.hpp"

namespace vz::remote {
namespace {

using core::Json;
using platform::CredentialItem;

// Tests compare a failure with these as a whole JSON string, so a reworded sentence, or one
// wrapped in an error record, fails them.
constexpr const char* kSignedOut = "Sign in to Velmora to use Remote.";
constexpr const char* kOtherAccount = "Remote belongs to another account. Reset Remote before pairing again.";
constexpr const char* kStorage = "Remote secure storage is unavailable. No action was authorized.";
constexpr const char* kUnreachable = "Remote could not reach the service. Retrying the connection.";
constexpr const char* kUnverifiedPairing = "The pairing or command could not be verified. Try again.";
// The latest deadline the type can hold, so time plays no part when a test asks whether an
// authority was revoked.
constexpr std::int64_t kPairingNeverExpires = std::numeric_limits<std::int64_t>::max();

// A refusal comes back as a value, with "$" as the path of the request's root, so the reader test
// can check it for each case.
std::expected<Action, core::JsonError> read_action(const Json& request) {
  return describe(std::type_identity<Action>{}).read(request, "$");
}

// Writes the record as it stands, as an action's save would.
boost::asio::awaitable<std::expected<void, RemoteError>> save_now(RemoteService& service) {
  // The lock is a local of the coroutine and is held until the save has ended, so no other holder
  // of the state lock changes the record halfway.
  auto locking = service.lock_state();
  RemoteService::StateLock lock = co_await std::move(locking);
  auto saving = lock->store.save_inner(Overwrite::No);
  co_return co_await std::move(saving);
}

// Runs the command bodies against the fixture's services. act() and status() wait for the answer,
// while start_action() returns at once so that a test can step in while the action hangs. record()
// reads the copy in memory and stored() the one in the vault, and a difference between them means
// a change was not saved. Tests that need the relay call switched_on() first, then linked() or a
// pairing.
class RemoteCommands : public testing::SignedInRelay {
 protected:
  // What the window receives: the view, or the bare sentence.
  static Json answer(const RemoteStatusReply& reply) {
    // Both outcomes become plain JSON, so one EXPECT_EQ can compare an answer with a sentence or
    // look up a member of the view.
    if (!reply) return domain::to_json(reply.error());
    return describe(std::type_identity<RemoteStatus>{}).write(*reply).value();
  }
  Json status() { return answer(run(remote_status_body(remote_, app_host_))); }
  Json act(const Json& request) {
    auto action = read_action(request);
    // ASSERT_TRUE needs a function that returns void, so the failure is recorded here and the null
    // below ends the call without reading an empty action.
    EXPECT_TRUE(action.has_value()) << request.dump();
    if (!action) return nullptr;
    return answer(run(remote_action_body(remote_, app_host_, std::move(*action))));
  }
  // The request is read before the task starts, so a malformed one throws here in the test and not
  // inside the runtime.
  std::future<RemoteStatusReply> start_action(const Json& request) {
    return vz::testing::start_future(runtime_.executor(),
                                     remote_action_body(remote_, app_host_, read_action(request).value()));
  }

  // Copies the record inside the closure, because the state may be touched only there. The test
  // then compares values that later actions cannot change.
  Record record() {
    std::optional<Record> copy;
    with_inner([&copy](Inner& inner) { copy = inner.store.record(); });
    return std::move(*copy);
  }
  // The record as the vault holds it.
  Record stored() {
    // Opens a second store over the same vault, so a change that reached just the memory of
    // remote_ does not show up here.
    testing::StoreFixture reader;
    reader.vault = vault_;
    return reader.open(hosted_service_.origin()).value().record();
  }

  // Signed in, Remote on under `name`, the device registered at the relay
  // and the socket acknowledged, as the link work leaves it.
  void switched_on() {
    // A failed ASSERT in this helper leaves the helper alone and the calling test runs on, so look
    // at the first reported failure.
    sign_in();
    ASSERT_EQ(act({{"type", "enable"}, {"name", "Studio"}})["enabled"], true);
    RelaySession relay = session();
    // No link work runs in these tests, so the device is posted to the relay by hand, under the id
    // of the session's own identity.
    const Json registration = {{"device_id", relay.identity.device_id()}, {"kind", "mac"}};
    ASSERT_TRUE(
        run(relay.relay.send(platform::HttpMethod::Post, "/remote/devices", core::SecretText("access-1"), relay.identity, registration))
            .has_value());
    // Stands for the acknowledged socket. While this is false, beginPairing is refused with the
    // reconnecting sentence.
    with_inner([](Inner& inner) { inner.ready = true; });
  }
  // Links as a record holds them, saved; their ids are link_id(1...n).
  void linked(int count) {
    // linked(2) adds link_id(1) and link_id(2). The links are signed against the record they are
    // put in, so they are made inside the closure.
    with_inner([count](Inner& inner) {
      for (int n = 1; n <= count; ++n)
        inner.store.record().links.push_back(testing::signed_link(inner.store.record(), testing::link_id(n)));
    });
    // Without this save the links would exist in memory alone, and stored() would not show them.
    EXPECT_TRUE(run(save_now(*remote_)).has_value());
  }
  // What a pass of the link work does with an open ceremony.
  void poll_claim() {
    // The state is entered twice: once to copy the pairing's id, and again to accept the claim.
    // The request to the relay runs between the two, outside the closures.
    const RelaySession relay = session();
    std::string pairing_id;
    // value() throws if no ceremony is open, so beginPairing must have succeeded before this
    // helper is called.
    with_inner([&pairing_id](Inner& inner) { pairing_id = inner.ceremony.value().pairing_id(); });
    auto view = run(fetch_pairing(relay, core::SecretText(std::string_view("access-1")), pairing_id));
    ASSERT_TRUE(view.has_value());
    const std::int64_t at = now();
    with_inner([&](Inner& inner) { ASSERT_TRUE(accept_claim(inner.ceremony.value(), relay.identity, *view, at)); });
  }
  // Passes on the keys and tag the test phone made and adds the phone's name, which the status
  // view later shows as phoneName.
  void put_claim(const Json& claim) {
    ASSERT_TRUE(fake_relay_.claim(claim["pairing_id"].get<std::string>(), {{"phone_id", claim["phone_id"]},
                                                                           {"phone_name", "Pixel 8"},
                                                                           {"phone_keys", claim["phone_keys"]},
                                                                           {"tag", claim["tag"]}}));
  }
};

TEST(RemoteActionReader, ReadsTheTaggedActionsAndRefusesWhatTheTableDoesNot) {
  struct Case {
    const char* label;
    Json request;
    bool reads;
  };
  // An action with members refuses an unknown one, as enable does with "colour". disable has none
  // and reads even with {"linkId": 5}. An optional boolean may be left out but may not be null:
  // approve reads without "manage" and is refused with "manage": null.
  const std::vector<Case> cases = {
      {"enable", {{"type", "enable"}, {"name", "Studio"}}, true},
      {"enable without a name", {{"type", "enable"}}, false},
      {"enable with a number", {{"type", "enable"}, {"name", 5}}, false},
      {"enable with another member", {{"type", "enable"}, {"name", "Studio"}, {"colour", "red"}}, false},
      {"approve with the required three",
       {{"type", "approve"}, {"pairingId", "p"}, {"verificationCode", "1"}, {"control", false}},
       true},
      {"approve without control", {{"type", "approve"}, {"pairingId", "p"}, {"verificationCode", "1"}}, false},
      {"approve with a null boolean",
       {{"type", "approve"}, {"pairingId", "p"}, {"verificationCode", "1"}, {"control", true}, {"manage", nullptr}},
       false},
      {"approve with an unknown member",
       {{"type", "approve"}, {"pairingId", "p"}, {"verificationCode", "1"}, {"control", true}, {"root", true}},
       false},
      {"revoke", {{"type", "revoke"}, {"linkId", "l"}}, true},
      {"revoke without an id", {{"type", "revoke"}}, false},
      {"disable with another member", {{"type", "disable"}, {"linkId", 5}}, true},
      {"dismissRemoteDecision", {{"type", "dismissRemoteDecision"}}, true},
      {"another type", {{"type", "wipe"}}, false},
      {"no type", {{"name", "Studio"}}, false},
      {"not an object", Json::array({"disable"}), false},
      {"a text", "disable", false},
  };
  // The label tells which case failed, since all of them share this one line.
  for (const Case& c : cases) EXPECT_EQ(read_action(c.request).has_value(), c.reads) << c.label;

  const Action approve = read_action({{"type", "approve"},
                                      {"pairingId", "p-1"},
                                      {"verificationCode", "123456"},
                                      {"control", true},
                                      {"filesRead", true}})
                             .value();
  const auto& members = std::get<Action::Approve>(approve.value);
  EXPECT_EQ(members.pairing_id, "p-1");
  EXPECT_EQ(members.verification_code, "123456");
  EXPECT_TRUE(members.control && members.files_read);
  // Booleans the request leaves out read as false, so a permission that was not named is not
  // granted.
  EXPECT_FALSE(members.manage || members.files_write || members.terminal_control || members.approve ||
               members.approve_session);
}

TEST_F(RemoteCommands, AFreshComputerShowsRemoteOffWithNothingPairedAndStaysUnbound) {
  sign_in();
  // Comparing the dumped text also fixes the order of the members and that empty ones are written
  // as null and not left out.
  EXPECT_EQ(status().dump(),
            R"({"enabled":false,"connected":false,"name":"Velmora Zenth computer","error":null,"phones":[],)"
            R"("pairing":null,"approvalsArmedUntil":null,"remoteDecision":null,"refusedRequest":null})");
  // Looking at the status does not bind the record to the account. That takes an action such as
  // enable or armApprovals.
  EXPECT_EQ(record().account, std::nullopt);
  // The lease taken for the answer has been given back. A holder left here would make a later
  // sign-out wait.
  EXPECT_EQ(resources_->gate().shared_holders(), 0u);
}

TEST_F(RemoteCommands, SignedOutEveryCommandAsksToSignInAndChangesNothing) {
  EXPECT_EQ(status(), kSignedOut);
  for (const Json& request : {Json{{"type", "enable"}, {"name", "Studio"}}, Json{{"type", "reset"}},
                              Json{{"type", "armApprovals"}}, Json{{"type", "revoke"}, {"linkId", "l"}}}) {
    EXPECT_EQ(act(request), kSignedOut) << request.dump();
  }
  // The missing session is noticed before the remote state is loaded, so the vault is not touched.
  EXPECT_EQ(vault_->store_calls(), 0) << "nothing was even loaded";
  sign_in();
  // This loads the state, so the signed-out enable below meets a record already in memory, unlike
  // the requests above.
  const Json before = status();
  const auto saved = vault_->peek(CredentialItem::RemoteState);
  sign_out();
  EXPECT_EQ(act({{"type", "enable"}, {"name", "Studio"}}), kSignedOut);
  // The vault's bytes are compared as they are, so even saving the same record in another form
  // would be noticed.
  EXPECT_EQ(vault_->peek(CredentialItem::RemoteState), saved);
  EXPECT_EQ(record().account, std::nullopt);
  sign_in();
  EXPECT_EQ(status(), before);
}

TEST_F(RemoteCommands, EnableSavesTheCleanedNameBindsTheAccountAndAFailureShowsUntilASuccess) {
  sign_in();
  // The spaces at both ends and the zero-width space after the word are removed, which leaves
  // "Studio".
  const Json on = act({{"type", "enable"}, {"name", "  Studio\u200B "}});
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["name"], "Studio");
  EXPECT_EQ(on["connected"], false);
  EXPECT_EQ(stored().name, "Studio");
  EXPECT_TRUE(stored().enabled);
  EXPECT_EQ(stored().account, "user-1");
  // Enabling leaves a mark for the link work: reconnect is set and the generation has moved to 1.
  with_inner([](Inner& inner) {
    EXPECT_TRUE(inner.reconnect);
    EXPECT_EQ(inner.generation, 1u);
  });
  EXPECT_EQ(requests("PATCH", "/remote/"), 0u) << "the link work registers the switch";

  // A name of 81 letters is refused before anything is saved, so the stored name stays "Studio".
  // Asking for the status shows the failure and does not clear it.
  EXPECT_EQ(act({{"type", "enable"}, {"name", std::string(81, 'x')}}), kUnverifiedPairing);
  EXPECT_EQ(stored().name, "Studio");
  EXPECT_EQ(status()["error"], kUnverifiedPairing);
  // Disarming when nothing is armed counts as a success, and a success clears the error of the
  // action before it.
  EXPECT_EQ(act({{"type", "disarmApprovals"}})["error"], nullptr);
  EXPECT_EQ(status()["error"], nullptr);
}

TEST_F(RemoteCommands, ARecordOfAnotherAccountIsRefusedUntilAReset) {
  sign_in();
  // Arming is enough to bind the record to user-1, without Remote being switched on.
  ASSERT_EQ(act({{"type", "armApprovals"}})["error"], nullptr);
  sign_out();
  sign_in("user-2");
  EXPECT_EQ(status(), kOtherAccount);
  EXPECT_EQ(act({{"type", "enable"}, {"name", "Mine"}}), kOtherAccount);
  // The refused enable has not moved the record over to user-2.
  EXPECT_EQ(record().account, "user-1");
  const Json fresh = act({{"type", "reset"}});
  EXPECT_EQ(fresh["enabled"], false);
  // The reset leaves the record without an account, so the next successful action binds it to
  // whoever is signed in, here user-2.
  EXPECT_EQ(act({{"type", "armApprovals"}})["error"], nullptr);
  EXPECT_EQ(stored().account, "user-2");
}

TEST_F(RemoteCommands, DisableRevokesEveryPhoneSwitchesOffAndTellsTheRelay) {
  switched_on();
  linked(2);
  // Issued before the action, as a phone command already under way would hold it.
  const auto authority =
      remote_->authorities().issue_until(testing::link_id(1), {kit::RemoteScope::Read}, kPairingNeverExpires, false);
  // A pairing is open when Remote is switched off, so the test can show that the view drops it.
  ASSERT_TRUE(act({{"type", "beginPairing"}})["pairing"].is_object());
  const std::uint64_t generation = session().generation;

  // The extra member is accepted here because disable reads no members of its own.
  const Json off = act({{"type", "disable"}, {"unused", true}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["connected"], false);
  EXPECT_EQ(off["pairing"], nullptr);
  EXPECT_EQ(off["phones"].size(), 2u) << "switching off unlinks nobody";
  EXPECT_TRUE(authority->revoked());
  EXPECT_EQ(fake_relay_.remote_enabled(), false);
  EXPECT_FALSE(stored().enabled);
  // The generation moves by exactly one.
  EXPECT_EQ(session().generation, generation + 1);
  EXPECT_EQ(fake_relay_.pairings().size(), 1u) << "the pairing is left to expire at the relay";
}

TEST_F(RemoteCommands, DisableWhileTheRelayIsUnreachableIsOffLocally) {
  switched_on();
  // The relay's answer breaks off partway, so the action cannot learn whether the relay took the
  // change.
  hosted_service_.answer("PATCH", "/remote/devices/" + session().identity.device_id(),
                         {.body = R"({"data":{}})", .break_after = 2});
  // The action reports the failure, yet the record is saved as off: a relay that cannot be reached
  // must not keep Remote switched on.
  EXPECT_EQ(act({{"type", "disable"}}), kUnreachable);
  EXPECT_FALSE(stored().enabled);
  const Json view = status();
  EXPECT_EQ(view["enabled"], false);
  EXPECT_EQ(view["error"], kUnreachable);
}

TEST_F(RemoteCommands, APhoneCommandDuringADisableGetsAnAuthorityBornRevoked) {
  switched_on();
  linked(1);
  vault_->hang_next();  // the disable's save waits in the vault
  auto disabling = start_action({{"type", "disable"}});
  // Once a save hangs in the vault, the action is past its suspension and not yet finished, which
  // is the moment the test needs.
  ASSERT_TRUE(account::testing::eventually([&] { return vault_->hanging() == 1; }));
  // Issuing does not fail while the phones are suspended. It hands out an authority that is
  // already revoked.
  const auto during =
      remote_->authorities().issue_until(testing::link_id(1), {kit::RemoteScope::Read}, kPairingNeverExpires, false);
  EXPECT_TRUE(during->revoked());
  ASSERT_TRUE(vault_->release());
  EXPECT_TRUE(account::testing::wait_for(disabling).has_value());
  // The suspension ends with the action. The link itself is still in the record, so a new
  // authority for it is good again.
  const auto after =
      remote_->authorities().issue_until(testing::link_id(1), {kit::RemoteScope::Read}, kPairingNeverExpires, false);
  EXPECT_FALSE(after->revoked());
}

TEST_F(RemoteCommands, APhonePairsFromTheDrawnCodeWithTheChosenPermissionsAndIsRevoked) {
  switched_on();
  const Json begun = act({{"type", "beginPairing"}})["pairing"];
  ASSERT_TRUE(begun.is_object());
  // The typed code stays null until showPairingCode asks for it, while the QR code is there from
  // the start.
  EXPECT_EQ(begun["code"], nullptr);
  EXPECT_EQ(begun["phoneName"], nullptr);
  EXPECT_EQ(begun["verificationCode"], nullptr);
  EXPECT_EQ(begun["method"], nullptr);
  EXPECT_GT(begun["expiresAt"].get<std::int64_t>(), now());
  EXPECT_EQ(begun["qr"].dump().find(R"({"size":)"), 0u);
  const Json shown = act({{"type", "showPairingCode"}})["pairing"];
  EXPECT_TRUE(shown["code"].is_string());
  // Showing the code keeps the same pairing and does not begin another.
  EXPECT_EQ(shown["id"], begun["id"]);

  const QrView drawn{.path = begun["qr"]["path"].get<std::string>(), .size = begun["qr"]["size"].get<std::uint32_t>()};
  // The address is read back from the drawn path, so the phone learns nothing that the window does
  // not show.
  const auto uri = testing::decode_qr(drawn, dir_);
  ASSERT_TRUE(uri.has_value());
  const Json claim = phone_.call({{"op", "claim"}, {"uri", *uri}});
  put_claim(claim);
  poll_claim();
  const Json claimed = status()["pairing"];
  // Once a phone has claimed the pairing, neither the QR code nor the typed code is offered any
  // more.
  EXPECT_EQ(claimed["qr"], nullptr);
  EXPECT_EQ(claimed["code"], nullptr);
  EXPECT_EQ(claimed["phoneName"], "Pixel 8");
  EXPECT_EQ(claimed["verificationCode"], claim["sas"]);
  EXPECT_EQ(claimed["method"], "qr");

  // The approval repeats the verification code the phone computed, which must match the one the
  // ceremony holds. Of the permissions, approve alone is switched on.
  const Json linked = act({{"type", "approve"},
                           {"pairingId", begun["id"]},
                           {"verificationCode", claim["sas"]},
                           {"control", false},
                           {"approve", true}});
  ASSERT_EQ(linked["phones"].size(), 1u) << linked.dump();
  const Json phone = linked["phones"][0];
  const std::string link_id = phone["linkId"];
  EXPECT_EQ(phone.dump(), R"({"filesRead":false,"linkId":")" + link_id +
                              R"(","name":"Pixel 8","control":false,"manage":false,"filesWrite":false,)"
                              R"("terminalControl":false,"approve":true,"approveSession":false})");
  EXPECT_EQ(linked["pairing"], nullptr);
  EXPECT_EQ(linked["error"], nullptr) << "an approval that makes the link reconnect is no failure";
  // Approving a phone that may approve also arms approvals. The clock moves only when a test
  // advances it, so the deadline can be compared exactly.
  EXPECT_EQ(linked["approvalsArmedUntil"], now() + kApprovalsArmedFor);
  // The phone opens the grant left at the relay and must find the same link id that the window
  // shows.
  EXPECT_EQ(phone_.call({{"op", "grant"},
                         {"grant", fake_relay_.pairings().at(0).grant.value()},
                         {"pairing_id", begun["id"]}})["link_id"],
            link_id);

  const auto authority =
      remote_->authorities().issue_until(link_id, {kit::RemoteScope::Read}, kPairingNeverExpires, false);
  EXPECT_EQ(act({{"type", "revoke"}, {"linkId", link_id}})["phones"], Json::array());
  EXPECT_TRUE(authority->revoked());
  EXPECT_EQ(stored().revocations, std::vector<std::string>{link_id});
  // The link is gone by now, so a second revoke fails and must not queue its id twice.
  EXPECT_EQ(act({{"type", "revoke"}, {"linkId", link_id}}), kUnverifiedPairing);
  EXPECT_EQ(stored().revocations, std::vector<std::string>{link_id});
}

TEST_F(RemoteCommands, AClaimByTheTypedCodeShowsItsMethod) {
  switched_on();
  ASSERT_TRUE(act({{"type", "beginPairing"}})["pairing"].is_object());
  const Json shown = act({{"type", "showPairingCode"}})["pairing"];
  const RelaySession relay = session();
  // Without the QR code the phone has to be given the pairing's id and this computer's id and
  // public keys next to the typed code.
  const Json claim = phone_.call(
      {{"op", "claim"},
       {"code", shown["code"]},
       {"pairing_id", shown["id"]},
       {"mac_id", relay.identity.device_id()},
       {"mac_keys", kit::to_json(kit::DevicePublicKeys{.sig_pub = relay.identity.signing_public_key_bytes(),
                                                       .ka_pub = relay.identity.key_agreement_public_key_bytes()})}});
  put_claim(claim);
  poll_claim();
  const Json claimed = status()["pairing"];
  EXPECT_EQ(claimed["method"], "code");
  EXPECT_EQ(claimed["code"], nullptr);
  EXPECT_EQ(act({{"type", "cancelPairing"}})["pairing"], nullptr);
  // Cancelling deletes the pairing at the relay, whereas disable leaves it there to expire.
  EXPECT_EQ(requests("DELETE", "/remote/pairings/"), 1u);
}

// Not permitted, as the pairing's rules have it, but told as what it is:
// the link is on its way back, nothing about a phone's permissions.
TEST_F(RemoteCommands, APairingBegunWhileTheLinkReconnectsSaysSo) {
  const Json reconnecting = "Remote is reconnecting to the service. Pair a phone once it shows Connected.";
  switched_on();
  with_inner([](Inner& inner) { inner.ready = false; });
  EXPECT_EQ(act({{"type", "beginPairing"}}), reconnecting);
  EXPECT_EQ(status()["error"], reconnecting);
  // The refusal comes before any request, so no pairing is left behind at the relay.
  EXPECT_TRUE(fake_relay_.pairings().empty());
  with_inner([](Inner& inner) { inner.ready = true; });
  EXPECT_TRUE(act({{"type", "beginPairing"}})["pairing"].is_object());
  EXPECT_EQ(status()["error"], nullptr);
  // Switched off, the pairing's refusal keeps its own sentence.
  ASSERT_EQ(act({{"type", "disable"}})["enabled"], false);
  EXPECT_EQ(act({{"type", "beginPairing"}}), "This action is not enabled for this phone.");
}

TEST_F(RemoteCommands, ShowingACodeWithoutAPairingFails) {
  switched_on();
  // switched_on() opens no ceremony, so there is no code to show.
  EXPECT_EQ(act({{"type", "showPairingCode"}}), kUnverifiedPairing);
}

TEST_F(RemoteCommands, RevokingAnUnknownLinkRevokesItsAuthoritiesAndFails) {
  switched_on();
  linked(1);
  const std::string unknown = testing::link_id(7);
  // An authority can exist for an id that has no link in the record, since issuing does not look
  // the link up.
  const auto authority =
      remote_->authorities().issue_until(unknown, {kit::RemoteScope::Read}, kPairingNeverExpires, false);
  EXPECT_EQ(act({{"type", "revoke"}, {"linkId", unknown}}), kUnverifiedPairing);
  // The authorities are revoked even though the action fails, so an id missing from the record
  // cannot keep a command alive.
  EXPECT_TRUE(authority->revoked());
  EXPECT_EQ(status()["error"], kUnverifiedPairing);
  EXPECT_EQ(status()["phones"].size(), 1u);
}

TEST_F(RemoteCommands, ARevokeWithEightRevocationsWaitingLeavesRecordAndStoreAsTheyWere) {
  switched_on();
  linked(1);
  with_inner([](Inner& inner) {
    // The ids 11 to 18 make eight waiting revocations, and none of them is the id of the linked
    // phone.
    for (int n = 11; n <= 18; ++n) inner.store.record().revocations.push_back(testing::link_id(n));
  });
  ASSERT_TRUE(run(save_now(*remote_)).has_value());
  const auto before = vault_->peek(CredentialItem::RemoteState);
  const std::uint64_t generation = session().generation;
  const auto authority =
      remote_->authorities().issue_until(testing::link_id(1), {kit::RemoteScope::Read}, kPairingNeverExpires, false);

  // There is no room for a ninth revocation, so the link stays in the record. The phone's running
  // authority is revoked all the same.
  EXPECT_EQ(act({{"type", "revoke"}, {"linkId", testing::link_id(1)}}), kUnreachable);
  EXPECT_TRUE(authority->revoked());
  EXPECT_EQ(vault_->peek(CredentialItem::RemoteState), before);
  const Json view = status();
  EXPECT_EQ(view["phones"].size(), 1u);
  EXPECT_EQ(view["error"], kUnreachable);
  EXPECT_EQ(view["enabled"], true) << "the store is still trusted";
  // An unchanged generation shows that the refused revoke did not disturb the link.
  EXPECT_EQ(session().generation, generation);

  // Seven are left in memory, so this revoke fits as the eighth, and its save writes the shortened
  // list with the new id.
  with_inner([](Inner& inner) { inner.store.record().revocations.pop_back(); });
  EXPECT_EQ(act({{"type", "revoke"}, {"linkId", testing::link_id(1)}})["phones"], Json::array());
  EXPECT_EQ(stored().revocations.size(), 8u);
}

TEST_F(RemoteCommands, ACompromisedStoreShowsTheSecurityTextAndAcceptsOnlyAReset) {
  switched_on();
  linked(1);
  const std::string old_device = session().identity.device_id();
  // One failed save is enough: from here on the store no longer counts as trusted, and the view
  // shows Remote as off.
  vault_->fail_next(core::PlatformError::Unavailable);
  EXPECT_EQ(act({{"type", "armApprovals"}}), kStorage);
  const Json view = status();
  EXPECT_EQ(view["enabled"], false);
  EXPECT_EQ(view["error"], "Remote security state changed. Reset Remote and pair your phone again.");
  // Even actions that would merely switch something off or dismiss a notice are refused in this
  // state.
  for (const Json& request : {Json{{"type", "enable"}, {"name", "Studio"}}, Json{{"type", "disarmApprovals"}},
                              Json{{"type", "dismissRemoteDecision"}}, Json{{"type", "revoke"}, {"linkId", "l"}}}) {
    EXPECT_EQ(act(request), kStorage) << request.dump();
  }

  const Json fresh = act({{"type", "reset"}});
  EXPECT_EQ(fresh.dump(),
            R"({"enabled":false,"connected":false,"name":"Velmora Zenth computer","error":null,"phones":[],)"
            R"("pairing":null,"approvalsArmedUntil":null,"remoteDecision":null,"refusedRequest":null})");
  // The reset makes a new device identity, so links signed for the old one cannot be carried over.
  EXPECT_NE(session().identity.device_id(), old_device);
  EXPECT_EQ(stored().links.size(), 0u);
  EXPECT_EQ(stored().account, std::nullopt);
  EXPECT_EQ(act({{"type", "enable"}, {"name", "Studio"}})["enabled"], true);
}

TEST_F(RemoteCommands, ArmingLastsADayFromTheLatestCallAndShowsOnlyAFutureDeadline) {
  sign_in();
  EXPECT_EQ(act({{"type", "armApprovals"}})["approvalsArmedUntil"], now() + kApprovalsArmedFor);
  // The second call comes 90 seconds later, and its deadline is 90 seconds later too: it counts
  // anew and does not keep the first one.
  clock_.advance(std::chrono::seconds(90));
  EXPECT_EQ(act({{"type", "armApprovals"}})["approvalsArmedUntil"], now() + kApprovalsArmedFor);
  EXPECT_EQ(stored().approvals_armed_until, now() + kApprovalsArmedFor);
  EXPECT_EQ(act({{"type", "disarmApprovals"}})["approvalsArmedUntil"], nullptr);
  EXPECT_EQ(act({{"type", "disarmApprovals"}})["error"], nullptr);
  EXPECT_EQ(stored().approvals_armed_until, std::nullopt);

  const std::int64_t at = now();
  // A deadline equal to the present has passed and shows as null, while one second more still
  // shows. Both are set in memory, without a save.
  with_inner([at](Inner& inner) { inner.store.record().approvals_armed_until = at; });
  EXPECT_EQ(status()["approvalsArmedUntil"], nullptr);
  with_inner([at](Inner& inner) { inner.store.record().approvals_armed_until = at + 1; });
  EXPECT_EQ(status()["approvalsArmedUntil"], at + 1);
}

TEST_F(RemoteCommands, TheLastPhoneDecisionShowsUntilDismissed) {
  sign_in();
  // Recorded directly on the approvals, as no phone is linked in this test.
  remote_->approvals().record_decision(RemoteDecision{.decision = kit::wire::RemoteApprovalDecision::AllowForSession,
                                                      .title = "Run npm test",
                                                      .phone = "Pixel 8",
                                                      .at = 1'700'000'000});
  EXPECT_EQ(status()["remoteDecision"].dump(),
            R"({"decision":"allowForSession","title":"Run npm test","phone":"Pixel 8","at":1700000000})");
  EXPECT_EQ(act({{"type", "dismissRemoteDecision"}})["remoteDecision"], nullptr);
}

TEST_F(RemoteCommands, DisarmingWaitsForAPhoneDecisionUnderWay) {
  sign_in();
  ASSERT_EQ(act({{"type", "armApprovals"}})["error"], nullptr);
  // Holding this lock stands for a phone's decision that is still being carried out.
  auto deciding = run(remote_->approvals().decision_lock().lock());
  auto disarming = start_action({{"type", "disarmApprovals"}});
  // The action must still be waiting after 50 ms. A slow machine can hide a missing wait here but
  // cannot make this line fail.
  EXPECT_EQ(disarming.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(stored().approvals_armed_until.has_value());
  // The test has to let go before it waits for the action, or both would wait for each other.
  deciding.release();
  EXPECT_TRUE(account::testing::wait_for(disarming).has_value());
  EXPECT_EQ(stored().approvals_armed_until, std::nullopt);
}

}  // namespace
}  // namespace vz::remote
