#pragma once

// The terminal host wire protocol: constants and name tables shared by the
// desktop program (client) and velmora-pty-host (host). A host of one build
// serves the application of the next, so nothing here may change meaning.
//
// Ordering rules (enforced by the code that drives each connection):
//
//  1. A connection is a sequence of frames: a 4-byte big-endian length L
//     (1..kMaxFrameLength, kind byte plus body), the kind byte, the body.
//     The length is checked before any memory is reserved. After any frame
//     error, and after a read abandoned at its deadline, the stream is out
//     of step: the connection is closed, never resynchronised. A stream that
//     ends before the first byte of a length prefix is a clean close; one
//     that ends anywhere later in a frame is a broken stream.
//  2. Every connection opens with one JSON frame "hello" from the client.
//     The host reads it within kHandshakeTimeout of accepting, checks it
//     (JSON frame, valid message, type hello, major == kProtocolMajor, token
//     proven in constant time) and answers "hello_ok", or closes without a
//     word. Only the major is checked, by both sides.
//  3. A client opens its control connection first and its stream
//     connection only after the control hello_ok, quoting the client id it
//     received there. One stream connection per control client.
//  4. Control connection: the client sends only "request" frames, the host
//     only "response" frames. Requests run concurrently; responses may come
//     in another order and are matched by id. Every request gets exactly one
//     response, except when the response cannot be written as JSON at all.
//     A response too large for a frame is replaced by the error "limit"
//     "the reply exceeds the frame limit" under the same id. Anything else
//     from the client (data frame, second hello, unreadable text, a call
//     that cannot be read) ends the connection without an answer.
//  5. Stream connection: the host sends data frames (kind 2) and "event"
//     messages in one queue per session, so an event arrives in order with
//     its session's output around it; the sessions' queues take turns, so
//     frames of different sessions may interleave in any order. The client
//     sends nothing after its hello.
//  6. Writers write one whole encoded frame at a time under the
//     connection's write lock and flush it before the next frame.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vz::pty {

// -- Version ----------------------------------------------------------------

inline constexpr std::uint16_t kProtocolMajor = 1;
inline constexpr std::uint16_t kProtocolMinor = 1;

// -- Frames -----------------------------------------------------------------

inline constexpr std::uint8_t kFrameKindJson = 1;
inline constexpr std::uint8_t kFrameKindData = 2;
inline constexpr std::size_t kFramePrefixBytes = 4;
// Largest L: kind byte plus body.
inline constexpr std::size_t kMaxFrameLength = 4'194'304;
inline constexpr std::size_t kMaxFrameBody = kMaxFrameLength - 1;
// Session id (16) and sequence number (8) in front of a data chunk.
inline constexpr std::size_t kDataFrameHeader = 24;
inline constexpr std::size_t kMinDataFrameLength = 1 + kDataFrameHeader;
inline constexpr std::size_t kMaxDataChunk = kMaxFrameBody - kDataFrameHeader;

// -- Handshake ----------------------------------------------------------------

inline constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
inline constexpr std::size_t kHostTokenBytes = 32;

inline constexpr std::string_view kCapabilityHandbackExit = "handback_exit";
inline constexpr std::string_view kCapabilityHookRelay = "hook_relay";

// -- Message names, each table in declaration order ---------------------------

// "type" of a ClientMessage, in the order of its alternatives.
inline constexpr std::array<std::string_view, 2> kClientMessageTypes = {"hello", "request"};
// "type" of a HostMessage.
inline constexpr std::array<std::string_view, 3> kHostMessageTypes = {"hello_ok", "response", "event"};
// "role" of a hello.
inline constexpr std::array<std::string_view, 2> kRoleNames = {"control", "stream"};

// "op" of a call; the index is the CallOp value.
inline constexpr std::array<std::string_view, 14> kCallOps = {"create",
                                                              "attach",
                                                              "write",
                                                              "resize",
                                                              "kill",
                                                              "kill_all",
                                                              "list",
                                                              "get_snapshot",
                                                              "status",
                                                              "detach",
                                                              "shutdown_if_idle",
                                                              "set_persistence",
                                                              "hook_reply",
                                                              "take_retained_hooks"};

// "kind" of a reply; the index is the ReplyKind value.
inline constexpr std::array<std::string_view, 8> kReplyKinds = {
    "ack", "created", "attached", "snapshot", "sessions", "status", "shutting_down", "retained_hooks"};

// "event" of an event; the index is the EventKind value.
inline constexpr std::array<std::string_view, 4> kEventNames = {"exited", "resync", "handed_back", "hook_request"};

// "code" of a HostError; the index is the ErrorCode value.
inline constexpr std::array<std::string_view, 6> kErrorCodes = {"invalid_request", "not_found",   "already_exists",
                                                                "limit",           "unavailable", "failed"};

inline constexpr std::array<std::string_view, 3> kRetainedHookKinds = {"stop", "notification", "status_line"};

// -- Limits of the calls --------------------------------------------------------

inline constexpr std::size_t kMaxOwnerTagBytes = 4096;
// A hook secret guards a loopback port every local user can reach: the
// application makes it from 32 random bytes, the host refuses anything
// shorter than 16 bytes' worth of digits.
inline constexpr std::size_t kHookSecretRandomBytes = 32;
inline constexpr std::size_t kMinHookSecretDigits = 32;
inline constexpr std::size_t kMaxHookSecretDigits = 128;
inline constexpr std::size_t kMaxHookReplyBytes = 65'536;
inline constexpr std::size_t kMaxHostSessions = 64;
// A client whose queued output of one session would pass this gets "resync".
inline constexpr std::size_t kMaxQueuedOutputBytes = 8'388'608;
// shutdown_if_idle lets its answer reach the client before the host ends.
inline constexpr auto kIdleShutdownDelay = std::chrono::milliseconds(50);

}  // namespace vz::pty
