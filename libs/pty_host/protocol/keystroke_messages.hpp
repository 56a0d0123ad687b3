#pragma once

// The messages of a keystroke on a control connection, written and read
// without building a JSON document: the write request the application
// sends and the ack the host answers. Typing sends one of each per key, and
// the general codec's document, its strict reading and its writing took
// several microseconds a key on each side.
//
// Each text is byte for byte what the general codec writes
// (`Frame::json`, host_messages.hpp) for the same message. A reader here
// takes only that exact text; anything else (other spacing or member
// order, escapes, another form of the id) answers nullopt, and the caller
// reads it with the general codec, which then decides. So a text read here
// reads the same through the general codec, and nothing that codec refuses
// gets in this way.
//
// Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "libs/core/text/bytes.hpp"
#include "libs/pty_host/protocol/host_frames.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"

namespace vz::pty {

// The whole frame of request `id` writing `args`: TooLarge past the frame
// limit, as Frame::encode.
std::expected<core::Bytes, FrameError> encode_write_request(std::uint64_t id, const WriteArgs& args);
// The request when `text` is exactly the text of a write request.
std::optional<Request> read_write_request(std::string_view text);

// The whole frame of the ack answering request `id`.
core::Bytes encode_ack_response(std::uint64_t id);
// The response when `text` is exactly the text of an ack.
std::optional<Response> read_ack_response(std::string_view text);

}  // namespace vz::pty
