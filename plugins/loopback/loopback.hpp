#pragma once

// The small, strict HTTP/1.1 toolkit behind every local web endpoint of the
// plugin subsystems (the setup page, the OAuth redirect and the per-agent
// gateway): a random token, a listener on 127.0.0.1, reading exactly one
// request from an accepted connection (request_reader.hpp holds the rules),
// writing exactly one response, and escaping text for HTML.
//
// Callers own the listener, accept connections themselves, route on method
// and path and choose the answer; every connection carries one request and
// one response and is then dropped. `read` and `respond` write nothing on
// their own failures. Both run inside the task that accepted the connection,
// under deadlines on the given clock; nothing is shared between calls.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "libs/core/clock.hpp"
#include "libs/core/secret_text.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/loopback/request_reader.hpp"

namespace vz::plugins::loopback {

// 32 random bytes from the kernel (getrandom, the random device when the
// call does not exist) as 43 base64url characters without padding;
// SetupUnavailable when the random source fails. Any thread.
std::expected<core::SecretText, PluginError> random_token();

// A listener on 127.0.0.1 at a port the system picks; read the port from
// its local endpoint. Unreachable when the address cannot be bound.
std::expected<boost::asio::ip::tcp::acceptor, PluginError> bind(const boost::asio::any_io_executor& executor);

// Whether an accepted connection may be served at all: its peer is a
// loopback address and a process of this user (libs/core/files/peer_user.hpp).
// Every listener asks before it reads a byte and closes any other
// connection at once, unanswered.
bool admitted(boost::asio::ip::tcp::socket& connection);

// One checked request, its head within kHeadTimeout and the whole of it
// within kReadTimeout of the call: InvalidRequest for a peer that is not
// `admitted` or a request the reader refuses,
// Unreachable for a read error, Cancelled when the deadline passes. The
// connection stays open for `respond`.
boost::asio::awaitable<std::expected<Request, PluginError>> read(boost::asio::ip::tcp::socket& connection,
                                                                 std::uint16_t port, const core::Clock& clock);

// Writes one complete response (status line, content type and length,
// `extra_head` (whole header lines, each ending in CRLF), "Connection:
// close" and the fixed security headers, then the body) within
// kWriteTimeout and shuts down the sending side. InvalidResponse for a body
// over kMaxBodyBytes (nothing is written), Unreachable for a write error or
// the deadline.
boost::asio::awaitable<std::expected<void, PluginError>> respond(boost::asio::ip::tcp::socket& connection,
                                                                 std::uint16_t status, std::string content_type,
                                                                 std::string body, const core::Clock& clock,
                                                                 std::string extra_head = {});

// The head `respond` writes, for its tests and benchmarks.
std::string response_head(std::uint16_t status, std::string_view content_type, std::size_t body_bytes,
                          std::string_view extra_head = {});
// "OK", "Accepted", ... and "Service Unavailable" for every code not listed.
std::string_view reason(std::uint16_t status);

// &, <, >, " and ' as HTML entities, each ampersand escaped once.
std::string escape(std::string_view text);

}  // namespace vz::plugins::loopback
