#pragma once

// The head of one agent hook call: a single HTTP/1.1 request,
// "POST /t/<session id> HTTP/1.1" (a turn hook) or "POST /u/<session id>
// HTTP/1.1" (a status-line call), exactly one Content-Length, no
// Transfer-Encoding, at most one X-Velmora-Hook (the per-launch secret),
// head and body within 65,536 bytes. The terminal host's relay and the
// application's own hook listener both read calls with it; the application
// adds its rules on Host (exactly "127.0.0.1:" and the port the call came
// in on) and Content-Type (application/json), each header at most once.
//
// Sans-I/O: fed the bytes received so far. The head carries the hook secret:
// never log or quote it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"

namespace vz::pty {

inline constexpr std::size_t kMaxHookRequestBytes = 65'536;

struct HookHead {
  std::size_t head_len = 0;  // through the blank line
  std::size_t content_length = 0;
  core::Uuid session_id;
  bool status_route = false;  // "/u/" rather than "/t/"
  std::optional<std::string> secret;
};

struct HookHeadRules {
  // Host must be exactly "127.0.0.1:<port>".
  std::optional<std::uint16_t> host_port;
  // Content-Type must name application/json (any case, parameters allowed).
  bool require_json_content_type = false;
};

struct HookIncomplete {};  // no blank line yet
struct HookMalformed {};
using HookHeadParse = std::variant<HookIncomplete, HookMalformed, HookHead>;

HookHeadParse parse_hook_head(core::ByteView received, const HookHeadRules& rules = {});

}  // namespace vz::pty
