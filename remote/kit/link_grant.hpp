#pragma once

// The computer's signed statement that a phone is linked with a set of
// scopes. Stored and sent as
//   {"link_id", "mac_id", "phone_id", "phone_keys", "scopes", "epoch",
//    "created_at", "mac_signature"}
// (or the array of the eight values). The signature is ES256 (r ‖ s,
// unpadded base64url) over the canonical JSON of the first seven members
// with the scopes in declaration order, so a grant re-read with its scopes
// in another order still verifies. Plain values and pure functions; any
// thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"
#include "libs/core/text/bytes.hpp"
#include "remote/kit/identity.hpp"
#include "remote/kit/remote_kit_error.hpp"
#include "remote/kit/remote_scope.hpp"

namespace vz::remote::kit {

struct LinkGrant {
  std::string link_id;
  std::string mac_id;
  std::string phone_id;
  DevicePublicKeys phone_keys;
  std::vector<RemoteScope> scopes;
  std::uint32_t epoch = 0;
  std::int64_t created_at = 0;
  std::string mac_signature;

  // Scopes sorted and deduplicated, epoch 0, signed by `signer`; its
  // failure unchanged.
  static std::expected<LinkGrant, RemoteKitError> make(std::string link_id, std::string mac_id, std::string phone_id,
                                                       const DevicePublicKeys& phone_keys,
                                                       std::vector<RemoteScope> scopes, const Signer& signer,
                                                       std::int64_t created_at);

  // The canonical bytes that are signed.
  std::expected<std::string, RemoteKitError> signing_input() const;

  // Whether mac_signature (URL-safe characters only) is the signature of
  // the 64-byte key over the signing input. Never an error.
  bool verify(core::ByteView mac_signing_public_key) const;

  friend bool operator==(const LinkGrant&, const LinkGrant&) = default;
};

core::Json to_json(const LinkGrant& grant);
// All eight members required, other members ignored.
std::expected<LinkGrant, core::JsonError> read_link_grant(const core::Json& value, const std::string& path = "$");
// From JSON text, a repeated member refused.
std::expected<LinkGrant, core::JsonError> parse_link_grant(std::string_view text);

}  // namespace vz::remote::kit
