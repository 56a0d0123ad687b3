#pragma once

// The plugin gateway's wire protocol: a small subset of the Model Context
// Protocol over HTTP/1.1 on 127.0.0.1, one JSON-RPC 2.0 message per POST to
// "/mcp" and one JSON answer per request (no event streams, no batches),
// protocol version "2025-06-18" only. Agent programs of several makers speak
// it, so nothing here may change meaning.
//
// Ordering rules of one request (enforced by `Session::handle`; the first
// rule that decides gives the answer):
//
//  1. The path is exactly kPath and the method exactly "POST", else 404.
//  2. `authorization` is "Bearer " (one space) and the token, whose SHA-256
//     matches the session's in constant time; else 403 with kUnavailableBody,
//     which never says which check failed.
//  3. The session is live (not cancelled, not idle past its bound, and the
//     signed-in session it acts for still valid); else the same 403. A
//     request that passes moves the idle bound forward.
//  4. `content-type` up to its first ";" is exactly "application/json",
//     else 400.
//  5. The body is one JSON value; `jsonrpc` is "2.0" and the `id`, absent
//     meaning null, a valid id (`valid_rpc_id`); else 400. A batch is 400.
//  6. The two notifications answer 202 without a body (with an `id`, a
//     PolicyBlocked error); every other method needs a non-null id (else 400).
//  7. Every answer with an id is 200 and a JSON-RPC object written compactly
//     with members sorted by name; an error has code kErrorCode and the
//     PluginError's sentence. An answer past kMaxAnswerBytes becomes the
//     InvalidResponse error for the same id.
//
// `tools/call` takes one of kCallSlots without waiting, refuses an id the
// session has accepted before and any call past kMaxAcceptedCalls, and ends
// as Cancelled when the session's control is cancelled, a
// `notifications/cancelled` names its id, or kCallLimit passes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vz::plugins::gateway {

// -- Identity ----------------------------------------------------------------------

inline constexpr std::string_view kPath = "/mcp";
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kJsonRpcVersion = "2.0";
inline constexpr std::string_view kServerName = "Velmora Plugins";
inline constexpr std::string_view kInstructions = "Connected account tools. Native permissions remain authoritative.";
inline constexpr std::string_view kContentType = "application/json";
inline constexpr std::string_view kBearerPrefix = "Bearer ";
inline constexpr std::string_view kUnavailableBody = R"({"error":"Plugin session unavailable"})";

// The application's version, from the build.
std::string_view server_version();

// -- Methods ----------------------------------------------------------------------

inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kInitialized = "notifications/initialized";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kToolsList = "tools/list";
inline constexpr std::string_view kToolsCall = "tools/call";
inline constexpr std::string_view kCancelled = "notifications/cancelled";

// -- Limits -------------------------------------------------------------------------

inline constexpr std::int64_t kErrorCode = -32000;
inline constexpr std::size_t kMaxAnswerBytes = 2'097'152;
inline constexpr std::size_t kMaxIdBytes = 128;
// Nesting of a request body; deeper text is refused as not JSON.
inline constexpr std::size_t kMaxBodyDepth = 128;
inline constexpr std::size_t kMaxAcceptedCalls = 200;
inline constexpr std::size_t kCallSlots = 4;
inline constexpr std::size_t kLoadSlots = 4;
inline constexpr std::chrono::seconds kCallLimit{180};
// A session no longer serves this long after the last request it accepted.
inline constexpr std::chrono::seconds kIdleLimit{900};

}  // namespace vz::plugins::gateway
