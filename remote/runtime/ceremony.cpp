/*
 * Reads the relay's JSON record of a pairing into a PairingView and decides whether a phone's
 * claim in it holds for this computer. The constructor derives the code's key once, reveal_code
 * makes that key count, and accept_claim tries the tag under the QR code's secret and then under
 * the code's key. The checks in accept_claim come before its first write, so after a refusal the
 * same ceremony can still be claimed.
 */
#include "remote/runtime/ceremony.hpp"

#include <utility>

#include "libs/core/uuid.hpp"
#include "remote/display_names.hpp"
#include "remote/kit/link_crypto.hpp"
#include "remote/kit/link_encoding.hpp"
#include "remote/kit/pairing_values.hpp"
#include "remote/kit/protocol_labels.hpp"

namespace vz::remote {
namespace {

// `usable` goes false only for keys that are present but do not read, which the empty result alone
// could not tell from absent ones.
std::optional<kit::DevicePublicKeys> read_phone_keys(core::JsonObjectReader& reader, bool& usable) {
  const core::Json* keys = reader.optional_object("phone_keys");
  if (keys == nullptr) return std::nullopt;
  auto read = kit::read_device_public_keys(*keys, "$.phone_keys");
  if (!read) {
    usable = false;
    return std::nullopt;
  }
  return *read;
}

// The pairing id enters the derivation, so the same code gives different keys in two pairings. The
// normalized copy is a plain string and is wiped before it goes out of scope.
kit::SecretKey32 derive_code_key(const core::SecretText& code, const std::string& pairing_id) {
  std::string normalized = kit::normalize_code(code.reveal());
  kit::SecretKey32 key =
      kit::hkdf_sha256_32(core::as_bytes(kit::kPairCodeLabel), core::as_bytes(normalized), core::as_bytes(pairing_id));
  core::wipe_string(normalized);
  return key;
}

// accept_claim dereferences the decoded tag without a check because the tag passed here first.
bool is_pairing_tag(std::string_view tag) { return kit::is_b64url_alphabet(tag) && kit::b64url_decode(tag); }

bool is_phone_id(std::string_view id) {
  const std::optional<core::Uuid> parsed = core::Uuid::parse(id);
  return parsed && !parsed->is_nil();
}

}  // namespace

std::expected<PairingView, RemoteError> read_pairing_view(const core::Json& value) {
  core::JsonObjectReader reader(value, "$", "struct PairingView");
  PairingView view;
  view.pairing_id = reader.string("pairing_id");
  view.mac_id = reader.string("mac_id");
  view.state = reader.string("state");
  view.expires_at = reader.integer("expires_at");
  view.phone_id = reader.optional_string("phone_id");
  view.phone_name = reader.optional_string("phone_name");
  bool usable = true;
  view.phone_keys = read_phone_keys(reader, usable);
  view.tag = reader.optional_string("tag");
  // The reads above hand back plain values, so a missing or mistyped member shows up only in
  // finish().
  if (!usable || !reader.finish(core::UnknownMembers::Ignore)) return std::unexpected(RemoteError::Unverified);
  return view;
}

// Members are built in declaration order, so code_key_ must stay declared after code_ and
// pairing_id_, which it reads in place of the moved-from parameters.
Ceremony::Ceremony(std::string pairing_id, std::int64_t expires_at, core::SecretText code,
                   kit::SecretKey32 pairing_secret, QrView qr)
    : pairing_id_(std::move(pairing_id)),
      qr_(std::move(qr)),
      expires_at_(expires_at),
      code_(std::move(code)),
      pairing_secret_(std::move(pairing_secret)),
      code_key_(derive_code_key(code_, pairing_id_)) {}

std::expected<void, RemoteError> Ceremony::reveal_code(std::int64_t now) {
  if (claim_ || now >= expires_at_) return std::unexpected(RemoteError::Unverified);
  revealed_code_ = code_;
  return {};
}

// Before a claim this is the QR code's secret, since claimed_by_code_ is still empty.
const kit::SecretKey32& Ceremony::pairing_key() const {
  return claimed_by_code_.value_or(false) ? code_key_ : pairing_secret_;
}

std::expected<void, RemoteError> accept_claim(Ceremony& ceremony, const kit::DeviceIdentity& identity,
                                              const PairingView& view, std::int64_t now) {
  const auto refused = std::unexpected(RemoteError::Unverified);
  if (!view.phone_id || !view.phone_keys || !view.tag) return refused;
  if (!is_pairing_tag(*view.tag)) return refused;
  if (view.pairing_id != ceremony.pairing_id_ || view.mac_id != identity.device_id()) return refused;
  if (!is_phone_id(*view.phone_id) || now >= ceremony.expires_at_) return refused;
  const kit::DevicePublicKeys mac_keys{.sig_pub = identity.signing_public_key_bytes(),
                                       .ka_pub = identity.key_agreement_public_key_bytes()};
  // The computer's own keys come from its identity, not from the record, so a tag made over other
  // computer keys does not verify.
  const auto transcript = kit::transcript(view.pairing_id, view.mac_id, *view.phone_id, mac_keys, *view.phone_keys);
  if (!transcript) return refused;
  const core::Bytes tag = *kit::b64url_decode(*view.tag);
  bool by_code = false;
  if (!kit::verify_claim(tag, ceremony.pairing_secret_.view(), *transcript)) {
    if (!ceremony.revealed_code_ || !kit::verify_claim(tag, ceremony.code_key_.view(), *transcript)) return refused;
    by_code = true;
  }
  // Only proves that the phone's key agrees; the link's own secret is
  // computed again at approval.
  if (!identity.shared_secret(view.phone_keys->ka_pub)) return refused;
  const kit::SecretKey32& key = by_code ? ceremony.code_key_ : ceremony.pairing_secret_;
  ceremony.verification_code_ = kit::short_authentication_string(key.view(), *transcript);
  // A name that cleans to nothing, such as one of zero-width characters, becomes "Phone".
  std::string name = display_name(view.phone_name.value_or(""));
  ceremony.phone_name_ = name.empty() ? std::string(kDefaultPhoneName) : std::move(name);
  ceremony.claimed_by_code_ = by_code;
  ceremony.qr_.reset();
  ceremony.revealed_code_.reset();
  ceremony.claim_ = PhoneClaim{.phone_id = *view.phone_id, .keys = *view.phone_keys};
  return {};
}

}  // namespace vz::remote
