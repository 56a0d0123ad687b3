#pragma once

// The proof that every request to the relay service carries in its DPoP
// header: a compact JWS (RFC 9449's "dpop+jwt") signed through a Signer,
// whose claims bind the method, the URL without query and fragment, the
// time, a fresh identifier, the bearer token (`ath`) and the body (`bh`).
// Header and claims are canonical JSON, each segment unpadded base64url:
//
//   {"alg":"ES256","jwk":{"crv":"P-256","kty":"EC","x":…,"y":…},"typ":"dpop+jwt"}
//   {"ath":…,"bh":…,"htm":"GET","htu":"https://relay.example/remote/ws","iat":…,"jti":…}
//
// Nothing in this system verifies proofs; the relay does. Stateless; any
// thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "libs/core/text/bytes.hpp"
#include "remote/kit/identity.hpp"
#include "remote/kit/random_source.hpp"
#include "remote/kit/remote_kit_error.hpp"

namespace vz::core {
class Clock;
}

namespace vz::remote::kit {

struct ProofRequest {
  std::string_view method;
  std::string_view url;
  std::optional<core::ByteView> bearer_token = std::nullopt;
  std::optional<core::ByteView> body = std::nullopt;  // given and empty still yields `bh`
};

struct DeviceProof {
  // With `iat` and `jti` from the clock; the system clock and random
  // source by default.
  static std::expected<std::string, RemoteKitError> create(const Signer& signer, const ProofRequest& request);
  static std::expected<std::string, RemoteKitError> create(const Signer& signer, const ProofRequest& request,
                                                           const core::Clock& clock, RandomSource& random);
  // Malformed for a URL that does not parse, InvalidKey for a signer key
  // that is not 64 bytes (before anything is signed), a signer's failure
  // unchanged. Deterministic for a deterministic signer.
  static std::expected<std::string, RemoteKitError> make(const Signer& signer, const ProofRequest& request,
                                                         std::int64_t iat, std::string_view jti);
};

}  // namespace vz::remote::kit
