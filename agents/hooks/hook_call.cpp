/*
 * Builds the echo reply and cuts one complete hook call out of the bytes received so far, leaving
 * the head's own rules to pty::parse_hook_head.
 */
#include "agents/hooks/hook_call.hpp"

namespace vz::agents {

std::string hook_echo_reply(std::string_view body) {
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
  reply += std::to_string(body.size());
  reply += "\r\nConnection: close\r\n\r\n";
  reply += body;
  return reply;
}

std::variant<pty::HookIncomplete, pty::HookMalformed, ParsedHook> parse_hook_call(core::ByteView received,
                                                                                  std::uint16_t port) {
  auto parsed = pty::parse_hook_head(received, {.host_port = port, .require_json_content_type = true});
  if (std::holds_alternative<pty::HookIncomplete>(parsed)) {
    // An unfinished head over the limit is refused, or a caller could go on collecting bytes
    // without end.
    if (received.size() > pty::kMaxHookRequestBytes) return pty::HookMalformed{};
    return pty::HookIncomplete{};
  }
  if (std::holds_alternative<pty::HookMalformed>(parsed)) return pty::HookMalformed{};
  auto& head = std::get<pty::HookHead>(parsed);
  // Subtracting from the limit, after the head is known to fit, avoids the overflow that adding a
  // huge content_length could cause.
  if (head.head_len > pty::kMaxHookRequestBytes || head.content_length > pty::kMaxHookRequestBytes - head.head_len) {
    return pty::HookMalformed{};
  }
  const std::size_t length = head.head_len + head.content_length;
  // Bytes beyond length are not an error; they stay out of the body.
  if (received.size() < length) return pty::HookIncomplete{};
  std::string body(core::as_text(received.subspan(head.head_len, head.content_length)));
  return ParsedHook{std::move(head), std::move(body), length};
}

}  // namespace vz::agents
