#pragma once

// The readings of the relay's control frames that the link task acts on.
// Each control frame is one JSON object in a text message, named by its
// member `t`:
//
//   hello_ok          {links: [{link_id}...], token_exp?}
//   delivery          {id, frame}
//   reauth_ok         {exp}
//   reauth_required, resync, snapshot.request
//   link.revoked      {link_id}
//   error             {code?}
//
// and what the computer writes back ({"id", "t": "ack.up"}, {"jwt", "t":
// "reauth"}), compact with its members in ascending key order. Pure
// functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"
#include "libs/core/text/bytes.hpp"

namespace vz::remote {

struct Record;

// The frame's kind, its `t`; none for a value that is not an object whose
// `t` is a text.
std::optional<std::string> control_frame_kind(const core::Json& frame);

// A delivery's `id` and the envelope its `frame` carries in standard
// base64; none when either is not a text, the id is not one that
// delivery_id_ok takes, or the frame is no base64.
struct DeliveryFrame {
  std::string id;
  core::Bytes envelope;
};
std::optional<DeliveryFrame> read_delivery_frame(const core::Json& frame);

// A hello_ok's `links` when it is an array; none otherwise.
std::optional<core::Json> hello_links(const core::Json& frame);

// A link.revoked's `link_id` when it is a text.
std::optional<std::string> revoked_link_id(const core::Json& frame);

// The frame's `code` when it is a text of at most 32 lower-case letters
// and underscores (empty passes); "other" otherwise, for the log.
std::string relay_error_code(const core::Json& frame);

// The record's links (in its order) that the relay's `links` of a hello_ok
// no longer names, leaving out `newest`, whose grant may still be on its
// way to the relay. An entry names a link when it is an object whose
// `link_id` is that link's id; an empty list names none.
std::vector<std::string> unlisted_links(const Record& record, const std::optional<std::string>& newest,
                                        const core::Json& links);

// A hello_ok's `token_exp`: any integer within the signed 64-bit range,
// otherwise (missing, larger, a fraction, another type) 0, unknown.
std::int64_t hello_token_expiry(const core::Json& frame);
// A reauth_ok's `exp` when it is such an integer; none leaves the known
// expiry as it was.
std::optional<std::int64_t> reauth_expiry(const core::Json& frame);

// A delivery's `id`: fewer than 64 characters, only digits and "-".
bool delivery_id_ok(std::string_view id);

// {"id": id, "t": "ack.up"} and {"jwt": token, "t": "reauth"}; the caller
// wipes the second once sent (core::wipe_string).
std::string acknowledgement(std::string_view id);
std::string reauthentication(std::string_view token);

}  // namespace vz::remote
