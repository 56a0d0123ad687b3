#pragma once

// The one path of every HTTP request to an outside plugin service: hosted
// MCP servers, the built-in REST adapters and the OAuth requests of plugin
// connections. It decides which addresses a request may reach and how much
// it may send and receive:
//
//   1. a request body over kPluginBodyLimit is refused before anything else;
//   2. with `Local::Allowed` the URL must be exactly kLocalPluginUrl (the
//      Unreal plugin's server) and goes in plain HTTP, unchecked otherwise;
//   3. every other URL must pass `secure_url` (plugin_url.hpp);
//   4. a name is resolved on the blocking pool within 10 seconds; no
//      address is a refusal, and so is any refused one among the first 32
//      (the rest are never used);
//   5. the name is pinned to the checked addresses, and every socket is
//      checked again against `public_ip` as it is opened, so a name cannot
//      be re-pointed at a private address between the check and the
//      connect, whatever the HTTP client does inside;
//   6. no proxy, no redirect (a 3xx comes back as it is), a fresh
//      connection per request, 10 seconds to connect, 90 for the whole
//      exchange, the user agent "VelmoraZenth/Plugins", certificates
//      checked against the system's trust store;
//   7. a declared response length over the limit is refused unread; a body
//      growing past it is wiped and refused;
//   8. an event-stream answer to a JSON-RPC request stops being read as
//      soon as the answer with the request's id is complete.
//
// Causes from the resolver, TLS or the HTTP client never leave this file:
// only a `PluginError` does. Response bodies may hold credentials (OAuth
// token answers): `HttpResponse` wipes its body when it lets it go.
//
// Requests share no state (but see `keeping_connections`); any number may
// run at once from any executor.
// The URL, headers and body a request is given are read while it runs:
// they outlive the awaited operation.
// A request runs to its end on the blocking pool even when its caller is
// cancelled meanwhile.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "libs/core/secret_text.hpp"
#include "platform/network/http_transport.hpp"
#include "plugins/catalog/plugin_error.hpp"
#include "plugins/http/plugin_headers.hpp"
#include "plugins/http/plugin_url.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core

namespace vz::platform {
class NameResolver;
}

namespace vz::plugins {

inline constexpr std::size_t kPluginBodyLimit = 2'097'152;
inline constexpr std::string_view kLocalPluginUrl = "http://127.0.0.1:8000/mcp";
inline constexpr std::size_t kPinnedAddressLimit = 32;
inline constexpr std::chrono::seconds kResolveTimeout{10};
inline constexpr std::chrono::seconds kConnectTimeout{10};
inline constexpr std::chrono::seconds kTotalTimeout{90};
inline constexpr std::string_view kPluginUserAgent = "VelmoraZenth/Plugins";
// The connections a run of requests keeps open (`keeping_connections`).
inline constexpr std::size_t kKeptPluginConnections = 4;

enum class Local : std::uint8_t { Refused, Allowed };

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<platform::HttpHeaderLine> headers;  // names in lower case
  core::SecretText body;                          // wiped when dropped

  // The first value of header `name` (lower case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// The "id" of a JSON-RPC message body: a copy of the top-level "id" of a
// JSON object, whatever its type; none for anything else.
std::optional<core::Json> rpc_id_of_body(std::string_view body);

// Where requests of a test build go instead (never in a shipped build):
// a test host name answered by a fake resolver is connected to a service
// on this machine, trusted through the test's own authority.
struct PluginTestRoute {
  // Answers the test host names (none: the system resolver).
  std::shared_ptr<const platform::NameResolver> resolver = nullptr;
  // Every pinned name on port 443 goes to 127.0.0.1 at this port.
  std::uint16_t tls_port = 0;
  // kLocalPluginUrl goes to 127.0.0.1 at this port instead of 8000.
  std::uint16_t local_port = 0;
  std::string extra_trust_pem = {};
  // Whether the socket check lets the connection to 127.0.0.1:tls_port
  // through; false shows that it stops what it does not admit.
  bool admit_test_service = true;
};

class PluginHttp {
 public:
  // The application's transport: the system resolver and trust store.
  // `pool` and `clock` outlive it. Unreachable when libcurl cannot start.
  static std::expected<std::unique_ptr<PluginHttp>, PluginError> create(core::BlockingPool& pool,
                                                                      const core::Clock& clock);
#ifdef VZ_PLUGIN_TEST_ROUTES
  static std::expected<std::unique_ptr<PluginHttp>, PluginError> create_for_tests(core::BlockingPool& pool,
                                                                                const core::Clock& clock,
                                                                                PluginTestRoute route);
#endif
  ~PluginHttp();
  PluginHttp(const PluginHttp&) = delete;
  PluginHttp& operator=(const PluginHttp&) = delete;

  // A transport like this one for a run of requests (a discovery, or the
  // calls of one live session with a plugin account), where step 6 differs:
  // a request leaves its connection open, and a later request reuses it
  // only for the same scheme, host and port pinned to the same checked
  // addresses; every request is still checked and resolved afresh (steps 1
  // to 5) before any connection is chosen. At most `most` connections stay
  // open between requests. A kept connection the service closed is not
  // used; a request that may have reached the service is never sent twice
  // (http_transport.hpp). The kept connections close when the returned
  // transport goes. This transport outlives it.
  std::unique_ptr<PluginHttp> keeping_connections(std::size_t most) const;

  // A transport like this one whose failures, and those its callers note
  // through it (`note`), leave their detail in `note` (kept alive by the
  // returned transport and the ones made from it). This transport
  // outlives it.
  std::unique_ptr<PluginHttp> noting(std::shared_ptr<FailureNote> note) const;
  // Leaves `detail` in the note of a noting transport; nothing otherwise.
  void note(FailureDetail detail) const;

  // Steps 1 to 8 above, with the request id taken from the body.
  boost::asio::awaitable<std::expected<HttpResponse, PluginError>> request(platform::HttpMethod method,
                                                                          const PluginUrl& url,
                                                                          const PluginHeaders& headers,
                                                                          std::optional<std::string_view> body,
                                                                          Local local) const;
  // The same with the id given (none: the body is read to its end).
  boost::asio::awaitable<std::expected<HttpResponse, PluginError>> request_with_rpc_id(
      platform::HttpMethod method, const PluginUrl& url, const PluginHeaders& headers,
      std::optional<std::string_view> body, std::optional<core::Json> rpc_id, Local local) const;

 private:
  struct Impl;
  explicit PluginHttp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vz::plugins
