// The whole road against the test phone: pairing, the grant, every command
// type sealed by the phone and taken apart here, every event sealed here and
// opened by the phone, a rekey, and the tamper table.

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "remote/kit/envelope.hpp"
#include "remote/kit/link_crypto.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/link_grant.hpp"
#include "remote/kit/pairing_values.hpp"
#include "remote/kit/protocol_labels.hpp"
#include "remote/kit/wire/wire_test_support.hpp"
#include "tests/support/remote_phone.hpp"

namespace vz::remote::kit {
namespace {

using core::Bytes;
using core::Json;
using vz::testing::RemotePhone;

// GoogleTest builds the fixture anew for each test, so every test has its own computer identity,
// link id and pairing secret and can number its commands from 1. By the time a test body runs, the
// pairing is complete and keys_ holds a value.
class PhoneEnvelope : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here or inside pair() makes GoogleTest skip the test body, so no test goes
    // on with a half-finished pairing.
    ASSERT_TRUE(phone_.started()) << "python3 did not start";
    pair();
  }

  // The computer's side of a QR pairing, checked as the remote link does.
  void pair() {
    const PairingPayload payload{.pairing_id = "0190b3a1-0000-7000-8000-0000000000ee",
                                 .mac_id = mac_.device_id(),
                                 .mac_keys = {.sig_pub = mac_.signing_public_key_bytes(),
                                              .ka_pub = mac_.key_agreement_public_key_bytes()},
                                 .secret = SecretBytes(core::random_bytes(32).value()),
                                 .name = "Workstation"};
    // The phone is given only the URI, so whatever it knows of the computer's ids, keys and secret
    // has passed through encode_qr.
    const Json claim = phone_.call({{"op", "claim"}, {"uri", encode_qr(payload)}});
    phone_keys_ = read_device_public_keys(claim["phone_keys"]).value();
    const std::string phone_id = claim["phone_id"];
    // The transcript is rebuilt from the computer's own values plus the id and keys the phone
    // reported. The tag below matches only if the phone worked from the same seven values.
    const Bytes transcript_bytes =
        transcript(payload.pairing_id, payload.mac_id, phone_id, payload.mac_keys, phone_keys_).value();
    // In a QR pairing the secret itself is the tag key; a typed code needs a derived key instead.
    ASSERT_TRUE(verify_claim(b64url_decode(claim["tag"].get<std::string>()).value(), payload.secret.view(),
                             transcript_bytes));
    EXPECT_EQ(claim["sas"], short_authentication_string(payload.secret.view(), transcript_bytes));

    link_id_ = uuidv7().value();
    const auto shared = mac_.shared_secret(phone_keys_.ka_pub).value();
    // The link id, the key agreement result and the pairing secret all go into the link keys. This
    // waits until the claim has been verified.
    keys_.emplace(derive_link_keys(core::as_bytes(link_id_), shared.view(), payload.secret.view()));
    using enum RemoteScope;
    const LinkGrant grant = LinkGrant::make(link_id_, mac_.device_id(), phone_id, phone_keys_,
                                            {Read, Control, Approve}, mac_, unix_now())
                                .value();
    // Later calls to the phone name the link id but pass no link keys, so the grant is handed over
    // before any of them.
    phone_.call({{"op", "grant"}, {"grant", to_json(grant)}, {"pairing_id", payload.pairing_id}});
  }

  Json phone_command(std::string_view type, const Json& members, std::uint64_t seq) {
    // One clock reading serves both times, so the lifetime is exactly 20 seconds even if the
    // second changes during the call.
    const std::int64_t now = unix_now();
    return phone_.call({{"op", "command"}, {"link_id", link_id_}, {"command_type", type}, {"members", members},
                        {"seq", seq}, {"issued_at", now}, {"expires_at", now + 20}});
  }

  // What the remote link does with a delivery, up to the decoded command.
  std::expected<SignedCommand, RemoteKitError> take_apart(const Bytes& delivery, const Counter& counter) {
    const Envelope envelope = VZ_TRY(Envelope::decode(delivery));
    // The epoch is compared before a key is derived, so an envelope from another epoch ends as a
    // Crypto error without a decryption attempt.
    if (envelope.header.epoch != counter.epoch) return std::unexpected(RemoteKitError::Crypto);
    // A counter without an epoch secret, such as the one for epoch 0, passes none on to the key
    // derivation.
    const auto secret = counter.epoch_secret ? std::optional<core::ByteView>(counter.epoch_secret->view()) : std::nullopt;
    const SecretArray<32> epoch_key = keys_->epoch_key(counter.epoch, secret);
    const ReceivedCommand received = VZ_TRY(envelope.open_received(epoch_key.span()));
    // The signature is checked before the command is decoded, so content the phone did not sign is
    // not interpreted. The lifetime can only be checked afterwards, because it is part of the
    // decoded command.
    VZ_TRY(received.verify_signature(phone_keys_));
    SignedCommand command = VZ_TRY(received.decode());
    VZ_TRY(command.check_lifetime(unix_now()));
    // The type appears both in the header and in the command. A header that names another type
    // than the sealed command is refused.
    if (command.command.wire_type() != envelope.header.type) return std::unexpected(RemoteKitError::Malformed);
    return command;
  }

  RemotePhone phone_{VZ_REMOTE_PHONE_SCRIPT};
  DeviceIdentity mac_ = new_software_identity().value();
  DevicePublicKeys phone_keys_;
  std::string link_id_;
  // Empty until pair() has derived the keys; take_apart dereferences it without a check.
  std::optional<LinkKeys> keys_;
  // The link starts at epoch 0 with no epoch secret. The rekey test leaves this counter alone and
  // sets up a second one.
  Counter counter_{.epoch = 0, .opened_at = unix_now()};
};

TEST_F(PhoneEnvelope, EveryCommandThePhoneSealsOpensVerifiesAndDecodes) {
  // Each row holds a wire type and the members the phone puts into that command. A ping has no
  // members and passes an empty object.
  const Json cases[][2] = {
      {"resource.request", {{"request", {{"operation", "files.read"}, {"workspaceID", "w"}, {"path", "a.txt"}}}}},
      {"chat.send", {{"threadID", "t"}, {"text", "hello"}}},
      {"chat.start", {{"text", "go"}}},
      {"chat.stop", {{"threadID", "t"}}},
      {"approval.decide", {{"approvalID", "a"}, {"threadID", "t"}, {"decision", "allowOnce"}, {"nonce", "n"}}},
      {"routine.run", {{"routineID", "r"}}},
      {"thread.fetch", {{"threadID", "t"}}},
      {"rekey", {{"epoch", 1}, {"ephemeralPub", "AAAA"}}},
      {"ping", Json::object()},
  };
  std::uint64_t seq = 0;
  for (const auto& c : cases) {
    const Json sealed = phone_command(c[0].get<std::string>(), c[1], ++seq);
    const auto command = take_apart(RemotePhone::unblob(sealed["envelope"]), counter_);
    ASSERT_TRUE(command) << c[0];
    // The phone reports the command id beside the envelope, so this compares the id it says it
    // sealed with the one found inside.
    EXPECT_EQ(command->cmd_id, sealed["cmd_id"]);
    EXPECT_EQ(command->link_id, link_id_);
    EXPECT_EQ(command->command.wire_type(), c[0]);
  }
}

TEST_F(PhoneEnvelope, EveryEventSealedHereOpensInThePhone) {
  using namespace wire;
  // Epoch 0 has no epoch secret, so the epoch number is the only argument.
  const SecretArray<32> epoch_key = keys_->epoch_key(0);
  const std::vector<RemoteEvent> events = {
      {SnapshotEvent{wire::testing::full_snapshot()}},
      {ThreadUpsert{wire::testing::full_thread()}},
      {ThreadDelta{.thread_id = "thread-1", .delta = ItemDelta{"i", "more"}}},
      {ThreadStatusChange{.thread_id = "thread-1", .status = RemoteThreadStatus::Running}},
      {ApprovalOpened{wire::testing::full_approval()}},
      {ApprovalResolved{.approval_id = "approval-1", .thread_id = "thread-1", .by = DecidedBy::Phone}},
      {AgentActivity{.agents = {wire::testing::full_agent()}, .panes = {wire::testing::full_pane()}}},
      {RoutineState{.routines = {wire::testing::full_routine()}}},
      {Presence{.online = true, .mac_name = "m", .app_version = "v"}},
      {CommandResultEvent{{.cmd_id = "c", .outcome = RemoteCommandOutcome::Ok}}},
      {ResourceResultEvent{ResourceResult::make("c", ResourceKind::GitStatus)}},
  };
  std::uint64_t seq = 0;
  for (const RemoteEvent& event : events) {
    // The event takes the same path in reverse: sealed under the epoch key with the computer's
    // device id as sender, encoded, then opened by the phone. The sequence number rises with each
    // event and is read back from the header below.
    const Envelope sealed = seal_event(event, link_id_, mac_.device_id(), 0, ++seq, epoch_key.span()).value();
    const Json opened = phone_.call({{"op", "open"}, {"envelope", RemotePhone::blob(sealed.encode().value())}});
    EXPECT_EQ(opened["event"]["type"], event.wire_type());
    EXPECT_EQ(opened["header"]["seq"], seq);
  }
}

TEST_F(PhoneEnvelope, ARekeyMovesBothSidesToTheNextEpoch) {
  const Json asked = phone_.call({{"op", "rekey"}, {"link_id", link_id_}, {"seq", 1}, {"issued_at", unix_now()}});
  // The request to change keys still travels under epoch 0, so it is opened with the old counter.
  const SignedCommand command = take_apart(RemotePhone::unblob(asked["envelope"]), counter_).value();
  const auto& rekey = std::get<wire::Rekey>(command.command.value);
  ASSERT_EQ(rekey.epoch, 1u);
  const RekeyEphemeral ours = RekeyEphemeral::generate().value();
  // The secret comes from our fresh private key and the phone's ephemeral public key. The phone
  // can reach the same value only once it has our public key, which the adopt call delivers.
  const SecretArray<32> secret = ours.epoch_secret(b64url_decode(rekey.ephemeral_pub).value()).value();
  // The new epoch gets a counter of its own, so the old one stays available for the comparison
  // below.
  const Counter pending{.epoch = 1, .opened_at = unix_now(), .epoch_secret = SecretBytes(secret.view())};
  EXPECT_EQ(phone_.call({{"op", "adopt"}, {"link_id", link_id_}, {"public", b64url_encode(ours.public_key())}})["epoch"], 1);

  const Json ping = phone_command("ping", Json::object(), 2);
  // One envelope is tried against both counters. The old counter refuses it at the epoch
  // comparison in take_apart, before any key is used.
  EXPECT_TRUE(take_apart(RemotePhone::unblob(ping["envelope"]), pending));
  EXPECT_FALSE(take_apart(RemotePhone::unblob(ping["envelope"]), counter_)) << "the old epoch cannot open it";
  // The other direction is checked too: an event sealed here under the new epoch must open in the
  // phone.
  const SecretArray<32> new_key = keys_->epoch_key(1, secret.view());
  const Envelope event =
      seal_event({wire::Presence{.online = true}}, link_id_, mac_.device_id(), 1, 3, new_key.span()).value();
  EXPECT_EQ(phone_.call({{"op", "open"}, {"envelope", RemotePhone::blob(event.encode().value())}})["header"]["epoch"], 1);
}

TEST_F(PhoneEnvelope, AClaimByTypedCodeVerifiesUnderTheCodeKey) {
  const std::string code = make_code().value();
  const std::string pairing_id = "0190b3a1-0000-7000-8000-0000000000c0";
  const DevicePublicKeys mac_keys{.sig_pub = mac_.signing_public_key_bytes(),
                                  .ka_pub = mac_.key_agreement_public_key_bytes()};
  // A code such as "7KQ49MZT" becomes "7kq4 - 9mzt" once lower-cased, so the claim succeeds only
  // if the phone normalises as this side does.
  std::string typed = code.substr(0, 4) + " - " + code.substr(4);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A code carries no ids or keys, unlike the QR URI, so the call supplies them separately.
  const Json claim = phone_.call({{"op", "claim"}, {"code", typed}, {"pairing_id", pairing_id},
                                  {"mac_id", mac_.device_id()}, {"mac_keys", to_json(mac_keys)}});
  const Bytes transcript_bytes =
      transcript(pairing_id, mac_.device_id(), claim["phone_id"].get<std::string>(), mac_keys, phone_keys_).value();
  const Bytes tag = b64url_decode(claim["tag"].get<std::string>()).value();
  const auto code_key = [&](std::string_view c) {
    // The pairing id goes into the derivation, so the same code gives a different key in another
    // pairing.
    return hkdf_sha256_32(core::as_bytes(kPairCodeLabel), core::as_bytes(normalize_code(c)), core::as_bytes(pairing_id));
  };
  EXPECT_TRUE(verify_claim(tag, code_key(code).view(), transcript_bytes));
  EXPECT_EQ(claim["sas"], short_authentication_string(code_key(code).view(), transcript_bytes));
  // The last character is swapped for a different one that is still in the alphabet. Normalising
  // therefore keeps all eight, and the key differs because of the code and not its length.
  const std::string other = code.substr(0, 7) + (code[7] == '2' ? "3" : "2");
  EXPECT_FALSE(verify_claim(tag, code_key(other).view(), transcript_bytes));
}

TEST_F(PhoneEnvelope, TamperedEnvelopesFailAsTheyShould) {
  const Bytes good = RemotePhone::unblob(phone_command("ping", Json::object(), 1)["envelope"]);
  // The untouched envelope must pass first; otherwise the refusals below would prove nothing about
  // the tampering.
  ASSERT_TRUE(take_apart(good, counter_));
  struct Case {
    std::string_view how;
    std::vector<RemoteKitError> errors;
  } cases[] = {
      {"header", {RemoteKitError::Malformed, RemoteKitError::Serialization, RemoteKitError::Crypto}},
      {"ciphertext", {RemoteKitError::Crypto}},
      {"spaced", {RemoteKitError::Malformed}},
      {"from", {RemoteKitError::Crypto}},
  };
  for (const Case& c : cases) {
    const Bytes tampered = RemotePhone::unblob(
        phone_.call({{"op", "tamper"}, {"envelope", RemotePhone::blob(good)}, {"how", c.how}})["envelope"]);
    const auto result = take_apart(tampered, counter_);
    ASSERT_FALSE(result) << c.how;
    // An altered header may be refused for any of three reasons, so the error is looked up in a
    // list. The other cases allow exactly one.
    EXPECT_NE(std::ranges::find(c.errors, result.error()), c.errors.end()) << c.how;
  }
  // A command signed for its lifetime cap plus one second is refused here.
  const std::int64_t now = unix_now();
  const Json stale = phone_.call({{"op", "command"}, {"link_id", link_id_}, {"command_type", "ping"},
                                  {"members", Json::object()}, {"seq", 9}, {"issued_at", now}, {"expires_at", now + 31}});
  // The phone sealed this command itself and it has not yet expired, so its 31-second span is the
  // only reason for refusal.
  const auto refused = take_apart(RemotePhone::unblob(stale["envelope"]), counter_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RemoteKitError::LifetimeRejected);
}

}  // namespace
}  // namespace vz::remote::kit
