/*
 * Turns a header and a plaintext into a sealed envelope and back. Sealing picks a key by the
 * sender's direction, authenticates the canonical header as additional data and stores the
 * ciphertext beside the header; encode then lays both out as bytes. Decoding checks structure
 * only, so its result proves nothing about origin until open has verified the tag. Both directions
 * recompute the canonical header from the struct, which works because decode refuses header text
 * that differs from its canonical form.
 */
#include "remote/kit/envelope.hpp"

#include "libs/core/json/json_codec.hpp"
#include "remote/kit/link_crypto.hpp"
#include "remote/kit/link_encoding.hpp"

namespace vz::remote::kit {
namespace {

namespace codec = core::codec;
using core::Json;

// Listed in the order of EnvelopeSender, Mac then Phone; these strings are the wire values of the
// header's from member.
constexpr std::array<std::string_view, 2> kSenderNames = {"mac", "phone"};
constexpr auto kSender = codec::enumeration<EnvelopeSender>(kSenderNames);
constexpr auto kHeaderRisk = codec::custom<wire::RemoteApprovalRisk>(
    [](const Json& v, const std::string& p) { return wire::read_approval_risk(v, p); },
    [](wire::RemoteApprovalRisk r) { return Json(std::string(wire::name_of(r))); });

// Unknown members are read past here and refused by the canonical check.
constexpr auto kHeader = codec::record<Header>(
    "struct Header", {.unknown = core::UnknownMembers::Ignore, .empty_optional = codec::EmptyOptional::Omit},
    codec::field("v", &Header::v), codec::field("link_id", &Header::link_id), codec::field("mac_id", &Header::mac_id),
    codec::field("from", &Header::from, kSender), codec::field("epoch", &Header::epoch),
    codec::field("seq", &Header::seq), codec::field("type", &Header::type),
    codec::field("risk", &Header::risk, kHeaderRisk), codec::field("thread_id", &Header::thread_id),
    codec::field("approval_id", &Header::approval_id), codec::field("cmd_id", &Header::cmd_id),
    codec::field("expires_at", &Header::expires_at));

// Sealing and opening both take the direction from the header, so the two ends reach the same key,
// and a changed from selects the wrong one.
Direction direction_of(EnvelopeSender from) {
  return from == EnvelopeSender::Mac ? Direction::MacToPhone : Direction::PhoneToMac;
}

// The header's routing facts by event type.
struct Route {
  // Refers to the caller's header, which is why the const call operators can still fill it in.
  Header& h;
  void operator()(const wire::ThreadUpsert& e) const { h.thread_id = e.thread.id; }
  void operator()(const wire::ThreadDelta& e) const { h.thread_id = e.thread_id; }
  void operator()(const wire::ThreadStatusChange& e) const { h.thread_id = e.thread_id; }
  void operator()(const wire::ApprovalOpened& e) const {
    h.thread_id = e.approval.thread_id;
    h.approval_id = e.approval.id;
    h.risk = e.approval.risk;
  }
  void operator()(const wire::ApprovalResolved& e) const {
    h.thread_id = e.thread_id;
    h.approval_id = e.approval_id;
  }
  // Takes events without an overload above and leaves their routing fields unset. A new event type
  // that belongs to a thread also lands here, without a compile error, until it gets its own
  // overload.
  void operator()(const auto&) const {}
};

}  // namespace

Json to_json(const Header& header) { return kHeader.write(header); }

std::expected<std::string, RemoteKitError> Header::canonical_bytes() const { return canonical_text(to_json(*this)); }

std::expected<core::Bytes, RemoteKitError> Envelope::aad() const {
  const std::string canonical = VZ_TRY(header.canonical_bytes());
  core::Bytes out;
  out.reserve(1 + canonical.size());
  out.push_back(header.v);
  out.insert(out.end(), canonical.begin(), canonical.end());
  return out;
}

std::expected<core::Bytes, RemoteKitError> Envelope::encode() const {
  const std::string canonical = VZ_TRY(header.canonical_bytes());
  // This limit also keeps the length within the two bytes written below: 2,048 is 0x0800, stored
  // as 08 then 00.
  if (canonical.size() > kMaxHeaderSize) return std::unexpected(RemoteKitError::HeaderTooLarge);
  core::Bytes out;
  out.reserve(3 + canonical.size() + ciphertext.size());
  out.push_back(kEnvelopeVersion);
  out.push_back(static_cast<std::uint8_t>(canonical.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(canonical.size()));
  out.insert(out.end(), canonical.begin(), canonical.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

std::expected<Envelope, RemoteKitError> Envelope::decode(core::ByteView bytes) {
  // The lower bound makes the reads of bytes 0 to 2 valid.
  if (bytes.size() < 3 || bytes.size() > kMaxEnvelopeSize) return std::unexpected(RemoteKitError::Malformed);
  if (bytes[0] != kEnvelopeVersion) return std::unexpected(RemoteKitError::unsupported_version(bytes[0]));
  const std::size_t length = (std::size_t{bytes[1]} << 8) | bytes[2];
  // 19 is the 3-byte prefix plus a 16-byte tag, so a 200-byte header needs at least 219 bytes in
  // all.
  if (length > kMaxHeaderSize || bytes.size() < length + 19) return std::unexpected(RemoteKitError::Malformed);
  const std::string_view text = core::as_text(bytes.subspan(3, length));
  auto parsed = core::parse_json(text, {.max_depth = kMaxJsonDepth});
  if (!parsed) return std::unexpected(RemoteKitError::Serialization);
  auto header = kHeader.read(*parsed);
  if (!header) return std::unexpected(RemoteKitError::Serialization);
  // Tested before the canonical comparison, so that another version is reported as such and not as
  // Malformed.
  if (header->v != kEnvelopeVersion) return std::unexpected(RemoteKitError::unsupported_version(header->v));
  const std::string canonical = VZ_TRY(header->canonical_bytes());
  // Refuses spacing, reordered or unknown members, explicit nulls and needless escapes. Without it
  // aad would be computed over different bytes from those received.
  if (canonical != text) return std::unexpected(RemoteKitError::Malformed);
  const core::ByteView ciphertext = bytes.subspan(3 + length);
  // The total size limit does not cover this: with a 200-byte header, an envelope of 264,211 bytes
  // would still leave 264,008 for the ciphertext.
  if (ciphertext.size() > kMaxCiphertextSize) return std::unexpected(RemoteKitError::PayloadTooLarge);
  return Envelope{std::move(*header), core::Bytes(ciphertext.begin(), ciphertext.end())};
}

std::expected<Envelope, RemoteKitError> seal(core::ByteView plaintext, Header header, EpochKey epoch_key) {
  if (plaintext.size() > kMaxPayloadSize) return std::unexpected(RemoteKitError::PayloadTooLarge);
  // Must come before the header is moved into the envelope, since it reads header.from.
  const SecretArray<32> key = direction_key(epoch_key, direction_of(header.from));
  Envelope envelope{std::move(header), {}};
  const core::Bytes aad = VZ_TRY(envelope.aad());
  envelope.ciphertext = VZ_TRY(kit::seal(plaintext, aad, key.span(), envelope.header.epoch, envelope.header.seq));
  return envelope;
}

std::expected<core::Bytes, RemoteKitError> open(const Envelope& envelope, EpochKey epoch_key) {
  const SecretArray<32> key = direction_key(epoch_key, direction_of(envelope.header.from));
  const core::Bytes aad = VZ_TRY(envelope.aad());
  return kit::open(envelope.ciphertext, aad, key.span(), envelope.header.epoch, envelope.header.seq);
}

std::expected<ReceivedCommand, RemoteKitError> Envelope::open_received(EpochKey epoch_key) const {
  // A failed tag returns here, so unauthenticated bytes are not parsed as a command.
  const core::Bytes plaintext = VZ_TRY(open(*this, epoch_key));
  return ReceivedCommand::from_plaintext(plaintext);
}

std::expected<Envelope, RemoteKitError> seal_event(const wire::RemoteEvent& event, std::string_view link_id,
                                                   std::string_view mac_id, std::uint32_t epoch, std::uint64_t seq,
                                                   EpochKey epoch_key, std::optional<std::int64_t> expires_at) {
  Header header{.link_id = std::string(link_id),
                .mac_id = std::string(mac_id),
                .from = EnvelopeSender::Mac,
                .epoch = epoch,
                .seq = seq,
                .type = std::string(event.wire_type()),
                .expires_at = expires_at};
  // Routing fields must be set before sealing, because the header is authenticated as a whole;
  // adding one later would make open fail.
  std::visit(Route{header}, event.value);
  const std::string plaintext = VZ_TRY(wire::canonical_json(event));
  return seal(core::as_bytes(plaintext), std::move(header), epoch_key);
}

}  // namespace vz::remote::kit
