/*
 * Exercises envelopes from sealing through encoding, decoding and opening, then breaks them one
 * rule at a time and checks which error comes back. A shared key and a standard header keep the
 * cases comparable, and with_header_text builds envelopes by hand where encode could not produce
 * the wanted bytes. Such hand-made envelopes carry zero bytes for ciphertext, which is enough
 * because decode does not check the tag. The last test seals events and compares the routing
 * fields in their headers.
 */
#include "remote/kit/envelope.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/kit/link_crypto.hpp"
#include "remote/kit/link_encoding.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote::kit {
namespace {

using core::Bytes;
using vz::testing::error_of;

// Derived once from fixed inputs and kept for the whole run, so the spans taken from the returned
// reference stay valid.
const SecretArray<32>& epoch_key() {
  static const SecretArray<32> key =
      derive_link_keys(core::as_bytes("0190b3a1-0000-7000-8000-000000000001"), Bytes(32, 1), Bytes(32, 2)).epoch_key(0);
  return key;
}

// Returns a new, equal header on each call, so a test can give one to seal and compare the result
// with another.
Header header(EnvelopeSender from = EnvelopeSender::Phone) {
  return Header{.link_id = "0190b3a1-0000-7000-8000-000000000001",
                .mac_id = "0190b3a1-0000-7000-8000-0000000000ff",
                .from = from,
                .epoch = 0,
                .seq = 7,
                .type = "ping",
                .cmd_id = "cmd-1"};
}

// An envelope's bytes with its header text replaced (length fixed up).
Bytes with_header_text(std::string_view text, Bytes ciphertext = Bytes(16, 0)) {
  // Writes the length without any limit check and the text as it stands, which lets tests present
  // headers that encode would not write. The default 16 zero bytes are the shortest ciphertext
  // decode accepts.
  Bytes out = {1, static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

TEST(Envelope, RoundTripsAndBindsItsHeader) {
  const Bytes plaintext = core::to_bytes(R"({"cmd_id":"cmd-1"})");
  const Envelope sealed = seal(plaintext, header(), epoch_key().span()).value();
  const Bytes bytes = sealed.encode().value();
  const std::string canonical = header().canonical_bytes().value();
  ASSERT_EQ(bytes.size(), 3 + canonical.size() + plaintext.size() + 16);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(core::as_text(core::ByteView(bytes).subspan(3, canonical.size())), canonical);
  // Spelled out in full to fix the canonical form: members sorted by name, no spaces, and unset
  // optionals such as thread_id left out.
  EXPECT_EQ(canonical, R"({"cmd_id":"cmd-1","epoch":0,"from":"phone","link_id":"0190b3a1-0000-7000-8000-000000000001",)"
                       R"("mac_id":"0190b3a1-0000-7000-8000-0000000000ff","seq":7,"type":"ping","v":1})");
  const Envelope decoded = Envelope::decode(bytes).value();
  EXPECT_EQ(decoded.header, header());
  EXPECT_EQ(open(decoded, epoch_key().span()).value(), plaintext);
  const Bytes aad = decoded.aad().value();
  EXPECT_EQ(aad[0], 1);
  EXPECT_EQ(core::as_text(core::ByteView(aad).subspan(1)), canonical);

  // Every single-byte change fails to decode or to open; none opens to
  // another plaintext.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    Bytes changed = bytes;
    // Flipping the lowest bit can leave a well-formed envelope: the 7 of seq becomes 6, which
    // still decodes as canonical. Only the tag catches that, so a successful decode is followed by
    // open.
    changed[i] ^= 0x01;
    auto envelope = Envelope::decode(changed);
    if (envelope) {
      EXPECT_FALSE(open(*envelope, epoch_key().span())) << "byte " << i;
    }
  }
}

TEST(Envelope, SealsEachDirectionUnderItsOwnKey) {
  const Bytes plaintext = core::to_bytes("same");
  // Plaintext, epoch and seq are the same on both sides, leaving only the sender to make the
  // ciphertexts differ.
  const Envelope mac = seal(plaintext, header(EnvelopeSender::Mac), epoch_key().span()).value();
  const Envelope phone = seal(plaintext, header(EnvelopeSender::Phone), epoch_key().span()).value();
  EXPECT_NE(mac.ciphertext, phone.ciphertext);
  // Relabels the computer's ciphertext as the phone's, as a reflected message would be; key and
  // additional data both change, so the tag fails.
  EXPECT_EQ(error_of(open(Envelope{header(EnvelopeSender::Phone), mac.ciphertext}, epoch_key().span())),
            RemoteKitError::Crypto);
  EXPECT_EQ(error_of(open(Envelope{header(EnvelopeSender::Mac), phone.ciphertext}, epoch_key().span())),
            RemoteKitError::Crypto);
  // Calls open directly, without decode's own length check, to show that less than a tag is
  // Malformed and not Crypto.
  EXPECT_EQ(error_of(open(Envelope{header(), Bytes(15, 0)}, epoch_key().span())), RemoteKitError::Malformed);
}

TEST(Envelope, HoldsItsSizeLimits) {
  const Envelope empty = seal({}, header(), epoch_key().span()).value();
  // An empty payload is allowed and leaves just the tag.
  EXPECT_EQ(empty.ciphertext.size(), 16u);
  EXPECT_TRUE(open(Envelope::decode(empty.encode().value()).value(), epoch_key().span()).value().empty());
  const Bytes largest(kMaxPayloadSize, 0x61);
  const Envelope big = seal(largest, header(), epoch_key().span()).value();
  EXPECT_EQ(open(Envelope::decode(big.encode().value()).value(), epoch_key().span()).value(), largest);
  EXPECT_EQ(error_of(seal(Bytes(kMaxPayloadSize + 1, 0), header(), epoch_key().span())),
            RemoteKitError::PayloadTooLarge);

  // A header of exactly 2,048 canonical bytes, then one more.
  Header wide = header();
  // Setting an empty value first counts the member's name, quotes and comma, so the next line can
  // fill the exact remainder. Each t takes one byte, with no escaping.
  wide.thread_id = "";
  wide.thread_id = std::string(kMaxHeaderSize - wide.canonical_bytes()->size(), 't');
  ASSERT_EQ(wide.canonical_bytes()->size(), kMaxHeaderSize);
  const Bytes at_limit = Envelope{wide, Bytes(16, 0)}.encode().value();
  EXPECT_EQ(Envelope::decode(at_limit).value().header, wide);
  wide.thread_id->push_back('t');
  EXPECT_EQ(error_of(Envelope{wide, Bytes(16, 0)}.encode()), RemoteKitError::HeaderTooLarge);
  Bytes long_field = at_limit;
  // 0x0801 is 2,049, one over the header limit, while the bytes behind it are unchanged.
  long_field[1] = 0x08;
  long_field[2] = 0x01;
  EXPECT_EQ(error_of(Envelope::decode(long_field)), RemoteKitError::Malformed);

  const std::string canonical = header().canonical_bytes().value();
  // One byte too much ciphertext, but with a header this short the whole stays under the envelope
  // limit, so decode gets as far as its last check.
  EXPECT_EQ(error_of(Envelope::decode(with_header_text(canonical, Bytes(kMaxCiphertextSize + 1, 0)))),
            RemoteKitError::PayloadTooLarge);
  Bytes too_long = at_limit;
  // resize adds zero bytes up to 264,212, one more than the limit.
  too_long.resize(kMaxEnvelopeSize + 1);
  EXPECT_EQ(error_of(Envelope::decode(too_long)), RemoteKitError::Malformed) << "longer than any envelope";
  EXPECT_EQ(error_of(Envelope::decode(with_header_text(canonical, Bytes(15, 0)))), RemoteKitError::Malformed);
  // Two bytes cannot hold the version and the length.
  EXPECT_EQ(error_of(Envelope::decode(Bytes{1, 0})), RemoteKitError::Malformed);
}

TEST(Envelope, RefusesEveryHeaderThatIsNotCanonical) {
  const std::string good = header().canonical_bytes().value();
  // Shows that the unedited text is accepted, so the refusals below come from the edits.
  ASSERT_TRUE(Envelope::decode(with_header_text(good)));
  // Cases expecting Malformed still read as a header but are rewritten differently: a leading
  // space, swapped members, an explicit null, an unknown member, an escaped hyphen. Those
  // expecting Serialization do not read at all, such as an epoch of 4,294,967,296, one more than
  // 32 bits hold, or a second v. The remaining case changes the final 1 of v to 2.
  struct Case {
    std::string text;
    RemoteKitError error;
  } cases[] = {
      {" " + good, RemoteKitError::Malformed},
      {std::string(R"({"epoch":0,"cmd_id":"cmd-1",)") + good.substr(std::string(R"({"cmd_id":"cmd-1","epoch":0,)").size()),
       RemoteKitError::Malformed},
      {good.substr(0, good.size() - 1) + R"(,"thread_id":null})", RemoteKitError::Malformed},
      {good.substr(0, good.size() - 1) + R"(,"zz":1})", RemoteKitError::Malformed},
      {std::string(R"({"cmd_id":"cmd\u002d1",)") + good.substr(std::string(R"({"cmd_id":"cmd-1",)").size()),
       RemoteKitError::Malformed},
      {good.substr(0, good.size() - 2) + "2}", RemoteKitError::unsupported_version(2)},
      {std::string(R"({"cmd_id":"cmd-1","epoch":4294967296,)") +
           good.substr(std::string(R"({"cmd_id":"cmd-1","epoch":0,)").size()),
       RemoteKitError::Serialization},
      {good.substr(0, good.size() - 1) + R"(,"v":1})", RemoteKitError::Serialization},
      {"", RemoteKitError::Serialization},
      {"[]", RemoteKitError::Serialization},
      {good + "x", RemoteKitError::Serialization},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(Envelope::decode(with_header_text(c.text))), c.error) << c.text;
  Bytes version_two = with_header_text(good);
  // Changes only the outer version byte; the header inside still says 1, so this tests the first
  // of the two version checks.
  version_two[0] = 2;
  EXPECT_EQ(error_of(Envelope::decode(version_two)), RemoteKitError::unsupported_version(2));
}

TEST(SealEvent, RoutesEachEventByItsHeader) {
  using namespace wire;
  const RemoteApproval approval{.id = "ap", .thread_id = "th", .risk = RemoteApprovalRisk::FileChange};
  // An event together with the routing fields its header should carry; nullopt means the field
  // must stay unset.
  struct Case {
    RemoteEvent event;
    std::optional<std::string> thread;
    std::optional<std::string> approval;
    std::optional<RemoteApprovalRisk> risk;
  } cases[] = {
      {{ApprovalOpened{approval}}, "th", "ap", RemoteApprovalRisk::FileChange},
      {{ApprovalResolved{.approval_id = "ap", .thread_id = "th"}}, "th", "ap", std::nullopt},
      {{ThreadUpsert{RemoteThread{.id = "th"}}}, "th", std::nullopt, std::nullopt},
      {{ThreadDelta{.thread_id = "th"}}, "th", std::nullopt, std::nullopt},
      {{ThreadStatusChange{.thread_id = "th"}}, "th", std::nullopt, std::nullopt},
      {{Presence{.online = true}}, std::nullopt, std::nullopt, std::nullopt},
      {{CommandResultEvent{{.cmd_id = "c"}}}, std::nullopt, std::nullopt, std::nullopt},
      {{SnapshotEvent{}}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The key was derived for epoch 0 although the header says 3: seal_event uses the key it is
    // given, and matching it to the epoch is up to the caller.
    const Envelope sealed = seal_event(c.event, "link", "mac", 3, 9, epoch_key().span(), 1'700'000'000).value();
    const Header& h = sealed.header;
    EXPECT_EQ(h.type, c.event.wire_type());
    EXPECT_EQ(h.from, EnvelopeSender::Mac);
    EXPECT_EQ(h.epoch, 3u);
    EXPECT_EQ(h.seq, 9u);
    EXPECT_EQ(h.expires_at, 1'700'000'000);
    EXPECT_EQ(h.thread_id, c.thread) << h.type;
    EXPECT_EQ(h.approval_id, c.approval) << h.type;
    EXPECT_EQ(h.risk, c.risk) << h.type;
    // Holds even for the command result, whose body does carry a cmd_id.
    EXPECT_FALSE(h.cmd_id);
    EXPECT_EQ(core::as_text(open(sealed, epoch_key().span()).value()), canonical_json(c.event).value());
  }
}

}  // namespace
}  // namespace vz::remote::kit
