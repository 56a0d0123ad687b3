#pragma once

// The hook relay: agents running in host sessions POST their hooks to the
// host's loopback port; the host checks the session's hook secret, relays
// the raw request to the newest application client that takes hooks and
// writes back the raw HTTP response it answers with, or answers by itself
// and keeps the hooks of the kinds an application collects later.
//
// The HTTP/1.1 reading is exact and narrow: one request per connection, a
// "POST /t/<id> HTTP/1.1" or "POST /u/<id> HTTP/1.1" request line, exactly
// one Content-Length, no Transfer-Encoding, at most one X-Velmora-Hook, the
// whole request within 2 seconds and 65,536 bytes, nothing after the body.
// The raw request carries the hook secret: it is never logged or quoted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/protocol/hook_request.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"
#include "pty_host/hook_listener.hpp"
#include "pty_host/host.hpp"

namespace vz::pty_host::hook_relay {

inline constexpr std::size_t kMaxConnections = 32;
inline constexpr std::size_t kMaxRequestBytes = pty::kMaxHookRequestBytes;
inline constexpr std::size_t kReadBytes = 4096;
inline constexpr std::chrono::seconds kRequestTimeout{2};
inline constexpr std::chrono::milliseconds kReplyWait{900};
inline constexpr std::chrono::milliseconds kStatusReplyWait{1800};
// A hook for a session still being created waits this long, looking again
// every kCreatedLook, for the create to enter it.
inline constexpr std::chrono::seconds kCreateWait{2};
inline constexpr std::chrono::milliseconds kCreatedLook{10};
inline constexpr std::chrono::milliseconds kFirstAcceptPause{50};
inline constexpr std::chrono::milliseconds kLongestAcceptPause{1000};
inline constexpr std::string_view kAccepted = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kRefused = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

using Head = pty::HookHead;
using Incomplete = pty::HookIncomplete;
using Invalid = pty::HookMalformed;
using HeadParse = pty::HookHeadParse;

// Parses the head once the whole of it has arrived.
HeadParse parse_head(core::ByteView received);

struct HookRequest {
  core::Bytes raw;
  std::size_t head_len = 0;
  core::Uuid session_id;
  bool status_route = false;
  std::optional<std::string> secret;

  // status_line for "/u/"; stop or notification from the body's
  // "hook_event_name"; otherwise none.
  std::optional<pty::RetainedHookKind> retained_kind() const;
};

// The request, once exactly its head and declared body have arrived;
// nullopt when the bytes break a rule (the caller closes without a word).
class RequestReader {
 public:
  // Appends received bytes; a complete request, nullopt while more is
  // needed, or Invalid.
  std::variant<std::monostate, Invalid, HookRequest> feed(core::ByteView bytes);

 private:
  core::Bytes buffer_;
  std::optional<Head> head_;
};

// Authenticates the request for its session and, when its kind is kept,
// keeps a copy there. True when the secret matched.
bool retain_hook(Host& host, const HookRequest& request);

// Accepts hook connections until cancelled, at most 32 served at once.
boost::asio::awaitable<void> serve_hooks(HookListener listener, std::shared_ptr<Host> host);

}  // namespace vz::pty_host::hook_relay

namespace vz::pty_host {
using hook_relay::serve_hooks;
}
