#pragma once

// The HTTPS client contract through which services reach hosted services,
// and its libcurl adapter.
//
// One exchange sends a request and pushes its answer into a sink as it
// arrives: first the final status with its header lines (interim 1xx
// answers are skipped), then the body piece by piece exactly as received
// (no content decoding). A sink that refuses the head or a piece stops the
// exchange at once, so nothing more of the body is read. Tests script
// answers by implementing `HttpTransport` or by serving the real adapter
// from a local TLS service.
//
// Requests may carry credentials: header values and bodies are secret texts,
// wiped when the request goes, and never logged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/secret_text.hpp"

struct sockaddr;

namespace vz::core {
class BlockingPool;
}

namespace vz::platform {

enum class HttpMethod : std::uint8_t { Get, Post, Delete, Put, Patch };

struct HttpHeader {
  std::string name;
  core::SecretText value;
};

// Where one exchange may connect, for a caller that checks the addresses
// of its services itself (the plugin transport). Empty: as libcurl resolves.
struct HttpRoute {
  // libcurl resolve entries ("host:443:address,address"): the name is
  // reached at these addresses only, and resolved no further.
  std::vector<std::string> pinned = {};
  // libcurl connect-to entries ("host:port:other:port"): a test sends a
  // name to a service on this machine.
  std::vector<std::string> connect_to = {};
  // Asked for the address of every socket the exchange is about to open,
  // whatever libcurl resolved; false refuses that socket.
  std::function<bool(const sockaddr& address)> admit = {};
  // Plain "http" instead of "https", for a service on this machine that
  // the caller named exactly.
  bool plain_http = false;
  // In a transport from `HttpTransport::keeping_connections`: false opens
  // a connection of this exchange's own, closed when it ends.
  bool reuse = true;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<HttpHeader> headers;
  core::SecretText body;  // sent for Post, Put and Patch
  HttpRoute route = {};
  // This exchange's own limits instead of the transport's (a client whose
  // service asks for other ones shares the transport all the same).
  std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt;
  std::optional<std::chrono::milliseconds> total_timeout = std::nullopt;
};

// One header line of an answer: the name in lower case, the value without
// surrounding spaces and tabs. Repeated headers stay repeated.
struct HttpHeaderLine {
  std::string name;
  std::string value;
};

// Called on the thread that runs the exchange, one call at a time.
class HttpResponseSink {
 public:
  // The final answer's status and headers; false stops the exchange.
  virtual bool on_head(std::uint16_t status, const std::vector<HttpHeaderLine>& headers) = 0;
  // One piece of the body; false stops the exchange before more is read.
  virtual bool on_body(std::string_view piece) = 0;

 protected:
  ~HttpResponseSink() = default;
};

enum class HttpExchangeFailure : std::uint8_t {
  NotSent,     // no answer head arrived: connect, TLS, send or the head failed
  Untrusted,   // the service's certificate or host name did not check out
  BodyBroken,  // the head arrived, then the body read failed or timed out
  Stopped,     // the sink refused the head or a piece
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Runs one exchange; the sink must outlive it. May be called from any
  // task, any number at a time.
  virtual boost::asio::awaitable<std::expected<void, HttpExchangeFailure>> exchange(HttpRequest request,
                                                                                   HttpResponseSink& sink) const = 0;
  // A transport like this one whose exchanges leave their connections open
  // for its later exchanges to the same scheme, host and port (and
  // connect-to entry); they close when the last copy of it goes. At most
  // `most` stay open between exchanges: past that, the one idle longest is
  // closed. A socket the route's `admit` refused is never opened, so never
  // kept. None: this transport keeps none of its own.
  //
  // A kept connection the service has closed meanwhile is found out before
  // it is used, and the exchange opens a fresh one. One that dies under an
  // exchange is tried again, once, on a fresh connection only when the
  // request cannot have reached the service (none of its body had gone
  // out) or may be repeated (a GET or a DELETE); any other is never sent
  // twice, and the exchange fails NotSent instead.
  virtual std::shared_ptr<HttpTransport> keeping_connections(std::size_t most) const {
    (void)most;
    return nullptr;
  }
};

enum class HttpProxies : std::uint8_t { FromEnvironment, None };
enum class HttpConnections : std::uint8_t { Shared, OnePerExchange };

struct NativeHttpSettings {
  std::string user_agent = {};
  HttpProxies proxies = HttpProxies::FromEnvironment;
  // Shared: one pool of connections (and name and TLS session caches) for
  // every exchange. OnePerExchange: a fresh connection each time, closed
  // when the exchange ends.
  HttpConnections connections = HttpConnections::Shared;
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{20'000};
  // PEM certificates trusted besides the system's trust store (never
  // instead of it); empty for none.
  std::string extra_trust_pem = {};
  // The most read from a connection at a time (up to 512 KiB); 0 for
  // libcurl's own (16 KiB). A large download takes fewer, bigger reads.
  std::size_t receive_buffer = 0;
};

enum class NativeHttpError : std::uint8_t {
  Unavailable,     // libcurl could not be set up
  TrustUnusable,   // the extra trust holds no certificate or a damaged one
};

// Whether `pem` holds one or more certificates and nothing damaged: what
// the extra trust of the adapter takes.
bool holds_certificates(std::string_view pem);

// The libcurl adapter: HTTPS only (unless a route allows plain HTTP),
// certificates and host names checked against the system trust store (and
// the extra certificates), proxies of the environment honoured unless the
// settings turn them off, no redirect followed, connections shared or one
// per exchange as the settings say. Exchanges run on `pool`, which
// outlives the transport.
std::expected<std::shared_ptr<HttpTransport>, NativeHttpError> make_native_http_transport(NativeHttpSettings settings,
                                                                                          core::BlockingPool& pool);

}  // namespace vz::platform
