/*
 * Builds, signs, checks and reads grants. make() puts the scopes in order, signs the text of
 * signing_input() and stores the result as base64url; verify() rebuilds that text from the present
 * members, so one altered after signing makes the check fail, apart from the order of the scopes.
 * The JSON form is separate and comes from one field table used for both writing and reading.
 * Reading does not check the signature, so a caller has to run verify() itself.
 */
#include "remote/kit/link_grant.hpp"

#include <algorithm>

#include "libs/core/json/json_codec.hpp"
#include "remote/kit/link_encoding.hpp"

namespace vz::remote::kit {
namespace {

using core::Json;

constexpr auto kPublicKeys = core::codec::via<DevicePublicKeys>(
    [](const Json& value, const std::string& path) { return read_device_public_keys(value, path); });
constexpr auto kScopes = core::codec::via<std::vector<RemoteScope>>(
    [](const Json& value, const std::string& path) { return read_remote_scopes(value, path); });

// The field order is part of the stored form: members are written in it and the array form is read
// by it, so moving a field would put old array values into the wrong members. Ignored members are
// not covered by the signature.
constexpr auto kLinkGrant = core::codec::record<LinkGrant>(
    "struct LinkGrant", {.unknown = core::UnknownMembers::Ignore, .positional = core::codec::Positional::Allowed},
    core::codec::field("link_id", &LinkGrant::link_id), core::codec::field("mac_id", &LinkGrant::mac_id),
    core::codec::field("phone_id", &LinkGrant::phone_id),
    core::codec::field("phone_keys", &LinkGrant::phone_keys, kPublicKeys),
    core::codec::field("scopes", &LinkGrant::scopes, kScopes), core::codec::field("epoch", &LinkGrant::epoch),
    core::codec::field("created_at", &LinkGrant::created_at),
    core::codec::field("mac_signature", &LinkGrant::mac_signature));

}  // namespace

std::expected<LinkGrant, RemoteKitError> LinkGrant::make(std::string link_id, std::string mac_id,
                                                         std::string phone_id, const DevicePublicKeys& phone_keys,
                                                         std::vector<RemoteScope> scopes, const Signer& signer,
                                                         std::int64_t created_at) {
  // Sorting has to come first, because std::unique only removes equal neighbours: GitWrite, Read,
  // Read, Control becomes Read, Read, Control, GitWrite and then loses one Read.
  scopes = sorted_scopes(std::move(scopes));
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  LinkGrant grant{.link_id = std::move(link_id),
                  .mac_id = std::move(mac_id),
                  .phone_id = std::move(phone_id),
                  .phone_keys = phone_keys,
                  .scopes = std::move(scopes),
                  .epoch = 0,
                  .created_at = created_at,
                  .mac_signature = {}};
  const std::string input = VZ_TRY(grant.signing_input());
  const core::Bytes signature = VZ_TRY(signer.sign(core::as_bytes(input)));
  grant.mac_signature = b64url_encode(signature);
  return grant;
}

// Leaves out mac_signature, which does not exist yet when make() calls this. The order of the list
// below has no effect on the text, since canonical_text() sorts the keys. Adding, renaming or
// removing a member here invalidates every signature made before.
std::expected<std::string, RemoteKitError> LinkGrant::signing_input() const {
  const Json signed_members = {{"link_id", link_id},
                               {"mac_id", mac_id},
                               {"phone_id", phone_id},
                               {"phone_keys", to_json(phone_keys)},
                               {"scopes", to_json(sorted_scopes(scopes))},
                               {"epoch", epoch},
                               {"created_at", created_at}};
  return canonical_text(signed_members);
}

bool LinkGrant::verify(core::ByteView mac_signing_public_key) const {
  if (!is_b64url_alphabet(mac_signature)) return false;
  // An empty text decodes to zero bytes, so refusing a signature of the wrong length is left to
  // the key's verify().
  const std::optional<core::Bytes> signature = b64url_decode(mac_signature);
  if (!signature) return false;
  const std::expected<std::string, RemoteKitError> input = signing_input();
  // The size must be known before the copy below, which writes as many bytes as it is given into a
  // fixed array.
  if (!input || mac_signing_public_key.size() != kRawPublicKeySize) return false;
  // Only sig_pub is filled in; checking a signature does not need the key-agreement half.
  DevicePublicKeys mac;
  std::ranges::copy(mac_signing_public_key, mac.sig_pub.begin());
  return mac.verify(*signature, core::as_bytes(*input));
}

Json to_json(const LinkGrant& grant) { return kLinkGrant.write(grant); }

std::expected<LinkGrant, core::JsonError> read_link_grant(const Json& value, const std::string& path) {
  return kLinkGrant.read(value, path);
}

std::expected<LinkGrant, core::JsonError> parse_link_grant(std::string_view text) {
  // The depth limit acts during parsing, before any field is read. A syntax error and a wrong
  // member both come back as a JsonError.
  return read_link_grant(VZ_TRY(core::parse_json(text, {.max_depth = kMaxJsonDepth})));
}

}  // namespace vz::remote::kit
