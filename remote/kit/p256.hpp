#pragma once

// The kit's P-256 arithmetic, behind the identity: range checks of our own
// in constant time, RFC 6979 signing and public points on libgcrypt, and
// OpenSSL for points, verification and ECDH. Inputs are checked by the
// callers (identity.cpp); these functions assume 32-byte scalars in 1..n-1.
// Any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "libs/core/crypto.hpp"
#include "libs/core/text/bytes.hpp"
#include "remote/kit/identity.hpp"

namespace vz::remote::kit::p256 {

using Bytes32 = std::span<const std::uint8_t, 32>;

// 0 < k < n, without a branch or an early exit on the bytes.
bool scalar_in_range(Bytes32 k);
// c < p, the same way.
bool coordinate_in_field(Bytes32 c);

// libgcrypt: the public point of `scalar` (X ‖ Y), and the signature r ‖ s
// over `digest` with the RFC 6979 nonce.
std::expected<RawPublicKey, RemoteKitError> public_key_of(const Scalar& scalar);
std::expected<std::array<std::uint8_t, kSignatureSize>, RemoteKitError> sign(const Scalar& scalar,
                                                                             const core::Sha256Digest& digest);

// OpenSSL.
std::expected<SecretArray<32>, RemoteKitError> ecdh(const Scalar& scalar, const PublicPoint& peer);
bool verify(const PublicPoint& key, std::span<const std::uint8_t, kSignatureSize> signature, core::ByteView message);

}  // namespace vz::remote::kit::p256
