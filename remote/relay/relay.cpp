/*
 * Sends signed requests to the relay and turns what comes back into JSON or a single RemoteError.
 * Relay::send checks the path through endpoint, writes the body once, has the proof made over
 * those bytes and hands the request to the transport with a BoundedAnswer that collects status and
 * body. outcome then looks at overflow first, at the transport's failure next, and leaves the rest
 * to relay_answer, which decides by status. What belongs to one request lives in send's own
 * coroutine frame, so calls share only the Relay's unchanging members.
 */
#include "remote/relay/relay.hpp"

#include <chrono>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "account/hosted_service/hosted_service.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/secret_text.hpp"
#include "libs/core/try.hpp"
#include "remote/kit/device_proof.hpp"
#include "remote/kit/identity.hpp"

namespace vz::remote {
namespace {

using platform::HttpMethod;
using Answer = std::expected<core::Json, RemoteError>;

constexpr std::chrono::milliseconds kConnectTimeout{10'000};
constexpr std::chrono::milliseconds kTotalTimeout{15'000};
constexpr std::string_view kAppName = "velmora-zenth";

// The name goes into the proof, so it has to be the method that is actually sent. The last return
// serves only a value outside the enumerators.
std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Delete:
      return "DELETE";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Patch:
      return "PATCH";
  }
  return "GET";
}

// All three parts must match: another port or scheme on the same host is another origin.
bool same_origin(const core::WebUrl& a, const core::WebUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Borrows the text without copying, so the text must outlive the view.
core::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

namespace codec = core::codec;

// A member as the relay sent it, null included; its type is judged where
// it is used.
constexpr auto kAsSent = codec::any_json();

// The envelope of a relay answer: a refusal, or the data it carries.
struct RelayEnvelope {
  std::optional<core::Json> success;
  std::optional<core::Json> data;
};

constexpr auto kRelayEnvelope =
    codec::record<RelayEnvelope>("RelayEnvelope", {.unknown = core::UnknownMembers::Ignore},
                                 codec::field("success", &RelayEnvelope::success, kAsSent).defaulted(),
                                 codec::field("data", &RelayEnvelope::data, kAsSent).defaulted());

// A refusal's texts, either of which may say that the link is gone.
struct RelayRefusal {
  std::optional<core::Json> detail;
  std::optional<core::Json> message;
};

constexpr auto kRelayRefusal =
    codec::record<RelayRefusal>("RelayRefusal", {.unknown = core::UnknownMembers::Ignore},
                                codec::field("detail", &RelayRefusal::detail, kAsSent).defaulted(),
                                codec::field("message", &RelayRefusal::message, kAsSent).defaulted());

// A 2xx answer: null when empty, its `data` when it has one, else itself;
// an object whose `success` is the boolean false is a refusal.
Answer interpret(const std::string& body) {
  // An empty body is a success without data and is not given to the parser, which would refuse it.
  if (body.empty()) return core::Json(nullptr);
  auto value = core::parse_json(body);
  if (!value) return std::unexpected(RemoteError::Unverified);
  if (auto envelope = kRelayEnvelope.read(*value)) {
    // Only the boolean false refuses; a missing member, null, 0 or the string "false" passes on.
    if (envelope->success == core::Json(false)) return std::unexpected(RemoteError::Unavailable);
    // {"success":true,"data":{"a":1}} gives {"a":1}, while {"a":1} has no data and comes back
    // whole below. JSON that does not read as an envelope is also returned as it stands.
    if (envelope->data) return std::move(*envelope->data);
  }
  return std::move(*value);
}

Answer outcome(const std::expected<void, platform::HttpExchangeFailure>& exchanged, const BoundedAnswer& answer) {
  // Must come first: going over the limit also stops the exchange, and the cut-off body would
  // otherwise be interpreted as if it were the whole answer.
  if (answer.overflowed()) return std::unexpected(RemoteError::Unverified);
  if (exchanged) return relay_answer(answer);
  switch (exchanged.error()) {
    case platform::HttpExchangeFailure::Stopped:
      // The answer's head said its body is not wanted.
      return relay_answer(answer);
    case platform::HttpExchangeFailure::NotSent:
    case platform::HttpExchangeFailure::Untrusted:
    case platform::HttpExchangeFailure::BodyBroken:
      return std::unexpected(RemoteError::Unreachable);
  }
  return std::unexpected(RemoteError::Unreachable);
}

}  // namespace

Answer relay_answer(const BoundedAnswer& answer) {
  const std::uint16_t status = answer.status();
  if (status == 401) return std::unexpected(RemoteError::SignedOut);
  if (status >= 200 && status <= 299) return interpret(answer.body());
  // Past the 2xx check, wants_body holds only for a 404 to a link deletion. The link being gone is
  // what the caller wanted, so it counts as success with null.
  if (answer.wants_body() && link_not_found(answer.body())) return core::Json(nullptr);
  return std::unexpected(RemoteError::Unavailable);
}

std::string relay_user_agent(std::string_view app_version) {
  return "VelmoraZenth/" + std::string(app_version) + " (linux)";
}

bool link_not_found(std::string_view body) {
  auto value = core::parse_json(body);
  if (!value) return false;
  auto refusal = kRelayRefusal.read(*value);
  const core::Json gone("Link not found");
  // Either member is enough, even when the other holds some different text. The comparison is
  // exact, including case.
  return refusal && (refusal->detail == gone || refusal->message == gone);
}

// Returning false tells the transport to stop, which outcome sees as Stopped and still judges by
// the status stored here.
bool BoundedAnswer::on_head(std::uint16_t status, const std::vector<platform::HttpHeaderLine>&) {
  status_ = status;
  return wants_body();
}

bool BoundedAnswer::on_body(std::string_view piece) { return read_bounded(piece).has_value(); }

bool BoundedAnswer::wants_body() const {
  return (status_ >= 200 && status_ <= 299) || (status_ == 404 && link_deletion_);
}

std::expected<void, RemoteError> BoundedAnswer::read_bounded(std::string_view piece) {
  // Compares with the room left instead of adding sizes, so nothing can overflow; body_ never
  // exceeds the limit, so the subtraction cannot wrap. With 524,000 bytes held, a piece of 288
  // fits and one of 289 is refused whole.
  if (piece.size() > kMaxRelayAnswerBytes - body_.size()) {
    overflowed_ = true;
    return std::unexpected(RemoteError::Unverified);
  }
  body_.append(piece);
  return {};
}

Relay::Relay(core::WebUrl base, std::shared_ptr<const platform::HttpTransport> transport, std::string app_version,
             std::string extra_trust_pem)
    : base_(std::move(base)),
      transport_(std::move(transport)),
      app_version_(std::move(app_version)),
      extra_trust_pem_(std::move(extra_trust_pem)) {}

// The hosted service itself is not stored; the Relay's own shared pointer keeps the transport
// alive.
std::expected<Relay, RemoteError> Relay::create(std::shared_ptr<const account::HostedService> hosted) {
  if (!hosted) return std::unexpected(RemoteError::SignedOut);
  if (!hosted->client.transport()) return std::unexpected(RemoteError::Unreachable);
  return Relay(hosted->api_origin, hosted->client.transport(), hosted->client.app_version(),
               hosted->extra_trust_pem);
}

std::expected<core::WebUrl, RemoteError> Relay::endpoint(std::string_view path) const {
  const auto refused = std::unexpected(RemoteError::Unverified);
  auto base = boost::urls::parse_uri(base_.serialized);
  auto reference = boost::urls::parse_uri_reference(path);
  if (!base || !reference) return refused;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *reference, resolved)) return refused;
  auto url = core::parse_web_url(resolved.buffer());
  // The checks are made on the resolved URL, not on the given text. "/remote/../admin" resolves to
  // "/admin" and fails the prefix, and a reference that names its own host fails the origin check.
  if (!url || !same_origin(*url, base_) || !url->path.starts_with("/remote/") || url->has_fragment || url->has_user ||
      url->has_password) {
    return refused;
  }
  return std::move(*url);
}

std::expected<std::string, RemoteError> Relay::socket_url() const {
  auto url = VZ_TRY(endpoint("/remote/ws"));
  const std::string_view scheme = base_.scheme == "https" ? "wss" : "ws";
  const std::size_t colon = url.serialized.find(':');
  if (colon == std::string::npos) return std::unexpected(RemoteError::Unverified);
  return std::string(scheme) + url.serialized.substr(colon);
}

// Path, token and body are taken by value, so the coroutine owns them. The identity is a reference
// and the Relay is reached through this, so both must outlive the awaited call.
boost::asio::awaitable<Answer> Relay::send(HttpMethod method, std::string path, core::SecretText bearer_token,
                                           const kit::DeviceIdentity& identity, std::optional<core::Json> body) const {
  auto url = endpoint(path);
  if (!url) co_return std::unexpected(url.error());
  // Declared out here because the proof and the request must use the very same bytes; writing the
  // body twice would put that at risk.
  std::optional<core::SecretText> text;
  // An absent body and a JSON null differ: the second is written and sent as "null".
  if (body) {
    try {
      text.emplace(core::write_sorted_json(*body));
    } catch (...) {
      // A body that cannot be written becomes an error value here, so the exception does not reach
      // the caller.
      co_return std::unexpected(RemoteError::Unverified);
    }
  }
  // Made while text still holds the body, since the views passed in borrow from it and it is moved
  // into the request further down.
  auto proof =
      kit::DeviceProof::create(identity, {.method = method_name(method),
                                          .url = url->serialized,
                                          .bearer_token = bytes_of(bearer_token.reveal()),
                                          .body = text ? std::optional(bytes_of(text->reveal())) : std::nullopt});
  if (!proof) co_return std::unexpected(RemoteError::Unverified);

  platform::HttpRequest request;
  request.method = method;
  request.url = url->serialized;
  core::SecretText authorization("Bearer ");
  // Room for the 7 characters of "Bearer " and the token is made before the token goes in, so
  // appending it does not reallocate and leave a copy in a released buffer.
  authorization.buffer().reserve(authorization.size() + bearer_token.size());
  authorization.buffer().append(bearer_token.reveal());
  request.headers.push_back({"Authorization", std::move(authorization)});
  request.headers.push_back({"DPoP", core::SecretText(*proof)});
  request.headers.push_back({"X-App-Name", core::SecretText(kAppName)});
  request.headers.push_back({"X-App-Version", core::SecretText(app_version_)});
  request.headers.push_back({"User-Agent", core::SecretText(relay_user_agent(app_version_))});
  if (text) {
    request.headers.push_back({"Content-Type", core::SecretText("application/json")});
    request.body = std::move(*text);
  }
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = kTotalTimeout;

  // Only a DELETE under this prefix has its 404 body read; the same status for any other request
  // ends as Unavailable.
  BoundedAnswer answer(method == HttpMethod::Delete && path.starts_with(kLinkDeletionPrefix));
  // The transport gets the answer by reference, so it must stay in this frame until the exchange
  // has been awaited.
  auto exchanging = transport_->exchange(std::move(request), answer);
  auto exchanged = co_await std::move(exchanging);
  co_return outcome(exchanged, answer);
}

}  // namespace vz::remote
