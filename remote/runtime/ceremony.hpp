#pragma once

// One pairing in progress, from the moment the relay opened it until the
// user approves the phone that claimed it, and the relay's record of that
// pairing.
//
// The ceremony lives only in the remote service's state (under the state
// lock) and is never written anywhere: the code, the pairing secret and
// the key derived from the code are its secrets, wiped when it is dropped,
// and leave it only as the QR code (which carries the secret) and the code
// on screen once the user asked to see it.
//
// A claim counts under the code's key only while the code is on screen, so
// the short typed code cannot be guessed at the relay while it is hidden.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "libs/core/json/json.hpp"
#include "libs/core/secret_text.hpp"
#include "remote/kit/identity.hpp"
#include "remote/kit/secret_bytes.hpp"
#include "remote/remote_error.hpp"
#include "remote/runtime/qr_view.hpp"

namespace vz::remote {

// A pairing lives at most this long; a relay that promises more is not
// believed.
inline constexpr std::int64_t kMaxPairingLifetime = 180;
inline constexpr std::string_view kDefaultPhoneName = "Phone";

// The relay's pairing record, from the answers of the pairing requests.
struct PairingView {
  std::string pairing_id;
  std::string mac_id;
  std::string state;
  std::int64_t expires_at = 0;
  std::optional<std::string> phone_id;
  std::optional<std::string> phone_name;
  std::optional<kit::DevicePublicKeys> phone_keys;
  std::optional<std::string> tag;
};

// Unknown members ignored, absent or null optional ones left out;
// Unverified for an answer without a required member or with a member of
// the wrong type (phone keys that are not two 64-byte base64url keys too).
std::expected<PairingView, RemoteError> read_pairing_view(const core::Json& value);

// The phone that claimed the pairing.
struct PhoneClaim {
  std::string phone_id;
  kit::DevicePublicKeys keys;
};

class Ceremony {
 public:
  // Derives the code's key; nothing revealed or claimed yet.
  Ceremony(std::string pairing_id, std::int64_t expires_at, core::SecretText code, kit::SecretKey32 pairing_secret,
           QrView qr);

  // Shows the code: Unverified once claimed or from the expiry on.
  std::expected<void, RemoteError> reveal_code(std::int64_t now);

  const std::string& pairing_id() const { return pairing_id_; }
  const std::optional<core::SecretText>& revealed_code() const { return revealed_code_; }
  const std::optional<QrView>& qr() const { return qr_; }
  const std::optional<std::string>& phone_name() const { return phone_name_; }
  const std::optional<std::string>& verification_code() const { return verification_code_; }
  std::int64_t expires_at() const { return expires_at_; }
  const std::optional<bool>& claimed_by_code() const { return claimed_by_code_; }
  const std::optional<PhoneClaim>& claim() const { return claim_; }
  // The key that verified the claim: the code's when claimed by code, the
  // QR code's secret otherwise.
  const kit::SecretKey32& pairing_key() const;

 private:
  friend std::expected<void, RemoteError> accept_claim(Ceremony& ceremony, const kit::DeviceIdentity& identity,
                                                       const PairingView& view, std::int64_t now);

  std::string pairing_id_;
  std::optional<core::SecretText> revealed_code_;
  std::optional<QrView> qr_;
  std::optional<std::string> phone_name_;
  std::optional<std::string> verification_code_;
  std::int64_t expires_at_ = 0;
  std::optional<bool> claimed_by_code_;
  core::SecretText code_;
  std::optional<PhoneClaim> claim_;
  kit::SecretKey32 pairing_secret_;
  kit::SecretKey32 code_key_;
};

// Checks the relay's claimed record against the ceremony and the computer
// and, when the tag verifies under the QR code's secret or (while it is
// shown) the code's key, records the claim and the six-digit verification
// code. Unverified, the ceremony untouched, for any failed check. With the
// state lock held.
std::expected<void, RemoteError> accept_claim(Ceremony& ceremony, const kit::DeviceIdentity& identity,
                                              const PairingView& view, std::int64_t now);

}  // namespace vz::remote
