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

namespace vz::remote {

struct Record;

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
