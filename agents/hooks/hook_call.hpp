#pragma once

// One agent hook call as the application reads it, on both roads (its own
// listener, the terminal host's relay), and the fixed replies. Sans-I/O.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "libs/core/text/bytes.hpp"
#include "libs/pty_host/protocol/hook_request.hpp"

namespace vz::agents {

inline constexpr std::string_view kHookNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kHookAccepted =
    "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The 200 answer of a chained status line: the posted body, unchanged.
std::string hook_echo_reply(std::string_view body);

struct ParsedHook {
  pty::HookHead head;
  std::string body;        // exactly Content-Length bytes
  std::size_t length = 0;  // head and body
};

// Incomplete until the head and the whole body are there; malformed at the
// first broken rule. `port` is the one the call arrived on (the listener's,
// or the terminal host's hook port for a relayed call): Host must name it.
std::variant<pty::HookIncomplete, pty::HookMalformed, ParsedHook> parse_hook_call(core::ByteView received,
                                                                                  std::uint16_t port);

}  // namespace vz::agents
