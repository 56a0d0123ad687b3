/*
 * Takes a phone's command from decrypted bytes to a typed value and judges its signature and
 * lifetime. from_plaintext keeps the parsed JSON as it came; verify_signature rebuilds the signed
 * text from those raw values, and decode later reads the same values into a SignedCommand, whose
 * check_lifetime compares its times with the clock. These steps do not call one another, so the
 * caller keeps the order: signature, decoding, lifetime.
 */
#include "remote/kit/signed_command.hpp"

#include <array>

#include "libs/core/json/json_codec.hpp"
#include "remote/kit/link_encoding.hpp"

namespace vz::remote::kit {
namespace {

namespace codec = core::codec;
using core::Json;

// Seconds, in the order of the command types.
constexpr std::array<std::int64_t, 9> kLifetimeCaps = {300, 900, 900, 120, 1800, 300, 60, 60, 30};
// The members the signature covers. signing_input_for builds the same five, and the two lists must
// change together or signatures stop matching.
constexpr std::array<std::string_view, 5> kSignedMembers = {"cmd_id", "link_id", "command", "issued_at", "expires_at"};

struct RawSigned {
  std::string cmd_id;
  std::string link_id;
  // Optional so that a missing command, which decode refuses, differs from a JSON null, which is
  // passed on to the command's own reader.
  std::optional<Json> command;
  std::int64_t issued_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::string> attestation;
  std::string sig;
};

// The command as it came, null included: it is decoded on its own.
constexpr auto kRawCommand = codec::any_json();

// Every other member is ignored.
constexpr auto kRawSigned = codec::record<RawSigned>(
    "struct SignedCommand", {.unknown = core::UnknownMembers::Ignore}, codec::field("cmd_id", &RawSigned::cmd_id),
    codec::field("link_id", &RawSigned::link_id), codec::field("command", &RawSigned::command, kRawCommand).defaulted(),
    codec::field("issued_at", &RawSigned::issued_at), codec::field("expires_at", &RawSigned::expires_at),
    codec::field("attestation", &RawSigned::attestation), codec::field("sig", &RawSigned::sig));

// The signature alone, checked before anything else is decoded.
struct RawSignature {
  std::string sig;
};

constexpr auto kRawSignature = codec::record<RawSignature>(
    "struct SignedCommand", {.unknown = core::UnknownMembers::Ignore}, codec::field("sig", &RawSignature::sig));

}  // namespace

// The index of the held alternative picks the cap, 300 seconds for the first and 30 for the ninth.
// An alternative inserted between others needs its cap at the same place in the table.
std::int64_t lifetime_cap(const wire::RemoteCommand& command) { return kLifetimeCaps[command.value.index()]; }

std::expected<void, RemoteKitError> SignedCommand::check_lifetime(std::int64_t now) const {
  const auto rejected = std::unexpected(RemoteKitError::LifetimeRejected);
  if (issued_at < 0 || expires_at < issued_at) return rejected;
  // Both are non-negative here, so the span cannot overflow.
  if (expires_at - issued_at > lifetime_cap(command)) return rejected;
  // The first test keeps the sum from overflowing; when now is that close to the maximum, no
  // issued_at could lie beyond the allowed lead anyway. An issued_at exactly at the lead passes.
  if (now <= INT64_MAX - kMaxIssueLead && issued_at > now + kMaxIssueLead) return rejected;
  // The last second still counts: a command with expires_at equal to now is accepted.
  if (expires_at < now) return rejected;
  return {};
}

std::expected<std::string, RemoteKitError> SignedCommand::signing_input_for(const std::string& cmd_id,
                                                                            const std::string& link_id,
                                                                            const wire::RemoteCommand& command,
                                                                            std::int64_t issued_at,
                                                                            std::int64_t expires_at) {
  const Json members = {{"cmd_id", cmd_id},
                        {"link_id", link_id},
                        {"command", wire::to_json(command)},
                        {"issued_at", issued_at},
                        {"expires_at", expires_at}};
  return canonical_text(members);
}

std::expected<ReceivedCommand, RemoteKitError> ReceivedCommand::from_plaintext(core::ByteView plaintext) {
  // When a member is repeated the last one wins, and the signature check and decode both see that
  // value, since they share this parsed object.
  Json value = VZ_TRY(parse_received_json(core::as_text(plaintext), core::DuplicateMembers::KeepLast));
  if (!value.is_object()) return std::unexpected(RemoteKitError::Serialization);
  return ReceivedCommand(std::move(value));
}

std::expected<std::string, RemoteKitError> ReceivedCommand::signing_input() const {
  Json members = Json::object();
  for (std::string_view name : kSignedMembers) {
    const auto found = raw_.find(name);
    if (found == raw_.end()) return std::unexpected(RemoteKitError::Crypto);
    // Copies the raw value, not a decoded one, so members inside the command that decoding might
    // drop are still part of the signed text.
    members[std::string(name)] = *found;
  }
  return canonical_text(members);
}

std::expected<void, RemoteKitError> ReceivedCommand::verify_signature(const DevicePublicKeys& phone) const {
  const auto refused = std::unexpected(RemoteKitError::Crypto);
  const auto sig = kRawSignature.read(raw_);
  if (!sig) return refused;
  const std::string input = VZ_TRY(signing_input());
  const std::optional<core::Bytes> signature = b64url_decode(sig->sig);
  // Text that is not base64url and a signature of the wrong length give the same Crypto error as a
  // failed check.
  if (!signature || signature->size() != kSignatureSize) return refused;
  if (!phone.verify(*signature, core::as_bytes(input))) return refused;
  return {};
}

std::expected<SignedCommand, RemoteKitError> ReceivedCommand::decode() const {
  const auto refused = std::unexpected(RemoteKitError::Serialization);
  auto fields = kRawSigned.read(raw_);
  if (!fields || !fields->command) return refused;
  auto command = wire::RemoteCommand::from_json(*fields->command);
  if (!command) return refused;
  return SignedCommand{.cmd_id = std::move(fields->cmd_id),
                       .link_id = std::move(fields->link_id),
                       .command = std::move(*command),
                       .issued_at = fields->issued_at,
                       .expires_at = fields->expires_at,
                       .attestation = std::move(fields->attestation),
                       .sig = std::move(fields->sig)};
}

}  // namespace vz::remote::kit
