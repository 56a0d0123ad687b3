// JSON form of the events the host pushes on a stream connection.

#include <nlohmann/json.hpp>

#include "libs/core/json/json_codec.hpp"
#include "libs/core/try.hpp"
#include "libs/pty_host/protocol/host_json_fields.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"

namespace vz::pty {

using core::Json;
using core::JsonError;
namespace codec = core::codec;
using detail::kExitStatusCodec;
using detail::kHostRecord;

namespace {

// status goes through kExitStatusCodec, as agent_exit does in kHandedBack, so an exit status has
// one JSON form in both events.
constexpr auto kExited = codec::record<ExitedEvent>(
    "struct variant Event::Exited", kHostRecord, codec::field("session_id", &ExitedEvent::session_id),
    codec::field("seq", &ExitedEvent::seq), codec::field("status", &ExitedEvent::status, kExitStatusCodec));

constexpr auto kResync = codec::record<ResyncEvent>("struct variant Event::Resync", kHostRecord,
                                                    codec::field("session_id", &ResyncEvent::session_id));

constexpr auto kHandedBack = codec::record<HandedBackEvent>(
    "struct variant Event::HandedBack", kHostRecord, codec::field("session_id", &HandedBackEvent::session_id),
    // Left out, not null, when unknown or not meant for this client.
    codec::field("agent_exit", &HandedBackEvent::agent_exit, kExitStatusCodec).omit_when_empty());

// raw travels as base64 text, because a JSON string cannot carry arbitrary bytes.
constexpr auto kHookRequest = codec::record<HookRequestEvent>(
    "struct variant Event::HookRequest", kHostRecord, codec::field("request_id", &HookRequestEvent::request_id),
    codec::field("raw", &HookRequestEvent::raw, codec::base64()));

// An event becomes an object with its name under "event" and its record under "data". The names
// come from the table that to_string reads, so both change together.
constexpr auto kEvent =
    codec::adjacent("adjacently tagged enum Event", &Event::value, "event", "data", kEventNames,
                    codec::alternative(codec::nested(kExited)), codec::alternative(codec::nested(kResync)),
                    codec::alternative(codec::nested(kHandedBack)), codec::alternative(codec::nested(kHookRequest)));

}  // namespace

// The enumerator's value is the index into kEventNames, so the two must keep the same order. A
// value past the table gives an empty view instead of an out-of-range read.
std::string_view to_string(EventKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kEventNames.size() ? kEventNames[index] : std::string_view{};
}

Json to_json(const Event& event) { return kEvent.write(event); }

// Reads through the same kEvent that to_json writes with, so a field added to a record above takes
// effect in both directions.
std::expected<Event, JsonError> read_event(const Json& value, const std::string& path) {
  return kEvent.read(value, path);
}

std::expected<Event, JsonError> decode_event(std::string_view text) {
  return read_event(VZ_TRY(detail::parse_frame_text(text)));
}

}  // namespace vz::pty
