/*
 * Signs sample commands with a throwaway software identity and follows them through parsing,
 * signature checks, decoding and lifetime checks. The fixture builds the JSON object, signs its
 * canonical text and sends it back through real text, so a test starts from bytes as a receiver
 * would. Tests then damage one member at a time and compare the exact error: Crypto from the
 * signature path, Serialization from parsing and decoding.
 */
#include "remote/kit/signed_command.hpp"

#include <string>

#include <gtest/gtest.h>

#include "remote/kit/link_encoding.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote::kit {
namespace {

using core::Json;
using vz::testing::error_of;

// The clock of these tests. Two expected strings below spell out 1700000000 and 1700000020, so
// changing this value means changing them too.
constexpr std::int64_t kNow = 1'700'000'000;

class SignedCommandTest : public ::testing::Test {
 protected:
  // A command object signed by the phone over its own five members.
  Json signed_object(const Json& command, std::int64_t issued_at = kNow, std::int64_t expires_at = kNow + 20) {
    Json object = {{"cmd_id", "cmd-1"}, {"link_id", "link-1"}, {"command", command},
                   {"issued_at", issued_at}, {"expires_at", expires_at}};
    // Taken while the object holds just the five signed members; adding `sig` first would put the
    // signature inside its own input.
    const std::string input = canonical_text(object).value();
    object["sig"] = b64url_encode(phone_.sign(core::as_bytes(input)).value());
    return object;
  }
  ReceivedCommand received(const Json& object) {
    // Goes through text rather than wrapping the Json directly, so the parser is tested as well.
    // Input it refuses makes value() throw and fails the test.
    const std::string text = core::write_json(object);
    return ReceivedCommand::from_plaintext(core::as_bytes(text)).value();
  }
  DevicePublicKeys keys() const {
    return {.sig_pub = phone_.signing_public_key_bytes(), .ka_pub = phone_.key_agreement_public_key_bytes()};
  }

  // gtest builds a new fixture for each test, so signatures and keys() agree within a test but not
  // across tests.
  DeviceIdentity phone_ = new_software_identity().value();
  const Json ping_ = {{"type", "ping"}};
};

TEST_F(SignedCommandTest, VerifiesOverTheRawMembersWhateverTheirOrder) {
  const Json object = signed_object({{"type", "chat.send"}, {"threadID", "t"}, {"text", "hi"}, {"later", 1}});
  EXPECT_TRUE(received(object).verify_signature(keys()));
  // Reordered, spaced and with an unknown top-level member: still valid.
  const std::string reordered =
      R"({ "v": 2, "sig": ")" + object["sig"].get<std::string>() +
      R"(", "expires_at": 1700000020, "command": {"later": 1, "text": "hi", "threadID": "t", "type": "chat.send"},)"
      R"( "link_id": "link-1", "issued_at": 1700000000, "cmd_id": "cmd-1" })";
  EXPECT_TRUE(ReceivedCommand::from_plaintext(core::as_bytes(reordered))->verify_signature(keys()));

  // `later` is unknown to chat.send but still signed: changing it from 1 to 2 changes the
  // canonical text and must break the signature.
  Json changed_unknown = object;
  changed_unknown["command"]["later"] = 2;
  Json padded = object;
  // Two equals signs are the padding that 64 bytes would get in base64 (86 characters plus 2). The
  // signature bytes are unchanged, yet the padded spelling is refused.
  padded["sig"] = object["sig"].get<std::string>() + "==";
  // One byte below and one above 64, both well-formed base64url, so the length is what is being
  // tested.
  Json short_sig = object;
  short_sig["sig"] = b64url_encode(core::Bytes(63, 1));
  Json long_sig = object;
  long_sig["sig"] = b64url_encode(core::Bytes(65, 1));
  Json no_expiry = object;
  no_expiry.erase("expires_at");
  Json number_sig = object;
  number_sig["sig"] = 5;
  for (const Json& bad : {changed_unknown, padded, short_sig, long_sig, no_expiry, number_sig}) {
    EXPECT_EQ(error_of(received(bad).verify_signature(keys())), RemoteKitError::Crypto) << bad.dump();
  }
  EXPECT_EQ(error_of(received(no_expiry).signing_input()), RemoteKitError::Crypto);
}

TEST_F(SignedCommandTest, KeepsTheLastOfARepeatedMember) {
  const Json object = signed_object(ping_);
  std::string text = core::write_json(object);
  // Position 1 is just after the opening brace, so "first" precedes the signed "cmd-1" and the
  // later value has to win.
  text.insert(1, R"("cmd_id":"first",)");
  const ReceivedCommand command = ReceivedCommand::from_plaintext(core::as_bytes(text)).value();
  EXPECT_EQ(command.raw()["cmd_id"], "cmd-1");
  EXPECT_TRUE(command.verify_signature(keys()));
  for (std::string_view bad : {"[]", "\"x\"", "{} x", "{"}) {
    EXPECT_EQ(error_of(ReceivedCommand::from_plaintext(core::as_bytes(bad))), RemoteKitError::Serialization) << bad;
  }
}

TEST_F(SignedCommandTest, DecodesAllOrNothing) {
  const SignedCommand decoded = received(signed_object(ping_)).decode().value();
  EXPECT_EQ(decoded.cmd_id, "cmd-1");
  EXPECT_EQ(decoded.command.wire_type(), "ping");
  EXPECT_FALSE(decoded.attestation);
  // Attestation is set after signing because it lies outside the signed members. Null and a string
  // decode; the number 3 below does not.
  for (const Json& attestation : {Json(nullptr), Json("token")}) {
    Json object = signed_object(ping_);
    object["attestation"] = attestation;
    EXPECT_TRUE(received(object).decode()) << attestation.dump();
  }
  Json number = signed_object(ping_);
  number["attestation"] = 3;
  Json bad_command = signed_object({{"type", "chat.send"}});
  Json no_sig = signed_object(ping_);
  no_sig.erase("sig");
  Json float_time = signed_object(ping_);
  float_time["issued_at"] = 1.5;
  for (const Json& bad : {number, bad_command, no_sig, float_time}) {
    EXPECT_EQ(error_of(received(bad).decode()), RemoteKitError::Serialization) << bad.dump();
  }
}

TEST_F(SignedCommandTest, ChecksLifetimesByTheCapOfEachType) {
  const Json decide = {{"type", "approval.decide"}, {"approvalID", "a"}, {"threadID", "t"},
                       {"decision", "allowOnce"}, {"nonce", "n"}};
  // Times are offsets from kNow. The decide rows span 1800 seconds and then 1801, so the cap is
  // 1800; ping stops at 30 and chat.stop at 120. Ping at -30..0 passes, so expiry equal to now
  // still counts as alive, while -31..-1 has an allowed span but has expired. A lead of 60 passes
  // and 61 fails.
  struct Case {
    Json command;
    std::int64_t issued;
    std::int64_t expires;
    bool passes;
  } cases[] = {
      {decide, kNow - 10, kNow + 1790, true},
      {decide, kNow - 10, kNow + 1791, false},
      {ping_, kNow + 60, kNow + 60, true},
      {ping_, kNow + 61, kNow + 61, false},
      {ping_, kNow - 30, kNow, true},
      {ping_, kNow - 31, kNow - 1, false},
      {ping_, kNow, kNow + 30, true},
      {ping_, kNow, kNow + 31, false},
      {{{"type", "chat.stop"}, {"threadID", "t"}}, kNow, kNow + 120, true},
      {{{"type", "chat.stop"}, {"threadID", "t"}}, kNow, kNow + 121, false},
      {ping_, kNow, kNow - 1, false},
      {ping_, -1, 5, false},
  };
  for (const Case& c : cases) {
    // decode() has to succeed even for the rows that fail, negative issue time included: time
    // rules belong to check_lifetime.
    const SignedCommand command = received(signed_object(c.command, c.issued, c.expires)).decode().value();
    EXPECT_EQ(command.check_lifetime(kNow).has_value(), c.passes)
        << c.command["type"] << " " << c.issued - kNow << " " << c.expires - kNow;
  }
}

TEST_F(SignedCommandTest, RebuildsTheSigningInputFromTypedValues) {
  const Json start = {{"type", "chat.start"}, {"text", "go"}};
  const ReceivedCommand command = received(signed_object(start));
  const SignedCommand decoded = command.decode().value();
  // The two inputs match because this command has no unknown members. One such as `later` would
  // survive in the raw input but be lost from the typed values.
  EXPECT_EQ(SignedCommand::signing_input_for(decoded.cmd_id, decoded.link_id, decoded.command, decoded.issued_at,
                                             decoded.expires_at)
                .value(),
            command.signing_input().value());
  // Keys are sorted at both levels, so `text` precedes `type` here even though to_json writes
  // `type` first.
  EXPECT_EQ(command.signing_input().value(),
            R"({"cmd_id":"cmd-1","command":{"text":"go","type":"chat.start"},"expires_at":1700000020,)"
            R"("issued_at":1700000000,"link_id":"link-1"})");
}

}  // namespace
}  // namespace vz::remote::kit
