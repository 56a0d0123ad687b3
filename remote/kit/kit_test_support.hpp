#pragma once

// Helpers of the kit's tests: random sources that fail or answer chosen
// bytes, identities from known scalars, hex and base64url in one call.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/text/encoding.hpp"
#include "remote/kit/identity.hpp"
#include "remote/kit/random_source.hpp"

namespace vz::remote::kit::testing {

inline core::Bytes hex(std::string_view text) { return core::hex_decode(text).value(); }

// Hands out `script` in order, then fails (or, when `repeat`, starts over).
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(core::Bytes script, bool repeat = false) : script_(std::move(script)), repeat_(repeat) {}
  bool fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& byte : out) {
      if (at_ == script_.size()) {
        if (!repeat_ || script_.empty()) return false;
        at_ = 0;
      }
      byte = script_[at_++];
    }
    ++fills_;
    return true;
  }
  int fills() const { return fills_; }

 private:
  core::Bytes script_;
  bool repeat_;
  std::size_t at_ = 0;
  int fills_ = 0;
};

class FailingRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t>) override { return false; }
};

// The stored form of an identity with the given scalars (hex).
inline StoredIdentity stored_identity(std::string_view signing_hex, std::string_view key_agreement_hex,
                                      std::string device_id = "0190b3a1-0000-7000-8000-000000000001") {
  return StoredIdentity{.device_id = std::move(device_id),
                        .secure_enclave = false,
                        .signing = SecretBytes(hex(signing_hex)),
                        .key_agreement = SecretBytes(hex(key_agreement_hex)),
                        .created_at = 1'700'000'000};
}

// The private key of RFC 6979 A.2.5 (P-256) and a second scalar.
inline constexpr std::string_view kRfcScalar = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
inline constexpr std::string_view kOtherScalar = "0F56DB78CA460B055C500064824BED999A25AAF48EBB519AC201537B85479813";
inline constexpr std::string_view kOrderHex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

inline DeviceIdentity rfc_identity() {
  return DeviceIdentity::from_stored(stored_identity(kRfcScalar, kOtherScalar)).value();
}

}  // namespace vz::remote::kit::testing
