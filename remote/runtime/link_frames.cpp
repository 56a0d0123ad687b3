/*
 * Turns the relay's control frames into the few values the link task needs and writes the two
 * frames that go back. Frames with required text members are read through codec records, and a
 * failed reading becomes an empty optional. The looser members `code`, `token_exp` and `exp` are
 * looked up by hand, so that each can have its own fallback. None of the readers checks `t`, so
 * the caller must already have picked the one that fits the frame's kind.
 */
#include "remote/runtime/link_frames.hpp"

#include <algorithm>
#include <limits>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/encoding.hpp"
#include "remote/storage/remote_record.hpp"

namespace vz::remote {
namespace {

namespace codec = core::codec;

// The relay's control frames, each as far as its kind reads it; other
// members are ignored. A frame whose kind is no text is none of them.
struct FrameKind {
  std::string t;
};

struct DeliveryMembers {
  std::string id;
  std::string frame;
};

struct HelloFrame {
  // Kept as raw JSON, so a list of the wrong type still reads here and hello_links decides about
  // it.
  std::optional<core::Json> links;
};

struct RevokedFrame {
  std::string link_id;
};

constexpr codec::Policy kFramePolicy{.unknown = core::UnknownMembers::Ignore};

constexpr auto kFrameKind = codec::record<FrameKind>("ControlFrame", kFramePolicy, codec::field("t", &FrameKind::t));
constexpr auto kDeliveryFrame =
    codec::record<DeliveryMembers>("ControlFrame", kFramePolicy, codec::field("id", &DeliveryMembers::id),
                                   codec::field("frame", &DeliveryMembers::frame));
constexpr auto kHelloFrame = codec::record<HelloFrame>(
    "ControlFrame", kFramePolicy, codec::field("links", &HelloFrame::links, codec::any_json()).defaulted());
constexpr auto kRevokedFrame =
    codec::record<RevokedFrame>("ControlFrame", kFramePolicy, codec::field("link_id", &RevokedFrame::link_id));

constexpr std::size_t kMaxErrorCodeBytes = 32;
constexpr std::size_t kMaxDeliveryIdBytes = 63;

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> signed_integer(const core::Json* value) {
  if (value == nullptr) return std::nullopt;
  // An unsigned number also counts as an integer, so this branch has to come first: 2^63 converted
  // directly would turn negative and pass for an expiry.
  if (value->is_number_unsigned()) {
    const auto unsigned_value = value->get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(unsigned_value);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

bool names(const core::Json& entry, const std::string& link_id) {
  const core::Json* id = core::find_member(entry, "link_id");
  // The type check must precede get_ref, which throws when the id is a number, for instance.
  return id != nullptr && id->is_string() && id->get_ref<const std::string&>() == link_id;
}

}  // namespace

std::optional<std::string> control_frame_kind(const core::Json& frame) {
  auto read = kFrameKind.read(frame);
  if (!read) return std::nullopt;
  return std::move(read->t);
}

std::optional<DeliveryFrame> read_delivery_frame(const core::Json& frame) {
  auto delivery = kDeliveryFrame.read(frame);
  // The id is checked first, so a frame with a bad one is refused before its base64 is decoded.
  if (!delivery || !delivery_id_ok(delivery->id)) return std::nullopt;
  auto envelope = core::base64_decode(delivery->frame);
  if (!envelope) return std::nullopt;
  return DeliveryFrame{.id = std::move(delivery->id), .envelope = std::move(*envelope)};
}

std::optional<core::Json> hello_links(const core::Json& frame) {
  auto hello = kHelloFrame.read(frame);
  // None differs from an empty array here: unlisted_links reads an empty array as the relay naming
  // no link at all.
  if (!hello || !hello->links || !hello->links->is_array()) return std::nullopt;
  return std::move(hello->links);
}

std::optional<std::string> revoked_link_id(const core::Json& frame) {
  auto revoked = kRevokedFrame.read(frame);
  if (!revoked) return std::nullopt;
  return std::move(revoked->link_id);
}

std::string relay_error_code(const core::Json& frame) {
  const core::Json* code = core::find_member(frame, "code");
  if (code == nullptr || !code->is_string()) return "other";
  const auto& text = code->get_ref<const std::string&>();
  // all_of holds for an empty text, so an empty code is returned as it is and not as "other".
  const bool plain = text.size() <= kMaxErrorCodeBytes &&
                     std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  return plain ? text : "other";
}

std::vector<std::string> unlisted_links(const Record& record, const std::optional<std::string>& newest,
                                        const core::Json& links) {
  std::vector<std::string> unlisted;
  for (const Link& link : record.links) {
    const std::string& id = link.grant.link_id;
    // With no newest link this comparison is false for each id, so none is spared.
    if (newest == id) continue;
    // A value that is not an array lists nothing, which would report the links as gone. Callers
    // should pass what hello_links returned.
    const bool listed = links.is_array() && std::any_of(links.begin(), links.end(),
                                                        [&id](const core::Json& entry) { return names(entry, id); });
    if (!listed) unlisted.push_back(id);
  }
  return unlisted;
}

std::int64_t hello_token_expiry(const core::Json& frame) {
  // renew measures the time left only for expiries above 0, so the fallback sets no deadline.
  return signed_integer(core::find_member(frame, "token_exp")).value_or(0);
}

std::optional<std::int64_t> reauth_expiry(const core::Json& frame) {
  return signed_integer(core::find_member(frame, "exp"));
}

bool delivery_id_ok(std::string_view id) {
  // Only the length has a limit, so 63 digits pass, 64 do not, and an empty id passes too.
  return id.size() <= kMaxDeliveryIdBytes &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

std::string acknowledgement(std::string_view id) {
  return core::write_json(core::Json{{"id", std::string(id)}, {"t", "ack.up"}});
}

std::string reauthentication(std::string_view token) {
  return core::write_json(core::Json{{"jwt", std::string(token)}, {"t", "reauth"}});
}

}  // namespace vz::remote
