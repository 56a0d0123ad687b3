#pragma once

// The computer's client of the relay, the part of the hosted service API
// under "/remote/" through which the desktop registers its device, pairs
// phones, publishes snapshots and reaches its socket. Every relay request
// goes through `Relay::send`, which owns the rules common to all of them:
//
//   1. the path is resolved against the service's origin as a relative
//      reference and must stay on that origin, under "/remote/", with no
//      fragment, user name or password;
//   2. the body is compact JSON with its members in ascending key order;
//   3. the "DPoP" proof binds the method, the URL, the bearer token and
//      the body to this computer's device key;
//   4. headers: the bearer token (never shown or logged), the proof,
//      "X-App-Name", "X-App-Version", "User-Agent" and, with a body,
//      "Content-Type";
//   5. no redirect is followed, connects give up after 10 seconds and a
//      whole request after 15;
//   6. 401 is SignedOut; a 2xx answer is read up to 524,288 bytes and
//      unwrapped from its `data` unless `success` is false; a link
//      deletion answered 404 "Link not found" has nothing left to delete;
//      every other status is Unavailable, its body unread.
//
// The relay lives on the hosted service's API origin, which is https only,
// so the socket is always reached over "wss". The client is immutable and
// shares the hosted service's connections; requests may run side by side
// from any task. It never retries and never logs.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "libs/core/secret_text.hpp"
#include "libs/core/text/web_url.hpp"
#include "platform/network/http_transport.hpp"
#include "remote/remote_error.hpp"

namespace vz::account {
struct HostedService;
}
namespace vz::remote::kit {
class DeviceIdentity;
}

namespace vz::remote {

inline constexpr std::size_t kMaxRelayAnswerBytes = 524'288;
inline constexpr std::string_view kLinkDeletionPrefix = "/remote/devices/links/";

class Relay {
 public:
  // Over the hosted service's client and API origin. SignedOut without a
  // hosted service: the program then runs on the local session and there
  // is no relay to reach.
  static std::expected<Relay, RemoteError> create(std::shared_ptr<const account::HostedService> hosted);

  // The checked URL of a relay path; Unverified for one that leaves the
  // relay.
  std::expected<core::WebUrl, RemoteError> endpoint(std::string_view path) const;
  // The socket's address, "/remote/ws" with the scheme made "wss".
  std::expected<std::string, RemoteError> socket_url() const;

  // One request: the answer's JSON (null for an empty one), or the kind
  // of its failure.
  boost::asio::awaitable<std::expected<core::Json, RemoteError>> send(platform::HttpMethod method, std::string path,
                                                                      core::SecretText bearer_token,
                                                                      const kit::DeviceIdentity& identity,
                                                                      std::optional<core::Json> body) const;

  // The origin's text, the form the stored record keeps as its origin.
  const std::string& base_url() const { return base_.serialized; }
  // Copies share the one HTTP client; a test compares them by it.
  const platform::HttpTransport* client() const { return transport_.get(); }
  const std::string& app_version() const { return app_version_; }
  // The certificates the hosted service's client trusts besides the
  // system's (PEM, empty for none), for the relay socket's own TLS.
  const std::string& extra_trust_pem() const { return extra_trust_pem_; }

 private:
  Relay(core::WebUrl base, std::shared_ptr<const platform::HttpTransport> transport, std::string app_version,
        std::string extra_trust_pem);

  core::WebUrl base_;
  std::shared_ptr<const platform::HttpTransport> transport_;
  std::string app_version_;
  std::string extra_trust_pem_;
};

// The answer of one relay request as the transport delivers it: its status,
// and for the statuses whose body is read, the body, growing piece by
// piece until it would pass 524,288 bytes (exactly that many is allowed),
// where the read stops before the piece is copied. Used by one exchange.
class BoundedAnswer final : public platform::HttpResponseSink {
 public:
  // `link_deletion`: a 404 body is read too, to tell a link already gone.
  explicit BoundedAnswer(bool link_deletion) : link_deletion_(link_deletion) {}

  bool on_head(std::uint16_t status, const std::vector<platform::HttpHeaderLine>& headers) override;
  bool on_body(std::string_view piece) override;
  // Adds one piece; Unverified (and nothing added) past the limit.
  std::expected<void, RemoteError> read_bounded(std::string_view piece);

  std::uint16_t status() const { return status_; }
  bool wants_body() const;
  bool overflowed() const { return overflowed_; }
  const std::string& body() const { return body_; }

 private:
  bool link_deletion_;
  std::uint16_t status_ = 0;
  bool overflowed_ = false;
  std::string body_;
};

// What the status of a received answer makes of it, as rule 6 of
// `Relay::send` says: SignedOut for 401, the unwrapped JSON of a 2xx body,
// null for a link deletion already done, Unavailable for the rest.
std::expected<core::Json, RemoteError> relay_answer(const BoundedAnswer& answer);

// Whether a body is a JSON object whose `detail`, or else `message`, is
// exactly the string "Link not found".
bool link_not_found(std::string_view body);

// "VelmoraZenth/<version> (linux)".
std::string relay_user_agent(std::string_view app_version);

}  // namespace vz::remote
