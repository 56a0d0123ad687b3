#pragma once

// The sealed envelope every command and event travels in:
//
//   offset 0      1 byte    version, always 1
//   offset 1      2 bytes   header length H (big-endian), at most 2,048
//   offset 3      H bytes   the header as canonical JSON
//   offset 3 + H  the rest  ciphertext ‖ 16-byte tag, 16 to 262,160 bytes
//
// The additional data is the header's `v` byte followed by its canonical
// bytes, so a changed header byte fails the tag. Decoding, in order:
//   1. length 3 .. 264,211                                  else Malformed
//   2. byte 0 is 1                                          else UnsupportedVersion(byte 0)
//   3. H <= 2,048 and room for H and a tag                  else Malformed
//   4. the header reads (duplicates refused, integers in range) else Serialization
//   5. header `v` is 1                                      else UnsupportedVersion(v)
//   6. the header re-written canonically equals its bytes   else Malformed
//   7. ciphertext at most 262,160 bytes                     else PayloadTooLarge
// Pure functions; any thread. Keys are borrowed for one call.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "libs/core/text/bytes.hpp"
#include "remote/kit/remote_kit_error.hpp"
#include "remote/kit/signed_command.hpp"
#include "remote/kit/wire/core_records.hpp"
#include "remote/kit/wire/events.hpp"

namespace vz::remote::kit {

inline constexpr std::uint8_t kEnvelopeVersion = 1;
inline constexpr std::size_t kMaxHeaderSize = 2'048;
inline constexpr std::size_t kMaxPayloadSize = 262'144;
inline constexpr std::size_t kMaxCiphertextSize = kMaxPayloadSize + 16;
inline constexpr std::size_t kMaxEnvelopeSize = 1 + 2 + kMaxHeaderSize + kMaxCiphertextSize;

enum class EnvelopeSender : std::uint8_t { Mac, Phone };

using EpochKey = std::span<const std::uint8_t, 32>;

struct Header {
  std::uint8_t v = kEnvelopeVersion;
  std::string link_id;
  std::string mac_id;
  EnvelopeSender from = EnvelopeSender::Mac;
  std::uint32_t epoch = 0;
  std::uint64_t seq = 0;
  std::string type;
  std::optional<wire::RemoteApprovalRisk> risk = std::nullopt;
  std::optional<std::string> thread_id = std::nullopt;
  std::optional<std::string> approval_id = std::nullopt;
  std::optional<std::string> cmd_id = std::nullopt;
  std::optional<std::int64_t> expires_at = std::nullopt;

  std::expected<std::string, RemoteKitError> canonical_bytes() const;
  friend bool operator==(const Header&, const Header&) = default;
};

core::Json to_json(const Header& header);

struct Envelope {
  Header header;
  core::Bytes ciphertext;

  std::expected<core::Bytes, RemoteKitError> aad() const;
  std::expected<core::Bytes, RemoteKitError> encode() const;
  static std::expected<Envelope, RemoteKitError> decode(core::ByteView bytes);
  // `open`, then the plaintext read as the phone's signed command object.
  std::expected<ReceivedCommand, RemoteKitError> open_received(EpochKey epoch_key) const;
};

// PayloadTooLarge over 262,144 bytes.
std::expected<Envelope, RemoteKitError> seal(core::ByteView plaintext, Header header, EpochKey epoch_key);
// Malformed under 16 bytes of ciphertext, Crypto when the tag fails.
std::expected<core::Bytes, RemoteKitError> open(const Envelope& envelope, EpochKey epoch_key);

// The event's canonical JSON sealed from the computer, its header routing
// facts taken from the event (cmd_id never set).
std::expected<Envelope, RemoteKitError> seal_event(const wire::RemoteEvent& event, std::string_view link_id,
                                                   std::string_view mac_id, std::uint32_t epoch, std::uint64_t seq,
                                                   EpochKey epoch_key,
                                                   std::optional<std::int64_t> expires_at = std::nullopt);

}  // namespace vz::remote::kit
