/*
 * Follows a grant from signing to storage: what make() puts in order and signs, which edits make
 * verify() fail, and which JSON shapes read back to an equal grant. The last test covers the scope
 * names a grant may hold. The fixture's computer identity does the signing, and expected text
 * holding the phone's keys is built from the fixture's values.
 */
#include "remote/kit/link_grant.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/text/encoding.hpp"
#include "remote/kit/kit_test_support.hpp"
#include "remote/kit/link_encoding.hpp"
#include "tests/support/error_of.hpp"

namespace vz::remote::kit {
namespace {

using core::Json;
using testing::rfc_identity;
using vz::testing::error_of;

class LinkGrantTest : public ::testing::Test {
 protected:
  // Only the scopes vary between calls, so within one test two grants can differ in signature only
  // through them.
  LinkGrant make(std::vector<RemoteScope> scopes) {
    return LinkGrant::make("0190b3a1-0000-7000-8000-0000000000aa", mac_.device_id(), "phone-1", phone_keys_,
                           std::move(scopes), mac_, 1'700'000'000)
        .value();
  }
  core::ByteView mac_key() const { return mac_.signing_public_key_bytes(); }

  DeviceIdentity mac_ = rfc_identity();
  // The two keys come from unrelated identities, which works because a grant merely carries the
  // public halves and never pairs them.
  DevicePublicKeys phone_keys_{.sig_pub = new_software_identity()->signing_public_key_bytes(),
                               .ka_pub = new_software_identity()->key_agreement_public_key_bytes()};
};

TEST_F(LinkGrantTest, SortsItsScopesAndSignsTheCanonicalMembers) {
  using enum RemoteScope;
  const LinkGrant grant = make({GitWrite, Read, Read, Control});
  EXPECT_EQ(grant.scopes, (std::vector<RemoteScope>{Read, Control, GitWrite}));
  EXPECT_EQ(grant.epoch, 0u);
  // 64 signature bytes are 21 groups of three and one byte over: 21 * 4 + 2 = 86 characters
  // without padding.
  EXPECT_EQ(grant.mac_signature.size(), 86u);
  EXPECT_TRUE(grant.verify(mac_key()));

  const std::string input = grant.signing_input().value();
  // Keys stand in byte order at both levels, so phone_id comes before phone_keys and ka_pub before
  // sig_pub, whatever order the struct declares.
  const std::string expected = R"({"created_at":1700000000,"epoch":0,"link_id":"0190b3a1-0000-7000-8000-0000000000aa",)"
                               R"("mac_id":")" + mac_.device_id() + R"(","phone_id":"phone-1","phone_keys":{"ka_pub":")" +
                               b64url_encode(phone_keys_.ka_pub) + R"(","sig_pub":")" +
                               b64url_encode(phone_keys_.sig_pub) + R"("},"scopes":["read","control","git:write"]})";
  EXPECT_EQ(input, expected);
  EXPECT_EQ(input.find("mac_signature"), std::string::npos);
  // Equal signatures need both the same signed text and a nonce derived from key and message; a
  // random nonce would give a different signature each time.
  EXPECT_EQ(make({Control, Read, GitWrite}).mac_signature, grant.mac_signature) << "signatures are deterministic";

  LinkGrant reordered = grant;
  reordered.scopes = {GitWrite, Control, Read};
  EXPECT_TRUE(reordered.verify(mac_key()));
}

TEST_F(LinkGrantTest, AnyChangedMemberOrBadSignatureFailsToVerify) {
  const LinkGrant grant = make({RemoteScope::Read, RemoteScope::Control});
  std::vector<std::pair<std::string_view, LinkGrant>> changed;
  // Each edit starts from a fresh copy of the good grant, so a failure to verify can be put down
  // to that one change.
  auto change = [&](std::string_view name, auto edit) {
    LinkGrant copy = grant;
    edit(copy);
    changed.emplace_back(name, copy);
  };
  change("created_at", [](LinkGrant& g) { g.created_at += 1; });
  change("epoch", [](LinkGrant& g) { g.epoch = 1; });
  change("scope", [](LinkGrant& g) { g.scopes.push_back(RemoteScope::Manage); });
  // One flipped bit in the key-agreement key, which takes no part in checking the signature but is
  // covered by it.
  change("phone key", [](LinkGrant& g) { g.phone_keys.ka_pub[0] ^= 1; });
  change("phone id", [](LinkGrant& g) { g.phone_id += "x"; });
  change("link id", [](LinkGrant& g) { g.link_id[0] = 'f'; });
  change("mac id", [](LinkGrant& g) { g.mac_id.clear(); });
  // The very same signature bytes in the standard alphabet: the text form alone must be enough to
  // refuse them.
  const std::string standard = core::base64_encode(b64url_decode(grant.mac_signature).value());
  change("padded", [](LinkGrant& g) { g.mac_signature += "=="; });
  change("standard base64", [&](LinkGrant& g) { g.mac_signature = standard; });
  change("empty signature", [](LinkGrant& g) { g.mac_signature.clear(); });
  for (const auto& [name, copy] : changed) EXPECT_FALSE(copy.verify(mac_key())) << name;

  const core::Bytes key(mac_key().begin(), mac_key().end());
  // A leading 0x04 marks an uncompressed point in the usual 65-byte form; verify() takes only the
  // bare 64 bytes.
  core::Bytes longer = {0x04};
  longer.insert(longer.end(), key.begin(), key.end());
  EXPECT_FALSE(grant.verify(longer));
  EXPECT_FALSE(grant.verify(core::ByteView(key).first(33)));
  // This key has the right size, so it gets past the length check and fails on the signature
  // itself.
  EXPECT_FALSE(grant.verify(phone_keys_.sig_pub));
}

TEST_F(LinkGrantTest, ReadsTheObjectOrTheArrayOfItsEightMembers) {
  const LinkGrant grant = make({RemoteScope::Read, RemoteScope::FilesWrite});
  const Json written = to_json(grant);
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  // link_id comes first, not created_at: the sorted order belongs to the signed text, while the
  // stored form keeps the order of the field table.
  EXPECT_EQ(keys, (std::vector<std::string>{"link_id", "mac_id", "phone_id", "phone_keys", "scopes", "epoch",
                                            "created_at", "mac_signature"}));
  EXPECT_EQ(written["scopes"], Json::array({"read", "files:write"}));
  EXPECT_EQ(read_link_grant(written).value(), grant);
  Json extra = written;
  extra["note"] = "ignored";
  EXPECT_EQ(read_link_grant(extra).value(), grant);
  Json array = Json::array();
  for (const auto& [name, value] : written.items()) array.push_back(value);
  EXPECT_EQ(read_link_grant(array).value(), grant);

  Json missing = written;
  // The struct gives epoch a default of 0, yet a text without it is refused and not filled in.
  missing.erase("epoch");
  EXPECT_EQ(error_of(read_link_grant(missing)).message, "missing field `epoch`");
  std::string twice = core::write_json(written);
  // Position 1 is just after the opening brace, so the true created_at comes second. A reader
  // keeping the last value would accept this text.
  twice.insert(1, R"("created_at":1,)");
  EXPECT_FALSE(parse_link_grant(twice));
  Json unknown_scope = written;
  // One unknown name refuses the whole grant; the known scope beside it is not kept.
  unknown_scope["scopes"] = Json::array({"read", "write"});
  EXPECT_FALSE(read_link_grant(unknown_scope));
  Json short_key = written;
  short_key["phone_keys"]["ka_pub"] = b64url_encode(core::Bytes(65, 4));
  EXPECT_EQ(error_of(read_link_grant(short_key)).message, "device public keys must be 64 bytes");
}

TEST(RemoteScope, ReadsExactlyItsEightNames) {
  for (std::size_t i = 0; i < kRemoteScopeNames.size(); ++i) {
    // Ties the position of each name to the enumerator's value, so the name table and the enum
    // must be reordered together.
    EXPECT_EQ(read_remote_scope(Json(kRemoteScopeNames[i]), "$").value(), static_cast<RemoteScope>(i));
  }
  for (const Json& bad : {Json("Read"), Json("approve_session"), Json(1), Json{{"read", nullptr}}, Json("")}) {
    EXPECT_FALSE(read_remote_scope(bad, "$")) << bad.dump();
  }
}

}  // namespace
}  // namespace vz::remote::kit
