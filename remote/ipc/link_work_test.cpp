// Passes of the link work against the fake relay and its socket on the
// fake hosted service (real TLS), over the real sign-in service, on the
// manual clock; the test phone opens the snapshots it is sent.

#include "remote/runtime/link_work.hpp"

#include "remote/runtime/control_frames.hpp"
#include "remote/runtime/link_recovery.hpp"
#include "remote/runtime/link_task.hpp"

#include <gtest/gtest.h>

#include "remote/ipc/signed_in_relay_test_support.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote {
namespace {

using core::Json;
using std::chrono_literals::operator""s;
using vz::testing::error_of;

// As an expiry it lies beyond any clock advance made below, so an authority issued with it does
// not lapse with time.
constexpr std::int64_t kLinkNeverExpires = std::numeric_limits<std::int64_t>::max();

// The application's host with a fixed desktop: what phones see of the
// chats is the desktop snapshot's own concern.
class FixedDesktopHost final : public testing::AppHostStandIn {
 public:
  using AppHostStandIn::AppHostStandIn;

  // Fills in a whole desktop from constants and the given name. Apart from `generated_at`, two
  // calls with the same name give equal snapshots, which the test of unchanged snapshots needs.
  boost::asio::awaitable<std::expected<kit::wire::Snapshot, RemoteError>> snapshot(RemoteService&, const RelaySession&,
                                                                                   std::string name) const override {
    kit::wire::Snapshot snapshot;
    snapshot.mac_name = std::move(name);
    snapshot.app_version = "0.3.4";
    // Successive snapshots carry 1, 2, 3 and so on. A digest that took this field in would see a
    // change each time.
    snapshot.generated_at = generated_at++;
    // Gives the snapshot test something to filter: a phone linked with the Read scope alone must
    // get an empty list instead.
    snapshot.capabilities = {"files.list"};
    co_return snapshot;
  }

 private:
  // Mutable because `snapshot` is const yet has to give a new value on each call.
  mutable std::int64_t generated_at = 1;
};

// Fixture for single passes run by hand. The test owns the connection slot and the clock moves
// when the test moves it, so time limits can be checked to the second. No background loop runs
// here, and what one `tick` leaves in the slot or in `Inner` is what the next one finds.
class LinkWork : public testing::SignedInRelay {
 protected:
  // The sign-in comes before `initialize`, and Remote is switched on after both. No pass has run
  // when a test body starts, so the first `tick` is the one that registers and connects.
  LinkWork() {
    host_ = std::make_shared<FixedDesktopHost>(app_host_);
    sign_in();
    EXPECT_TRUE(run(remote_->initialize()).has_value());
    with_inner([](Inner& inner) {
      // Written straight into the record: no Remote action is involved, and neither `reconnect`
      // nor `generation` is touched.
      inner.store.record().enabled = true;
      inner.store.record().name = "Studio";
    });
  }
  // Also runs for tests that end with an empty slot, such as the one that switches Remote off, so
  // `drop_connection` has to accept one.
  ~LinkWork() override {
    remote_->stop();
    drop_connection(slot_);
  }

  // Runs one pass to its end before returning. The slot goes in by reference: a pass may fill it,
  // change it or empty it.
  std::expected<void, RemoteError> tick() { return run(tick_work(*remote_, *host_, slot_)); }
  // A tick that opens the socket, and the relay's acknowledgement.
  void connected() {
    // A failed ASSERT returns from this helper alone. The test that called it carries on, so its
    // own later checks may fail as a consequence.
    ASSERT_TRUE(tick().has_value());
    ASSERT_TRUE(slot_.has_value());
    // `ready` is set by hand and no `hello_ok` is handled. Whatever else that frame changes, such
    // as the token expiry or the count of 4401 closes, stays as it was.
    with_inner([](Inner& inner) { inner.ready = true; });
  }
  // The link has to exist on both sides under the same id: in the local record, from which
  // snapshots are addressed, and at the fake relay, which takes the stored copy. Called before
  // `connected`, so the first pass already sees it.
  void linked_to_the_phone() {
    with_inner([this](Inner& inner) {
      inner.store.record().links.push_back(
          testing::phone_link(inner.store.record(), phone_, testing::link_id(1), {kit::RemoteScope::Read}));
    });
    fake_relay_.add_link(testing::link_id(1));
  }
  // The reauthentication messages the relay got.
  std::size_t reauths() const {
    // Searches the raw text, closing quote included, so a longer type that starts with the same
    // letters does not count. It relies on JSON written without spaces, the form the exact
    // comparisons below also expect.
    std::size_t count = 0;
    for (const auto& message : hosted_service_.socket_messages()) {
      if (message.data.find(R"("t":"reauth")") != std::string::npos) ++count;
    }
    return count;
  }
  // Picks out the snapshot envelopes, which travel as binary messages, while the hello,
  // acknowledgements and reauthentications are text. Order of arrival is kept, so index 0 is the
  // first snapshot sent.
  std::vector<vz::testing::FakeHostedService::SocketMessage> binary_messages() const {
    std::vector<vz::testing::FakeHostedService::SocketMessage> binary;
    for (const auto& message : hosted_service_.socket_messages()) {
      if (message.binary) binary.push_back(message);
    }
    return binary;
  }

  // Shared, because `RemoteService::start` is given the pointer itself, while a hand-run pass
  // borrows the object.
  std::shared_ptr<FixedDesktopHost> host_;
  // Empty until a pass opens a socket, and empty again once a pass or a failure drops it. Check it
  // before reading its fields.
  ConnectionSlot slot_;
};

TEST_F(LinkWork, ThePassThatConnectsRegistersSwitchesOnAndSaysHelloOnly) {
  ASSERT_TRUE(tick().has_value());
  const Json device = fake_relay_.device().value();
  std::string device_id;
  with_inner([&device_id](Inner& inner) { device_id = inner.session().value().identity.device_id(); });
  EXPECT_EQ(device["device_id"], device_id);
  EXPECT_EQ(device["kind"], "mac");
  EXPECT_EQ(device["platform"], "linux");
  EXPECT_EQ(device["name"], "Studio");
  EXPECT_EQ(device["app_version"], "0.3.4");
  EXPECT_EQ(device["secure_enclave"], false);
  EXPECT_TRUE(device["keys"]["sig_pub"].is_string() && device["keys"]["ka_pub"].is_string());
  EXPECT_EQ(fake_relay_.remote_enabled(), true);

  // The pass is done once the hello is sent, which does not mean the fake service has read it yet,
  // hence the wait in real time.
  ASSERT_TRUE(hosted_service_.wait_for_socket_messages(1, 10s));
  const auto hello = core::parse_json(hosted_service_.socket_messages()[0].data).value();
  EXPECT_EQ(hello["t"], "hello");
  EXPECT_EQ(hello["jwt"], "access-1");
  EXPECT_EQ(hello["device_id"], device_id);
  EXPECT_EQ(hello["resume_after"], Json::object());
  const std::string proof = hello["device_proof"];
  // A compact JWS is header, payload and signature joined by dots, so a well-formed one has
  // exactly two.
  EXPECT_EQ(std::count(proof.begin(), proof.end(), '.'), 2) << "a compact JWS";
  // The upgrade is the last request of the pass: registration and switching on come before the
  // socket is opened.
  const auto upgrade = hosted_service_.requests().back();
  EXPECT_EQ(upgrade.target, "/remote/ws");
  // The access token travels inside the hello, so the upgrade request must not carry it as well.
  EXPECT_FALSE(upgrade.headers.contains("authorization"));
  EXPECT_EQ(upgrade.headers.at("user-agent"), "VelmoraZenth/0.3.4 (linux)");
  ASSERT_TRUE(slot_.has_value());
  // Opening counts as a heartbeat, so the first real one falls due more than 24 s later and not in
  // this pass.
  EXPECT_EQ(slot_->last_heartbeat, now());
  with_inner([](Inner& inner) { EXPECT_EQ(inner.store.record().account, "user-1"); });

  // Without the relay's acknowledgement the socket stands for 10 s.
  clock_.advance(10s);
  EXPECT_TRUE(tick().has_value());
  EXPECT_EQ(hosted_service_.sockets_accepted(), 1u);
  // Now 11 s since the opening, and `ready` was never set: the pass gives up on the socket.
  clock_.advance(1s);
  EXPECT_EQ(error_of(tick()), RemoteError::Unreachable);
}

TEST_F(LinkWork, SwitchedOffEveryPhoneStopsTheSocketGoesAndNothingIsSent) {
  connected();
  // No link with this id is in the record. Switching off must therefore go through the authorities
  // themselves and not just through the links it knows.
  const auto authority =
      remote_->authorities().issue_until(testing::link_id(1), {kit::RemoteScope::Read}, kLinkNeverExpires, false);
  with_inner([](Inner& inner) { inner.store.record().enabled = false; });
  // Counted after the connecting pass, so the comparison at the end covers the switched-off pass
  // alone.
  const std::size_t before = hosted_service_.requests().size();
  EXPECT_TRUE(tick().has_value());
  EXPECT_TRUE(authority->revoked());
  EXPECT_FALSE(slot_.has_value());
  with_inner([](Inner& inner) { EXPECT_FALSE(inner.ready); });
  EXPECT_EQ(hosted_service_.requests().size(), before);
}

TEST_F(LinkWork, AReconnectDropsTheSocketAndOpensANewOne) {
  connected();
  // The two changes belong together: `reconnect` asks for a new socket, and the new generation
  // tells work already under way that the state it started from is gone.
  with_inner([](Inner& inner) {
    inner.reconnect = true;
    ++inner.generation;
  });
  EXPECT_TRUE(tick().has_value());
  EXPECT_TRUE(account::testing::eventually([&] { return hosted_service_.sockets_accepted() == 2; }));
  // The request is used up by the pass that fulfils it, or each later pass would reconnect again.
  // `ready` stays false because the new socket has no acknowledgement yet.
  with_inner([](Inner& inner) {
    EXPECT_FALSE(inner.reconnect);
    EXPECT_FALSE(inner.ready);
  });
}

TEST_F(LinkWork, TheHeartbeatFollowsAfterMoreThan24SecondsAndSilenceOver90FailsThePass) {
  connected();
  // The bound is strict: at 24 s nothing is sent, at 25 s the heartbeat goes out and its time is
  // noted in the slot.
  clock_.advance(24s);
  ASSERT_TRUE(tick().has_value());
  EXPECT_EQ(fake_relay_.heartbeats(), 0);
  clock_.advance(1s);
  ASSERT_TRUE(tick().has_value());
  EXPECT_EQ(fake_relay_.heartbeats(), 1);
  EXPECT_EQ(slot_->last_heartbeat, now());

  // Moving `last_frame` back instead of the clock forward tests the silence limit alone, with no
  // heartbeat falling due. 90 s of silence passes, 91 s fails.
  slot_->last_frame = now() - 90;
  EXPECT_TRUE(tick().has_value());
  slot_->last_frame = now() - 91;
  EXPECT_EQ(error_of(tick()), RemoteError::Unreachable);
}

TEST_F(LinkWork, RevokedLinksAreDeletedAtTheRelayAndAFailureWaits30Seconds) {
  connected();
  // `gone` is never added to the relay and `twice` is listed two times. Neither may keep the list
  // from emptying: a link the relay does not have counts as deleted.
  const std::string gone = testing::link_id(5), twice = testing::link_id(6), failing = testing::link_id(7);
  fake_relay_.add_link(twice);
  with_inner([&](Inner& inner) { inner.store.record().revocations = {twice, gone, twice}; });
  ASSERT_TRUE(tick().has_value());
  with_inner([](Inner& inner) { EXPECT_TRUE(inner.store.record().revocations.empty()); });
  EXPECT_FALSE(fake_relay_.links().contains(twice));

  hosted_service_.answer("DELETE", std::string(kLinkDeletionPrefix) + failing, {.status = 500});
  // The failing id stands first. The pass as a whole still succeeds, but both entries stay for the
  // next attempt, including the one behind the failure.
  with_inner([&](Inner& inner) { inner.store.record().revocations = {failing, gone}; });
  ASSERT_TRUE(tick().has_value());
  EXPECT_EQ(slot_->next_revocation_attempt, now() + 30);
  with_inner([&](Inner& inner) { EXPECT_EQ(inner.store.record().revocations.size(), 2u); });
  // The count must stand still at 29 s after the failure. One second later the attempt is due,
  // since the stored time is `now() + 30`.
  const std::size_t tried = requests("DELETE", kLinkDeletionPrefix);
  clock_.advance(29s);
  ASSERT_TRUE(tick().has_value());
  EXPECT_EQ(requests("DELETE", kLinkDeletionPrefix), tried);

  // Unlike the 500, a 401 ends the pass with `SignedOut`. The revocations must survive that too,
  // or the relay would keep links the user has removed.
  hosted_service_.answer("DELETE", std::string(kLinkDeletionPrefix) + failing, {.status = 401});
  clock_.advance(1s);
  EXPECT_EQ(error_of(tick()), RemoteError::SignedOut);
  with_inner([&](Inner& inner) { EXPECT_EQ(inner.store.record().revocations.size(), 2u); });
}

TEST_F(LinkWork, SnapshotsGoLiveWhenChangedAndAreStoredEvery30Seconds) {
  linked_to_the_phone();
  connected();
  clock_.advance(4s);
  ASSERT_TRUE(tick().has_value());
  // Message one is the hello and message two the live snapshot.
  ASSERT_TRUE(hosted_service_.wait_for_socket_messages(2, 10s));
  ASSERT_EQ(binary_messages().size(), 1u);
  // The phone really opens the envelope, so sealing, addressing and content are checked together
  // and not just that some bytes were sent.
  const Json live =
      phone_.call({{"op", "open"}, {"envelope", vz::testing::RemotePhone::blob(binary_messages()[0].data)}});
  EXPECT_EQ(live["event"]["type"], "snapshot") << live.dump();
  EXPECT_EQ(live["event"]["macName"], "Studio") << live.dump();
  // The time sent is the clock's, not the host's counter, which would be a small number here.
  EXPECT_EQ(live["event"]["generatedAt"], now());
  EXPECT_EQ(live["event"]["capabilities"], Json::array()) << "a phone that may not read files sees no file work";
  // The live copy is good for 300 s, while the stored copy checked further down carries no expiry
  // at all.
  EXPECT_EQ(live["header"]["expires_at"], now() + 300);
  ASSERT_EQ(fake_relay_.snapshots().size(), 1u);
  const std::string stored = fake_relay_.snapshots().begin()->second;
  const Json kept = phone_.call({{"op", "open"}, {"envelope", stored}});
  EXPECT_EQ(kept["event"]["macName"], "Studio") << kept.dump();
  EXPECT_FALSE(kept["header"].contains("expires_at")) << "the stored copy does not expire";

  // Only `generatedAt` changed: nothing goes out.
  clock_.advance(4s);
  ASSERT_TRUE(tick().has_value());
  EXPECT_EQ(binary_messages().size(), 1u);
  // 4 s and 26 s make 30 s since the first snapshot. The periodic copy is now due although the
  // content is unchanged, and both a live message and a PUT go out: three socket messages with the
  // hello, two of them binary.
  clock_.advance(26s);
  ASSERT_TRUE(tick().has_value());
  ASSERT_TRUE(hosted_service_.wait_for_socket_messages(3, 10s));
  EXPECT_EQ(binary_messages().size(), 2u);
  EXPECT_EQ(requests("PUT", "/remote/snapshot/"), 2u);
}

TEST_F(LinkWork, APairingAtItsExpiryIsDeletedAtTheRelay) {
  connected();
  with_inner([](Inner& inner) { inner.ready = true; });
  ASSERT_TRUE(run(begin_pairing(*remote_, core::SecretText(std::string_view("access-1")))).has_value());
  std::int64_t expires_at = 0;
  // Read from the ceremony and not computed, so the test keeps working if the lifetime of a
  // pairing changes.
  with_inner([&expires_at](Inner& inner) { expires_at = inner.ceremony->expires_at(); });
  // Seconds to milliseconds. The clock lands exactly on the expiry, so this pins the boundary: at
  // that second the pairing is already over.
  clock_.set_unix_ms(expires_at * 1'000);
  // The clock has jumped by the whole life of the pairing. Without moving these along, the pass
  // could see a long silence or an overdue heartbeat and end for the wrong reason.
  slot_->last_frame = slot_->last_heartbeat = expires_at;
  ASSERT_TRUE(tick().has_value());
  with_inner([](Inner& inner) { EXPECT_FALSE(inner.ceremony.has_value()); });
  EXPECT_EQ(requests("DELETE", "/remote/pairings/"), 1u);
}

// A pass has to look at the ceremony again after waiting for the relay, because `Inner` may have
// changed meanwhile. The test makes that happen by resetting the ceremony inside the relay's own
// answer.
TEST_F(LinkWork, AClaimFetchedWhileThePairingWasCancelledIsLeftAlone) {
  connected();
  ASSERT_TRUE(run(begin_pairing(*remote_, core::SecretText(std::string_view("access-1")))).has_value());
  std::string pairing_id, code;
  std::int64_t expires_at = 0;
  with_inner([&](Inner& inner) {
    // The code has to be revealed before `revealed_code` can be read two lines further down.
    ASSERT_TRUE(inner.ceremony->reveal_code(now()).has_value());
    pairing_id = inner.ceremony->pairing_id();
    code = std::string(inner.ceremony->revealed_code()->reveal());
    expires_at = inner.ceremony->expires_at();
  });
  const RelaySession relay = session();
  // Built from the real pairing id and code, so the claim is not one to be refused for a bad tag.
  // What remains to decide its fate is the missing ceremony.
  const Json claim = phone_claim(pairing_id, code);
  const Json view = {{"pairing_id", pairing_id},
                     {"mac_id", relay.identity.device_id()},
                     {"state", "claimed"},
                     {"expires_at", expires_at},
                     {"phone_id", claim["phone_id"]},
                     {"phone_name", "Pixel 8"},
                     {"phone_keys", claim["phone_keys"]},
                     {"tag", claim["tag"]}};
  // The user cancels the pairing while the relay answers with the claim.
  hosted_service_.on("GET", "/remote/pairings/" + pairing_id,
                     [this, view](const vz::testing::FakeHostedService::Request&) {
                       // Runs after the pass has sent its GET and before it gets the answer, which
                       // is the moment the test is about.
                       with_inner([](Inner& inner) { inner.ceremony.reset(); });
                       return vz::testing::FakeHostedService::Answer{.body = core::write_json(view)};
                     });
  ASSERT_TRUE(tick().has_value());
  with_inner([](Inner& inner) { EXPECT_FALSE(inner.ceremony.has_value()); });
  EXPECT_EQ(requests("DELETE", "/remote/pairings/"), 0u) << "the claim of a pairing gone is neither taken nor refused";
  // Proves that the claim was really fetched. Without this, a pass that never asked would satisfy
  // the checks above too.
  EXPECT_EQ(requests("GET", "/remote/pairings/"), 1u);
}

// Hands frames directly to the handler, past the socket reader. The returned `FrameEffect` only
// says what should follow, such as a reauthentication or a resync, and the tests read it instead
// of seeing it carried out.
class ControlFrames : public LinkWork {
 protected:
  std::expected<FrameEffect, RemoteError> frame(Json value) {
    return run(handle_control_frame(*remote_, *host_, slot_, std::move(value)));
  }
};

TEST_F(ControlFrames, AHelloOkPrunesTheLinksTheRelayDroppedButTheNewestAndMakesTheSocketReady) {
  with_inner([](Inner& inner) {
    for (int n = 1; n <= 3; ++n) {
      inner.store.record().links.push_back(testing::signed_link(inner.store.record(), testing::link_id(n)));
    }
    // Link 3 is spared although the relay's list will not name it. Link 2 is missing from the list
    // as well and has no such protection.
    inner.newest_link = testing::link_id(3);
    inner.last_error = "Remote could not reach the service. Retrying the connection.";
  });
  // A plain pass and not `connected`, since `ready` must still be false for the test to see
  // `hello_ok` set it.
  ASSERT_TRUE(tick().has_value());
  const auto dropped =
      remote_->authorities().issue_until(testing::link_id(2), {kit::RemoteScope::Read}, kLinkNeverExpires, false);

  // `links` must be an array. A malformed acknowledgement is refused as a whole: nothing is pruned
  // on its word and the socket does not become ready.
  EXPECT_EQ(error_of(frame({{"t", "hello_ok"}, {"links", "all"}})), RemoteError::Unverified);
  with_inner([](Inner& inner) { EXPECT_FALSE(inner.ready); });
  // The list names link 1 alone. Of links 1, 2 and 3 the record keeps 1 and, as the newest, 3, so
  // index 1 below is link 3.
  const auto effect = frame(
      {{"t", "hello_ok"}, {"links", Json::array({{{"link_id", testing::link_id(1)}}})}, {"token_exp", now() + 600}});
  ASSERT_TRUE(effect.has_value());
  EXPECT_TRUE(effect->acknowledged_hello);
  EXPECT_TRUE(dropped->revoked());
  EXPECT_EQ(slot_->token_expiry, now() + 600);
  with_inner([](Inner& inner) {
    EXPECT_TRUE(inner.ready);
    EXPECT_FALSE(inner.last_error.has_value());
    ASSERT_EQ(inner.store.record().links.size(), 2u);
    EXPECT_EQ(inner.store.record().links[1].grant.link_id, testing::link_id(3));
    EXPECT_TRUE(inner.store.record().revocations.empty()) << "the relay dropped them already";
  });
}

TEST_F(ControlFrames, FramesAreRefusedWhileRemoteIsOffOrANewSocketIsDue) {
  connected();
  // The socket is ready here, so the refusal can only come from the pending reconnect. The
  // recovery code later treats this same `NotPermitted` as no failure while `reconnect` is set.
  with_inner([](Inner& inner) { inner.reconnect = true; });
  EXPECT_EQ(error_of(frame({{"t", "resync"}})), RemoteError::NotPermitted);
  with_inner([](Inner& inner) {
    inner.reconnect = false;
    inner.store.record().enabled = false;
  });
  EXPECT_EQ(error_of(frame({{"t", "resync"}})), RemoteError::NotPermitted);
}

TEST_F(ControlFrames, DeliveriesAreCheckedRefusedAndAcknowledgedOnceReady) {
  ASSERT_TRUE(tick().has_value());
  // Valid base64 around something that is no envelope. It passes the checks of the frame's form,
  // and nothing in it can be carried out for a phone.
  const std::string sealed = core::base64_encode(core::as_bytes(std::string_view("envelope")));
  // Before `ready` a delivery is passed over without an error and without an acknowledgement, so
  // the single ack counted at the end belongs to the last frame.
  ASSERT_TRUE(frame({{"t", "delivery"}, {"id", "17"}, {"frame", sealed}}).has_value());
  with_inner([](Inner& inner) { inner.ready = true; });
  // A letter in the id, an id of 64 digits and a frame that is not base64 are each refused, and
  // none of them is acknowledged.
  EXPECT_EQ(error_of(frame({{"t", "delivery"}, {"id", "17a"}, {"frame", sealed}})), RemoteError::Unverified);
  EXPECT_EQ(error_of(frame({{"t", "delivery"}, {"id", std::string(64, '1')}, {"frame", sealed}})),
            RemoteError::Unverified);
  EXPECT_EQ(error_of(frame({{"t", "delivery"}, {"id", "18"}, {"frame", "not base64!"}})), RemoteError::Unverified);
  // Digits with a hyphen are a valid id. The content cannot be opened, yet the delivery is
  // acknowledged: the ack says it was received, not that it was accepted.
  ASSERT_TRUE(frame({{"t", "delivery"}, {"id", "1712-9"}, {"frame", sealed}}).has_value());
  ASSERT_TRUE(hosted_service_.wait_for_socket_messages(2, 10s));
  const auto messages = hosted_service_.socket_messages();
  EXPECT_EQ(messages.size(), 2u) << "the early delivery got no acknowledgement";
  EXPECT_EQ(messages.back().data, R"({"id":"1712-9","t":"ack.up"})");
}

TEST_F(ControlFrames, TokenExpiriesResyncsAndRevokedLinksChangeWhatTheyName) {
  linked_to_the_phone();
  connected();
  ASSERT_TRUE(frame({{"t", "reauth_ok"}, {"exp", now() + 900}}).has_value());
  EXPECT_EQ(slot_->token_expiry, now() + 900);
  // An expiry that is not a whole number is ignored, neither an error nor a change: the slot keeps
  // the 900 s from the frame before.
  ASSERT_TRUE(frame({{"t", "reauth_ok"}, {"exp", 1.5}}).has_value());
  EXPECT_EQ(slot_->token_expiry, now() + 900);
  EXPECT_TRUE(frame({{"t", "reauth_required"}})->reauth);
  // An error code, an unknown type and a frame that is not even an object all pass without
  // failing, so a relay that says more than this build knows does not break the link.
  ASSERT_TRUE(frame({{"t", "error"}, {"code", "Bad-Code"}}).has_value());
  ASSERT_TRUE(frame({{"t", "something.new"}}).has_value());
  ASSERT_TRUE(frame(Json::array({1})).has_value());

  // Both values are set to something first, so that the checks can tell clearing them from their
  // never having been set.
  slot_->last_snapshot_check = now();
  with_inner([](Inner& inner) { inner.snapshot_digest = core::Bytes(32, 1); });
  // Clearing the time makes a snapshot check due at once, and clearing the digest makes even an
  // unchanged snapshot count as new. Either one alone could leave the request unanswered.
  EXPECT_TRUE(frame({{"t", "snapshot.request"}})->resync);
  EXPECT_EQ(slot_->last_snapshot_check, 0);
  with_inner([](Inner& inner) { EXPECT_FALSE(inner.snapshot_digest.has_value()); });

  const auto authority =
      remote_->authorities().issue_until(testing::link_id(1), {kit::RemoteScope::Read}, kLinkNeverExpires, false);
  // A link id that is no string is refused. The well-formed frame after it revokes the authority
  // and removes the link from the record.
  EXPECT_EQ(error_of(frame({{"t", "link.revoked"}, {"link_id", 5}})), RemoteError::Unverified);
  ASSERT_TRUE(frame({{"t", "link.revoked"}, {"link_id", testing::link_id(1)}}).has_value());
  EXPECT_TRUE(authority->revoked());
  with_inner([](Inner& inner) { EXPECT_TRUE(inner.store.record().links.empty()); });
}

// Tests what happens after a pass or a socket has failed. `fail` gets its random number as an
// argument, so the waits, which vary in the running loop, come out as exact values here.
class LinkRecovery : public LinkWork {
 protected:
  void fail_with(LinkOutcome outcome, std::uint32_t random = 0) {
    run(fail(*remote_, *host_, slot_, backoff_, outcome, random));
  }
  std::optional<std::string> last_error() {
    std::optional<std::string> text;
    with_inner([&text](Inner& inner) { text = inner.last_error; });
    return text;
  }
  // Kept apart from the slot because it has to outlive it: a failure drops the connection, while
  // the retry time and the number of attempts carry over to the next.
  Backoff backoff_;
};

TEST_F(LinkRecovery, ReauthenticationRefreshesAnUnchangedTokenAndSendsANewOneAtMostEvery30Seconds) {
  connected();
  // The refresh fails for now, so the session still holds access-1, the token the hello carried.
  // Its digest matches the one in the slot and nothing is sent, yet the attempt counts for the 30
  // s limit.
  api_->script_refresh(account::RefreshFailure::Retryable);
  ASSERT_TRUE(run(reauth(*host_, slot_, now())).has_value());
  EXPECT_EQ(api_->refresh_calls(), 1);
  EXPECT_EQ(reauths(), 0u) << "the relay has this token already";

  api_->script_refresh(account::testing::ScriptedTokens{"user-1", "access-2", "refresh-2"});
  // The time is passed in and the clock stays put. At 29 s the scripted new token is left
  // untouched, and at 30 s it is fetched and sent.
  ASSERT_TRUE(run(reauth(*host_, slot_, now() + 29)).has_value());
  EXPECT_EQ(api_->refresh_calls(), 1) << "within 30 seconds nothing is tried";
  ASSERT_TRUE(run(reauth(*host_, slot_, now() + 30)).has_value());
  ASSERT_TRUE(hosted_service_.wait_for_socket_messages(2, 10s));
  EXPECT_EQ(hosted_service_.socket_messages().back().data, R"({"jwt":"access-2","t":"reauth"})");
  // The digest must follow the token sent, or the next call would take access-2 for new and send
  // it again.
  EXPECT_EQ(slot_->token_digest, core::sha256(std::string_view("access-2")));
}

TEST_F(LinkRecovery, RenewalWaitsUntilTheTokenExpiresWithin120SecondsOrChanges) {
  connected();
  // With 121 s left nothing is tried, and 0 in `last_reauthentication` shows it. At 120 s renewal
  // begins, so the bound is inclusive.
  slot_->token_expiry = now() + 121;
  ASSERT_TRUE(run(renew(*remote_, *host_, slot_)).has_value());
  EXPECT_EQ(slot_->last_reauthentication, 0);
  slot_->token_expiry = now() + 120;
  api_->script_refresh(account::testing::ScriptedTokens{"user-1", "access-2", "refresh-2"});
  ASSERT_TRUE(run(renew(*remote_, *host_, slot_)).has_value());
  ASSERT_TRUE(hosted_service_.wait_for_socket_messages(2, 10s));
  EXPECT_EQ(reauths(), 1u);
}

TEST_F(LinkRecovery, FailuresRevokeShowAndWaitAsTheirOutcomeSays) {
  connected();
  auto authority =
      remote_->authorities().issue_until(testing::link_id(1), {kit::RemoteScope::Read}, kLinkNeverExpires, false);
  // Losing the network says nothing about the phone's rights, so the authority survives. A random
  // value of 3 gives 15 s, inside the 12 to 18 s the loop tests count on.
  fail_with(LinkOutcome::failed(RemoteError::Unreachable), 3);
  EXPECT_FALSE(authority->revoked());
  EXPECT_FALSE(slot_.has_value());
  EXPECT_EQ(last_error(), "Remote could not reach the service. Retrying the connection.");
  EXPECT_EQ(backoff_.retry_time, now() + 15);
  EXPECT_TRUE(backoff_.retrying);

  // The failure emptied the slot, so a new socket is needed for the next case. `tick` knows
  // nothing of `backoff_`, which is why it connects at once in spite of the retry time.
  connected();
  // A 4401 is about the session: authorities are revoked, the session is refreshed, no error is
  // shown and the retry comes after the random 1 s.
  fail_with(LinkOutcome::closed(4401), 1);
  EXPECT_TRUE(authority->revoked());
  EXPECT_EQ(last_error(), std::nullopt);
  EXPECT_EQ(backoff_.retry_time, now() + 1);
  EXPECT_EQ(api_->refresh_calls(), 1);
  connected();
  // `connected` sets `ready` without a `hello_ok`, so this still counts as the second 4401 in a
  // row. The same random value now leads to 15 s instead of 1 s.
  fail_with(LinkOutcome::closed(4401), 1);
  EXPECT_EQ(backoff_.retry_time, now() + 15) << "the second 4401 since the last hello_ok";

  connected();
  with_inner([](Inner& inner) {
    inner.reconnect = true;
    inner.last_error.reset();
  });
  fail_with(LinkOutcome::failed(RemoteError::NotPermitted));
  EXPECT_EQ(last_error(), std::nullopt) << "waiting for the new socket is no failure";
  // A retry time of 0 lets the next pass run without waiting. Once `reconnect` is cleared, the
  // same outcome is shown as an error and waits 15 s.
  EXPECT_EQ(backoff_.retry_time, 0);
  with_inner([](Inner& inner) { inner.reconnect = false; });
  fail_with(LinkOutcome::failed(RemoteError::NotPermitted));
  EXPECT_EQ(last_error(), "This action is not enabled for this phone.");
  EXPECT_EQ(backoff_.retry_time, now() + 15);
}

TEST_F(LinkRecovery, AClose4410BeforeTheHelloIsAcknowledgedSwitchesRemoteOff) {
  // The pass sends the hello but `ready` stays false. That is what sets this close 4410 apart from
  // the one at the end of the test.
  ASSERT_TRUE(tick().has_value());
  // Starts above zero to show that this close leaves the count of attempts alone, neither raising
  // nor resetting it.
  backoff_.attempts = 2;
  fail_with(LinkOutcome::closed(4410));
  EXPECT_EQ(last_error(), "This computer was removed from Remote. Reset Remote to pair your phone again.");
  EXPECT_EQ(backoff_.retry_time, now() + 15);
  EXPECT_EQ(backoff_.attempts, 2u);
  with_inner([](Inner& inner) { EXPECT_FALSE(inner.store.record().enabled); });

  // The first close switched Remote off, and a pass with Remote off opens no socket.
  with_inner([](Inner& inner) { inner.store.record().enabled = true; });
  connected();
  fail_with(LinkOutcome::closed(4410), 0);
  EXPECT_EQ(last_error(), std::nullopt) << "after the acknowledgement it only reconnects";
  with_inner([](Inner& inner) { EXPECT_TRUE(inner.store.record().enabled); });
  EXPECT_TRUE(backoff_.retrying);
}

// Fixture for the loop itself, which runs on the runtime's executor with a connection of its own;
// `slot_` stays empty. Its waits follow the manual clock, but its work takes real time, so tests
// poll for what should happen and sleep briefly before claiming that something did not.
class LinkTask : public LinkWork {
 protected:
  using Frame = vz::testing::FakeHostedService::SocketFrame;

  bool ready() {
    bool is = false;
    with_inner([&is](Inner& inner) { is = inner.ready; });
    return is;
  }
  // Starts the loop on a relay that acknowledges the first hello.
  void start_ready() {
    // Queued before the loop starts, so it is waiting when the first socket opens.
    hosted_service_.send_on_socket({.kind = Frame::Kind::Text, .data = R"({"t":"hello_ok","links":[]})"});
    RemoteService::start(remote_, runtime_.executor(), host_);
    ASSERT_TRUE(account::testing::eventually([&] { return ready(); }));
  }
  // The `count`th socket is open and its hello sent: the loop took the
  // time it opened at before this.
  bool said_hello(std::size_t count) {
    // Messages are counted over all sockets, so this holds only while the hello is the one thing
    // sent on each of them.
    if (!hosted_service_.wait_for_socket_messages(count, 10s)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return hosted_service_.sockets_accepted() == count;
  }
  // After a failure that waits 12-18 s: no new socket within 11 s, then
  // one within the window (the loop may still be setting its wait when
  // the clock moves, so the window is stepped through).
  void reconnects_within_the_first_backoff(std::size_t count) {
    // 11 s is below the shortest wait of 12 s. With up to twelve more steps of 1 s the clock
    // reaches at most 23 s, past the longest wait of 18 s.
    clock_.advance(11s);
    no_new_socket_after(count - 1, "the first wait is at least 12 s");
    for (int step = 0; step < 12 && hosted_service_.sockets_accepted() < count; ++step) {
      clock_.advance(1s);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(sockets_become(count));
  }
  // The error the loop shows once it shows one.
  std::optional<std::string> shown_error() {
    std::optional<std::string> text;
    // The result of the polling is not needed: if no error shows up in time, `text` stays empty
    // and the caller's comparison fails.
    account::testing::eventually([&] {
      with_inner([&text](Inner& inner) { text = inner.last_error; });
      return text.has_value();
    });
    return text;
  }
  // Asks for the exact number, so a loop that opens one socket too many fails here as well.
  bool sockets_become(std::size_t count) {
    return account::testing::eventually([&] { return hosted_service_.sockets_accepted() == count; });
  }
  // Lets the loop take what it was sent, then checks that it opened no
  // other socket meanwhile.
  void no_new_socket_after(std::size_t count, const char* why) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(hosted_service_.sockets_accepted(), count) << why;
  }
};

TEST_F(LinkTask, TheLoopConnectsBecomesReadyAndAfterARefusalWhileReconnectingConnectsAgainAtOnce) {
  hosted_service_.send_on_socket({.kind = Frame::Kind::Text, .data = R"({"t":"hello_ok","links":[]})"});
  RemoteService::start(remote_, runtime_.executor(), host_);
  // A second start must not lead to a second loop, which would open a socket of its own and break
  // the count of one below.
  RemoteService::start(remote_, runtime_.executor(), host_);
  ASSERT_TRUE(account::testing::eventually([&] { return ready(); }));
  EXPECT_EQ(hosted_service_.sockets_accepted(), 1u);

  // A Remote action asks for a new socket; a frame of the relay comes first.
  with_inner([](Inner& inner) {
    inner.reconnect = true;
    ++inner.generation;
  });
  // With a reconnect pending the handler refuses this frame with `NotPermitted`. The loop must
  // take that as a reason to drop the socket, not as a failure to show or to wait for.
  hosted_service_.send_on_socket({.kind = Frame::Kind::Text, .data = R"({"t":"resync"})"});
  ASSERT_TRUE(account::testing::eventually([&] { return !ready(); }));
  // The dereference is evaluated only when the expectation fails, which is when there is an error
  // to print.
  with_inner([](Inner& inner) { EXPECT_FALSE(inner.last_error.has_value()) << *inner.last_error; });
  clock_.advance(2s);
  ASSERT_TRUE(account::testing::eventually([&] { return hosted_service_.sockets_accepted() == 2; }));
  with_inner([](Inner& inner) { EXPECT_FALSE(inner.reconnect); });
}

TEST_F(LinkTask, ARelayCloseIsShownAndTheNextPassWaitsItsTurn) {
  hosted_service_.send_on_socket({.kind = Frame::Kind::Text, .data = R"({"t":"hello_ok","links":[]})"});
  RemoteService::start(remote_, runtime_.executor(), host_);
  ASSERT_TRUE(account::testing::eventually([&] { return ready(); }));
  hosted_service_.send_on_socket({.kind = Frame::Kind::Close, .close_code = 1008});
  ASSERT_TRUE(account::testing::eventually([&] { return !ready(); }));
  with_inner(
      [](Inner& inner) { EXPECT_EQ(inner.last_error, "Remote is unavailable on the server or for this account."); });
  // 58 s and then 4 s put the clock at 62 s, leaving two seconds of margin on either side of the
  // 60 s wait.
  clock_.advance(58s);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(hosted_service_.sockets_accepted(), 1u) << "a close 1008 waits 60 s";
  clock_.advance(4s);
  ASSERT_TRUE(account::testing::eventually([&] { return hosted_service_.sockets_accepted() == 2; }));
}

TEST_F(LinkTask, AHelloOkWithin11SecondsKeepsTheSocketAndNoneDropsIt) {
  RemoteService::start(remote_, runtime_.executor(), host_);
  ASSERT_TRUE(said_hello(1));
  clock_.advance(10s);
  hosted_service_.send_on_socket({.kind = Frame::Kind::Text, .data = R"({"t":"hello_ok","links":[]})"});
  ASSERT_TRUE(account::testing::eventually([&] { return ready(); }));
  // 12 s since the socket opened, past the bound for an unacknowledged one. It stands because the
  // `hello_ok` came at 10 s.
  clock_.advance(2s);
  no_new_socket_after(1, "acknowledged late, but within its bound");

  // The next socket is never acknowledged: 11 s after it opened it goes.
  with_inner([](Inner& inner) {
    inner.reconnect = true;
    ++inner.generation;
  });
  clock_.advance(2s);
  ASSERT_TRUE(said_hello(2));
  clock_.advance(10s);
  no_new_socket_after(2, "10 s without an acknowledgement is not yet too long");
  // Again 12 s after the opening, this time with no acknowledgement, so the pass fails as
  // `Unreachable` and the usual backoff follows.
  clock_.advance(2s);
  EXPECT_EQ(shown_error(), "Remote could not reach the service. Retrying the connection.");
  reconnects_within_the_first_backoff(3);
}

TEST_F(LinkTask, AStateChangeWhileTheDeviceIsSwitchedOnOpensNoSocketAndTheNextPassRegistersAgain) {
  std::string device_id;
  with_inner([&device_id](Inner& inner) { device_id = inner.session().value().identity.device_id(); });
  // Atomic, because the fake service's handler changes it while the test body reads it.
  std::atomic<int> switched_on = 0;
  hosted_service_.on("PATCH", "/remote/devices/" + device_id,
                     [this, &switched_on](const vz::testing::FakeHostedService::Request&) {
                       // A Remote action while the relay switches the device on.
                       if (switched_on++ == 0) with_inner([](Inner& inner) { ++inner.generation; });
                       return vz::testing::FakeHostedService::Answer{};
                     });
  RemoteService::start(remote_, runtime_.executor(), host_);
  ASSERT_TRUE(account::testing::eventually([&] { return switched_on == 1; }));
  // The pass compares the generation after switching the device on. As it has moved, the pass ends
  // before the socket, and no error is involved.
  no_new_socket_after(0, "the pass of the old state opens nothing");
  EXPECT_EQ(requests("POST", "/remote/devices"), 1u);

  hosted_service_.send_on_socket({.kind = Frame::Kind::Text, .data = R"({"t":"hello_ok","links":[]})"});
  clock_.advance(2s);
  ASSERT_TRUE(said_hello(1));
  // The second pass repeats the switching on and does not rely on what the abandoned one had done.
  EXPECT_EQ(switched_on, 2);
  EXPECT_TRUE(account::testing::eventually([&] { return ready(); }));
}

TEST_F(LinkTask, ASocketOpenedWhileTheStateChangedIsDroppedAndTheNextPassOpensAnother) {
  // The service takes the upgrade request but holds back its answer, which keeps the loop in the
  // middle of connecting while the state changes.
  hosted_service_.script_socket({.hold_upgrades = true});
  RemoteService::start(remote_, runtime_.executor(), host_);
  ASSERT_TRUE(account::testing::eventually([&] { return requests("GET", "/remote/ws") == 1; }));
  // A Remote action while the upgrade is under way.
  with_inner([](Inner& inner) { ++inner.generation; });
  hosted_service_.release_upgrades();
  ASSERT_TRUE(said_hello(1)) << "the socket was greeted before the state was looked at again";
  no_new_socket_after(1, "the next pass waits for its tick");
  // A socket dropped because the state moved on is no failure: nothing is shown to the user, and
  // the next regular tick connects again.
  with_inner([](Inner& inner) {
    EXPECT_FALSE(inner.ready);
    EXPECT_FALSE(inner.last_error.has_value()) << *inner.last_error;
  });
  EXPECT_EQ(fake_relay_.remote_enabled(), true) << "Remote is still on";

  // Ends the holding, or the second upgrade would hang like the first.
  hosted_service_.script_socket({});
  clock_.advance(2s);
  ASSERT_TRUE(said_hello(2));
  hosted_service_.send_on_socket({.kind = Frame::Kind::Text, .data = R"({"t":"hello_ok","links":[]})"});
  EXPECT_TRUE(account::testing::eventually([&] { return ready(); })) << "the second socket is the one kept";
}

TEST_F(LinkTask, APingOfTheRelayCountsAsHeardOnASocketThatAnswersNothing) {
  // The relay reads nothing, so the loop's own pings get no answer.
  hosted_service_.script_socket({.silent = true});
  start_ready();
  // 60 s is well past the heartbeat bound but within the 90 s of silence. One pass makes up for
  // the whole jump with a single heartbeat.
  clock_.advance(60s);
  ASSERT_TRUE(account::testing::eventually([&] { return fake_relay_.heartbeats() == 1; }));
  hosted_service_.send_on_socket({.kind = Frame::Kind::Ping, .data = "are you there"});
  // Nothing of the loop shows that the ping was read, and its answer goes
  // unread: give the reader time to take it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  clock_.advance(32s);  // 92 s after the hello, 32 s after the ping
  // The second heartbeat proves that a pass ran at 92 s and kept the socket. Had the ping not
  // counted as heard, that pass would have passed the 90 s limit and dropped it.
  ASSERT_TRUE(account::testing::eventually([&] { return fake_relay_.heartbeats() == 2; }))
      << "the socket stands; heartbeats " << fake_relay_.heartbeats() << ", sockets "
      << hosted_service_.sockets_accepted() << ", ready " << ready();
  EXPECT_TRUE(ready());
  no_new_socket_after(1, "heard 32 s ago");

  clock_.advance(91s);  // then 91 s of silence
  EXPECT_EQ(shown_error(), "Remote could not reach the service. Retrying the connection.");
  reconnects_within_the_first_backoff(2);
}

TEST_F(LinkTask, ATextAtTheMessageLimitIsReadAndOneByteMoreBreaksTheSocket) {
  start_ready();
  // A frame of a type this build does not know, padded to the limit.
  const std::string head = R"({"t":"padding","pad":")";
  const std::string tail = R"("})";
  const std::string at_limit = head + std::string(kMaxSocketMessageBytes - head.size() - tail.size(), 'p') + tail;
  // Pins the limit itself at 512 KiB, so a changed constant is noticed here and does not just move
  // the test along with it.
  ASSERT_EQ(at_limit.size(), 524'288u);
  hosted_service_.send_on_socket({.kind = Frame::Kind::Text, .data = at_limit});
  no_new_socket_after(1, "a message at the limit is a message");
  EXPECT_TRUE(ready());

  // A space after the object is still valid JSON, so the size alone can be what breaks the socket.
  hosted_service_.send_on_socket({.kind = Frame::Kind::Text, .data = at_limit + " "});
  EXPECT_EQ(shown_error(), "Remote could not reach the service. Retrying the connection.");
  reconnects_within_the_first_backoff(2);
}

TEST_F(LinkTask, ASecondClose4401BeforeTheNextHelloOkWaits15Seconds) {
  start_ready();
  hosted_service_.send_on_socket({.kind = Frame::Kind::Close, .close_code = 4401});
  ASSERT_TRUE(account::testing::eventually([&] { return api_->refresh_calls() == 1 && !ready(); }))
      << "a 4401 refreshes the session first";
  // Gives the loop time to set its wait before the clock moves. A wait set after the jump would
  // start from the later time.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  clock_.advance(2s);  // the first waits at most a second
  ASSERT_TRUE(sockets_become(2));

  // The second socket got no `hello_ok`, so this close follows the first without a reset in
  // between.
  hosted_service_.send_on_socket({.kind = Frame::Kind::Close, .close_code = 4401});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  clock_.advance(12s);
  no_new_socket_after(2, "the second 4401 since the last hello_ok waits 15 s");
  // 16 s in all, just past the 15 s wait, where 12 s was not enough.
  clock_.advance(4s);
  EXPECT_TRUE(sockets_become(3));
}

TEST_F(LinkTask, TwoReauthRequiredFramesWithin30SecondsSendOneReauth) {
  start_ready();
  // A token different from the one in the hello is needed, since an unchanged one is not sent and
  // there would be no message to count.
  api_->script_refresh(account::testing::ScriptedTokens{"user-1", "access-2", "refresh-2"});
  hosted_service_.send_on_socket({.kind = Frame::Kind::Text, .data = R"({"t":"reauth_required"})"});
  ASSERT_TRUE(account::testing::eventually([&] { return reauths() == 1; }));
  clock_.advance(29s);
  hosted_service_.send_on_socket({.kind = Frame::Kind::Text, .data = R"({"t":"reauth_required"})"});
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(reauths(), 1u);
  // The second request within 30 s causes no refresh either. It is passed over without an error,
  // and the socket stays ready.
  EXPECT_EQ(api_->refresh_calls(), 1);
  EXPECT_TRUE(ready());
}

}  // namespace
}  // namespace vz::remote
