#pragma once

// The rules every request to the hosted service follows: one client with
// fixed default headers and time-outs, bare HTTPS origins, one way to
// finish an answer (no compressed body, bounded size, classified content
// type) and to read a machine-readable error code from it, and one rule for
// acceptable secret text. Used by every client of the service; none of it
// keeps state beyond the client itself.
//
// Calling order for a request: build the URL from an origin by setting the
// path; `HostedClient::fetch` sends it and finishes the answer; a failure
// without a status (nothing came back) is Unavailable; a failure or answer
// with a status outside 200 to 299 is classified by status (`status_failure`,
// reading `error_code` first where an operation says so); a 2xx answer
// whose body could not be read is Unavailable, one that broke the rules is
// InvalidResponse, and a usable 2xx body is parsed by the operation.
//
// Any thread; `fetch` runs on the caller's task.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/text/web_url.hpp"
#include "platform/network/http_transport.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::account {

enum class AuthApiFailure : std::uint8_t {
  Unauthorized,     // HTTP 401: the bearer credential was refused
  Rejected,         // ruled out: the client or an origin could not be built
  Unavailable,      // not reached, 5xx, 408, 425, 429, or a 2xx body that broke off
  InvalidResponse,  // the request could not be formed, or the answer broke a rule
  Untrusted,        // the service's certificate was refused, so nothing was sent
};

enum class ContentClass : std::uint8_t { Json, ProblemJson, Other };

struct FinishedResponse {
  std::uint16_t status = 0;
  ContentClass content_class = ContentClass::Other;
  std::string body;  // as received; no content decoding
};

enum class FinishFailure : std::uint8_t {
  ReadFailed,  // the connection failed or timed out while the body was read
  Invalid,     // the headers or the body size broke the rules
  Untrusted,   // the service's certificate was refused before anything was sent
};

// Why a request gave no usable answer: with no status nothing came back.
struct ResponseFailure {
  std::optional<std::uint16_t> status;
  FinishFailure kind = FinishFailure::ReadFailed;
};

inline constexpr std::size_t kSuccessBodyLimit = 262'144;
inline constexpr std::size_t kErrorBodyLimit = 16'384;

std::size_t body_limit(std::uint16_t status);

// Step by step rules of an answer's head (exposed for their tests).
ContentClass classify_content_type(const std::vector<platform::HttpHeaderLine>& headers);
bool validate_content_length(const std::vector<platform::HttpHeaderLine>& headers, std::size_t limit);
bool reject_unsupported_content_encoding(const std::vector<platform::HttpHeaderLine>& headers);

// Reads an answer under the rules as the transport delivers it: the head
// is checked before any body is taken, and the body stops the moment it
// would pass its limit, so the buffer never grows past it. Answers may
// carry tokens: a buffer the body outgrows, and a body never handed out,
// are zeroed before their memory goes.
class ResponseFinisher final : public platform::HttpResponseSink {
 public:
  ResponseFinisher() = default;
  ResponseFinisher(const ResponseFinisher&) = delete;
  ResponseFinisher& operator=(const ResponseFinisher&) = delete;
  ~ResponseFinisher();

  bool on_head(std::uint16_t status, const std::vector<platform::HttpHeaderLine>& headers) override;
  bool on_body(std::string_view piece) override;

  // The outcome once the exchange ended with `failure` (none: it completed).
  std::expected<FinishedResponse, ResponseFailure> finish(std::optional<platform::HttpExchangeFailure> failure) &&;

 private:
  FinishedResponse response_;
  std::size_t limit_ = 0;
  bool head_ = false;
  bool invalid_ = false;
};

// The machine-readable codes the clients act on.
enum class ServiceErrorCode : std::uint8_t {
  AuthRefreshRevoked,
  AuthRefreshEnvelopeInvalid,
  AuthRefreshTransient,
  ValValidationError,
};

// The recognised `code` of a JSON error body, or none.
std::optional<ServiceErrorCode> error_code(const FinishedResponse& response);

// 1 to `max_bytes` bytes, no surrounding white space, no control character.
bool valid_secret_text(std::string_view text, std::size_t max_bytes);

// The failure a status outside 200 to 299 stands for; none for a 2xx.
std::optional<AuthApiFailure> status_failure(std::uint16_t status);
// The failure of a request that gave no usable answer, by the calling order.
AuthApiFailure request_failure(const ResponseFailure& failure);

// A service origin: an absolute https URL with a host, path "/", and no
// query, fragment, user name or password. The host the origin names is the
// one its requests go to; a port may be given (a self-hosted or test
// service), and 443 is the same origin as none.
std::expected<core::WebUrl, AuthApiFailure> parse_origin(std::string_view text);

struct HostedClientSettings {
  std::string app_version = {};
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{20'000};
  // PEM certificates trusted besides the system's.
  std::string extra_trust_pem = {};
};

// The shared client of one service adapter. Copies share the transport and
// so its connection pool.
class HostedClient {
 public:
  explicit HostedClient(std::shared_ptr<const platform::HttpTransport> transport, std::string app_version);

  // The request with the client's default headers; `headers` may add
  // others (a bearer credential among them).
  platform::HttpRequest request(platform::HttpMethod method, const core::WebUrl& origin, std::string_view path,
                                std::vector<platform::HttpHeader> headers = {}, core::SecretText body = {}) const;
  // Sends the request and finishes its answer.
  boost::asio::awaitable<std::expected<FinishedResponse, ResponseFailure>> fetch(platform::HttpRequest request) const;

  const std::string& user_agent() const { return user_agent_; }
  const std::string& app_version() const { return app_version_; }
  // For a client of the same service whose answers follow rules of their
  // own (the companion link's relay), over the same connections.
  const std::shared_ptr<const platform::HttpTransport>& transport() const { return transport_; }

 private:
  std::shared_ptr<const platform::HttpTransport> transport_;
  std::string app_version_;
  std::string user_agent_;
};

// "VelmoraZenth/<version> (Linux)".
std::string hosted_user_agent(std::string_view app_version);

// The client over libcurl; Rejected when it cannot be built (libcurl, or
// extra trust that holds no usable certificate).
std::expected<HostedClient, AuthApiFailure> build_client(const HostedClientSettings& settings,
                                                         core::BlockingPool& pool);

// The answer's bytes through `fetch`, for callers that hold only a transport.
boost::asio::awaitable<std::expected<FinishedResponse, ResponseFailure>> finish_response(
    const platform::HttpTransport& transport, platform::HttpRequest request);

}  // namespace vz::account
