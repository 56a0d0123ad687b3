#pragma once

// The MCP client's reading of answers, apart from any I/O.
//
// decode_rpc, in order (the first failed step ends it):
//   1. status 401 or 403: AccountRejected; any other outside 200-299:
//      Unreachable;
//   2. the messages: an event-stream body (UTF-8, CR LF read as LF) gives
//      the data of each event closed by a blank line, each of which must
//      be JSON (empty data is skipped); any other body is one JSON message;
//   3. exactly one message must be an object whose "id" is a non-negative
//      integer equal to the request's id (messages with other ids or none,
//      the server's own requests and notifications, are ignored);
//   4. its "jsonrpc" is "2.0";
//   5. an "error" member, of any value: Unreachable (its code and message
//      are not used);
//   6. its "result" is an object, returned.
// Every other failure is InvalidResponse. Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "libs/core/json/json.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/http/plugin_http.hpp"

namespace vz::plugins {

// The protocol versions a server may answer the handshake with.
inline constexpr std::string_view kMcpProtocolVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                            "2026-07-28"};
inline constexpr std::string_view kMcpClientProtocolVersion = "2025-06-18";

// The longest session id a server may give, in visible ASCII without spaces.
inline constexpr std::size_t kMcpSessionIdLimit = 512;

std::expected<core::Json, PluginError> decode_rpc(const HttpResponse& response, std::uint64_t id);

// Whether `message` is an object whose "id" is a non-negative integer
// equal to `id`.
bool answers_request(const core::Json& message, std::uint64_t id);

// A copy of the "id" member of a message object, of any type; none for a
// non-object or an object without "id".
std::optional<core::Json> rpc_id(const core::Json& message);

// A tools/call result: an object whose "content" (when present) is an
// array, "isError" a boolean and "structuredContent" an object, with
// "content" or "structuredContent" present. InvalidResponse otherwise.
std::expected<void, PluginError> validate_result(const core::Json& result);

// Whether a server's "mcp-session-id" value may be held and sent back:
// 1 to 512 bytes of 0x21 to 0x7E.
bool acceptable_session_id(std::string_view value);

}  // namespace vz::plugins
