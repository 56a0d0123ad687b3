/*
 * Runs one plugin request from URL check to final answer: `request` takes the JSON-RPC id from the
 * body and hands over to `request_with_rpc_id`, which builds the route, runs the exchange and maps
 * the outcome. A ResponseSink in that coroutine's frame gathers the answer, and its stop reason is
 * read before the transport's own outcome, since it decides whether an early end is a success or a
 * refusal. Transports derived through `keeping_connections` and `noting` are copies of Impl that
 * share the resolver and other parts by pointer. The mutable state requests share here is
 * KeptOrigins, which has its own lock.
 */
#include "plugins/http/plugin_http.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <boost/asio/post.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/clock.hpp"
#include "platform/network/name_resolver.hpp"
#include "plugins/http/answer_codecs.hpp"
#include "plugins/http/event_stream.hpp"
#include "plugins/http/public_ip.hpp"

namespace vz::plugins {
namespace {

using platform::IpAddress;

// Collects one answer under the size limit, wiping what it lets go, and
// stops at a complete event-stream answer.
class ResponseSink final : public platform::HttpResponseSink {
 public:
  // Answered ends the reading early but counts as success; Oversized becomes InvalidResponse.
  enum class Stop : std::uint8_t { None, Oversized, Answered };

  explicit ResponseSink(std::optional<core::Json> rpc_id) : rpc_id_(std::move(rpc_id)) {}

  bool on_head(std::uint16_t status, const std::vector<platform::HttpHeaderLine>& headers) override {
    response.status = status;
    response.headers = headers;
    // The headers must be stored before this, because declared_length looks them up in `response`.
    // A length equal to the limit passes: 2'097'152 goes on, 2'097'153 stops.
    if (declared_length() > kPluginBodyLimit) return stop(Stop::Oversized);
    event_stream_ = is_event_stream(response.header("content-type").value_or(""));
    return true;
  }

  bool on_body(std::string_view piece) override {
    // Checked before the piece is added, so the collected body never exceeds the limit, whether or
    // not a length was declared.
    if (response.body.size() + piece.size() > kPluginBodyLimit) {
      response.body.wipe();
      return stop(Stop::Oversized);
    }
    append(piece);
    // The whole body so far is passed, not just the piece, so an answer split over several pieces
    // is found when its last part arrives. Without an id there is nothing to match and the stream
    // is read to its end.
    if (event_stream_ && rpc_id_ && completion_.update(response.body.reveal(), *rpc_id_)) return stop(Stop::Answered);
    return true;
  }

  HttpResponse response;
  Stop stopped = Stop::None;

 private:
  // Records the reason and returns the false that on_head and on_body pass on to end the exchange.
  bool stop(Stop why) {
    stopped = why;
    return false;
  }

  // Gives 0 when no usable length is declared: an absent header, "abc" and "12, 12" all end there,
  // and the count in on_body is then the one limit. A number too big for size_t must not pass as
  // undeclared, so it becomes one more than the limit and is refused.
  std::size_t declared_length() const {
    const std::string_view text = response.header("content-length").value_or("");
    std::size_t length = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (error == std::errc::result_out_of_range) return kPluginBodyLimit + 1;
    return error == std::errc() && end == text.data() + text.size() ? length : 0;
  }

  // Grows into a new buffer when the old one is full, so that no copy of
  // body bytes is left behind unwiped.
  void append(std::string_view piece) {
    std::string& buffer = response.body.buffer();
    if (buffer.capacity() < buffer.size() + piece.size()) {
      core::SecretText grown;
      // Doubling keeps the number of copies low: with 900 bytes in a capacity of 1000, a piece of
      // 200 needs 1100 and reserves 2000. The cap at the limit never cuts below the need, because
      // on_body has already checked the sum.
      grown.buffer().reserve(std::min(std::max(buffer.size() + piece.size(), 2 * buffer.capacity()), kPluginBodyLimit));
      grown.buffer().append(buffer);
      response.body = std::move(grown);
    }
    response.body.buffer().append(piece);
  }

  std::optional<core::Json> rpc_id_;
  bool event_stream_ = false;
  SseCompletion completion_;
};

// The port is stored in network byte order, hence ntohs. Another family gives 0, which cannot
// match in `admission`, where a test port of 0 is ruled out first.
std::uint16_t port_of(const sockaddr& address) {
  if (address.sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// The socket check: public addresses, and in a test build the test's own
// service when the route lets it through.
std::function<bool(const sockaddr&)> admission(std::uint16_t test_port) {
  // The port is captured by value because the returned function is called later, while sockets are
  // being opened. An address that cannot be read is refused.
  return [test_port](const sockaddr& socket_address) {
    const auto address = IpAddress::of(socket_address);
    if (!address) return false;
    if (public_ip(*address)) return true;
    return test_port != 0 && *address == IpAddress::v4(127, 0, 0, 1) && port_of(socket_address) == test_port;
  };
}

std::string pin_entry(const std::string& host, const std::vector<IpAddress>& addresses) {
  std::string entry = host + ":443:";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const bool v6 = addresses[i].family == IpAddress::Family::V6;
    entry += v6 ? "[" + addresses[i].text() + "]" : addresses[i].text();
  }
  return entry;
}

std::vector<platform::HttpHeader> wire_headers(const PluginHeaders& headers, bool has_body) {
  std::vector<platform::HttpHeader> out;
  out.reserve(headers.entries().size() + 1);
  for (const PluginHeader& header : headers.entries()) out.push_back({header.name, header.value});
  // A header without a value keeps libcurl from adding one of its own: a
  // form type, or a wait for "100 Continue" before a large body.
  for (std::string_view held : {std::string_view("content-type"), std::string_view("expect")}) {
    // A value set by the caller wins, and a request without a body gets neither entry.
    if (has_body && headers.find(held) == nullptr) out.push_back({std::string(held), core::SecretText()});
  }
  return out;
}

// Which origins' connections a transport keeps, and for which addresses.
class KeptOrigins {
 public:
  // Whether a request to `host` (https, port 443) pinned as `pins` may
  // use a kept connection: the first one to a host opens it, later ones
  // with other addresses get a connection of their own.
  bool reusable(const std::string& host, const std::string& pins) {
    // Lookup and insertion happen under one lock, so two first requests running at once agree on a
    // single set of pins.
    std::lock_guard lock(mutex_);
    return hosts_.try_emplace(host, pins).first->second == pins;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> hosts_;
};

// A JSON-RPC message as far as its id: any value, null included.
struct RpcEnvelope {
  std::optional<core::Json> id;
};

// Members such as "method" and "params" are skipped, and a message without an id, such as a
// notification, still reads successfully.
constexpr auto kRpcEnvelope =
    core::codec::record<RpcEnvelope>("RpcEnvelope", {.unknown = core::UnknownMembers::Ignore},
                                     core::codec::field("id", &RpcEnvelope::id, any_value()).defaulted());

}  // namespace

// The comparison is exact, so "Content-Type" finds nothing. The view points into `headers` and is
// valid only while they stay unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const platform::HttpHeaderLine& line : headers) {
    if (line.name == name) return std::string_view(line.value);
  }
  return std::nullopt;
}

// Invalid JSON, a value that is not an object and a missing id all give none. That is no error for
// the request: its body is still sent, and an event stream is then read to its end.
std::optional<core::Json> rpc_id_of_body(std::string_view body) {
  auto value = parse_plugin_json(body);
  if (!value) return std::nullopt;
  auto envelope = kRpcEnvelope.read(*value);
  if (!envelope) return std::nullopt;
  return std::move(envelope->id);
}

// Copied member by member in `keeping_connections` and `noting`. The pool and clock are
// references, so they must outlive the copies as well.
struct PluginHttp::Impl {
  core::BlockingPool& pool;
  const core::Clock& clock;
  std::shared_ptr<platform::HttpTransport> transport;
  // Shared with lookups still running after their caller gave up on them.
  std::shared_ptr<const platform::NameResolver> resolver;
  PluginTestRoute test = {};
  // In a transport keeping its connections: the pinned addresses of the
  // first request to each host, the only ones its connection is kept for.
  std::shared_ptr<KeptOrigins> kept = nullptr;
  // In a noting transport: where failures leave their detail.
  std::shared_ptr<FailureNote> note = nullptr;

  boost::asio::awaitable<std::expected<std::vector<IpAddress>, PluginError>> checked_addresses(
      const PluginUrl& url) const;
  std::expected<platform::HttpRoute, PluginError> local_route(const PluginUrl& url) const;
};

// Gives the addresses a request may be pinned to. A timeout or a failed lookup is Unreachable; an
// empty or refused list is InvalidRequest.
boost::asio::awaitable<std::expected<std::vector<IpAddress>, PluginError>> PluginHttp::Impl::checked_addresses(
    const PluginUrl& url) const {
  // secure_url has checked an address written as the host already.
  if (auto literal = literal_address(url)) co_return std::vector<IpAddress>{*literal};
  // The lookup cannot be interrupted: past the limit it finishes on its
  // own into a cell nobody waits on any more.
  using Lookup = std::expected<std::vector<IpAddress>, platform::ResolveError>;
  auto answer = std::make_shared<core::SetOnce<Lookup>>();
  // Captures copies and nothing of `this` or `url`, since the lookup may still run after both are
  // gone.
  auto lookup = [resolver = resolver, host = url.host, answer] {
    // This value stays if resolve throws, so the cell is set on that path too and the waiter need
    // not sit out the timeout.
    Lookup found = std::unexpected(platform::ResolveError::Failed);
    try {
      found = resolver->resolve(host);
    } catch (...) {
    }
    answer->set(std::move(found));
  };
  boost::asio::post(pool.executor(), std::move(lookup));
  auto timed = core::with_timeout(clock, kResolveTimeout, answer->wait());
  auto outcome = co_await std::move(timed);
  // The outer layer fails when time runs out, the inner one when the resolver reports an error.
  if (!outcome || !*outcome) co_return std::unexpected(PluginError::Unreachable);
  std::vector<IpAddress> addresses = std::move(**outcome);
  if (addresses.empty()) co_return std::unexpected(PluginError::InvalidRequest);
  // Cut before the check: in the other order an address that is never used could refuse the whole
  // name.
  if (addresses.size() > kPinnedAddressLimit) addresses.resize(kPinnedAddressLimit);
  // all_of is true for an empty list, which is why that case is ruled out above.
  if (!std::all_of(addresses.begin(), addresses.end(), public_ip)) co_return std::unexpected(PluginError::InvalidRequest);
  co_return addresses;
}

std::expected<platform::HttpRoute, PluginError> PluginHttp::Impl::local_route(const PluginUrl& url) const {
  if (url.serialized != kLocalPluginUrl) return std::unexpected(PluginError::InvalidRequest);
  platform::HttpRoute route{.plain_http = true};
  if (test.local_port != 0) route.connect_to.push_back("127.0.0.1:8000:127.0.0.1:" + std::to_string(test.local_port));
  return route;
}

PluginHttp::PluginHttp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PluginHttp::~PluginHttp() = default;

namespace {

// Drops the cause of a failed start and returns null, which both creators turn into Unreachable.
std::shared_ptr<platform::HttpTransport> plugin_transport(core::BlockingPool& pool, std::string extra_trust) {
  auto transport = platform::make_native_http_transport({.user_agent = std::string(kPluginUserAgent),
                                                         .proxies = platform::HttpProxies::None,
                                                         .connections = platform::HttpConnections::OnePerExchange,
                                                         .connect_timeout = kConnectTimeout,
                                                         .total_timeout = kTotalTimeout,
                                                         .extra_trust_pem = std::move(extra_trust)},
                                                        pool);
  return transport ? std::move(*transport) : nullptr;
}

}  // namespace

std::expected<std::unique_ptr<PluginHttp>, PluginError> PluginHttp::create(core::BlockingPool& pool,
                                                                         const core::Clock& clock) {
  auto transport = plugin_transport(pool, {});
  if (!transport) return std::unexpected(PluginError::Unreachable);
  // The members not listed keep their defaults: test ports of 0 disable the test detours, and null
  // `kept` and `note` mean no reuse and no notes.
  auto impl = std::make_unique<Impl>(Impl{pool, clock, std::move(transport),
                                          std::make_shared<platform::SystemNameResolver>()});
  return std::unique_ptr<PluginHttp>(new PluginHttp(std::move(impl)));
}

#ifdef VZ_PLUGIN_TEST_ROUTES
std::expected<std::unique_ptr<PluginHttp>, PluginError> PluginHttp::create_for_tests(core::BlockingPool& pool,
                                                                                   const core::Clock& clock,
                                                                                   PluginTestRoute route) {
  auto transport = plugin_transport(pool, route.extra_trust_pem);
  if (!transport) return std::unexpected(PluginError::Unreachable);
  // Copied out first, because `route` is moved into Impl below.
  std::shared_ptr<const platform::NameResolver> resolver = route.resolver;
  if (!resolver) resolver = std::make_shared<platform::SystemNameResolver>();
  auto impl = std::make_unique<Impl>(Impl{pool, clock, std::move(transport), std::move(resolver), std::move(route)});
  return std::unique_ptr<PluginHttp>(new PluginHttp(std::move(impl)));
}
#endif

std::unique_ptr<PluginHttp> PluginHttp::keeping_connections(std::size_t most) const {
  auto kept = impl_->transport->keeping_connections(most);
  auto impl = std::make_unique<Impl>(*impl_);
  // When the transport offers no keeping variant, the copy goes on with the present one. Otherwise
  // the pins start empty, because they must describe the connections of the new transport and no
  // other.
  if (kept) {
    impl->transport = std::move(kept);
    impl->kept = std::make_shared<KeptOrigins>();
  }
  return std::unique_ptr<PluginHttp>(new PluginHttp(std::move(impl)));
}

// The copy takes `kept` and the transport along, so a noting version of a keeping transport shares
// its connections and pins.
std::unique_ptr<PluginHttp> PluginHttp::noting(std::shared_ptr<FailureNote> note) const {
  auto impl = std::make_unique<Impl>(*impl_);
  impl->note = std::move(note);
  return std::unique_ptr<PluginHttp>(new PluginHttp(std::move(impl)));
}

void PluginHttp::note(FailureDetail detail) const {
  if (impl_->note) impl_->note->note(detail);
}

boost::asio::awaitable<std::expected<HttpResponse, PluginError>> PluginHttp::request(
    platform::HttpMethod method, const PluginUrl& url, const PluginHeaders& headers,
    std::optional<std::string_view> body, Local local) const {
  // Checked before the id is taken, so an oversized body is not parsed. The callee checks again
  // because it can be called directly.
  if (body && body->size() > kPluginBodyLimit) co_return std::unexpected(PluginError::InvalidRequest);
  std::optional<core::Json> id = body ? rpc_id_of_body(*body) : std::nullopt;
  auto sending = request_with_rpc_id(method, url, headers, body, std::move(id), local);
  co_return co_await std::move(sending);
}

boost::asio::awaitable<std::expected<HttpResponse, PluginError>> PluginHttp::request_with_rpc_id(
    platform::HttpMethod method, const PluginUrl& url, const PluginHeaders& headers,
    std::optional<std::string_view> body, std::optional<core::Json> rpc_id, Local local) const {
  if (body && body->size() > kPluginBodyLimit) co_return std::unexpected(PluginError::InvalidRequest);
  // An absent and an empty body give the same bytes here; they differ in wire_headers, which adds
  // its empty entries for a present body even when it is empty.
  platform::HttpRequest request{.method = method,
                                .url = url.serialized,
                                .headers = wire_headers(headers, body.has_value()),
                                .body = core::SecretText(body.value_or(""))};
  if (local == Local::Allowed) {
    auto route = impl_->local_route(url);
    if (!route) co_return std::unexpected(route.error());
    request.route = std::move(*route);
    // Holds in a keeping transport too: local requests do not reuse a connection.
    request.route.reuse = false;
  } else {
    auto checked = secure_url(url.serialized);
    if (!checked) co_return std::unexpected(checked.error());
    // checked_addresses works on a reference to `*checked`, which stays in this frame until the
    // await is over.
    auto resolving = impl_->checked_addresses(*checked);
    auto addresses = co_await std::move(resolving);
    if (!addresses) co_return std::unexpected(addresses.error());
    const std::string pins = pin_entry(checked->host, *addresses);
    // An address written as the host needs no pin, as there is no name to resolve; its text still
    // serves for the reuse decision below.
    if (!literal_address(*checked)) request.route.pinned.push_back(pins);
    // Asked only after the addresses passed, so a refused set never becomes the first pins of a
    // host.
    request.route.reuse = impl_->kept != nullptr && impl_->kept->reusable(checked->host, pins);
    request.route.admit = admission(impl_->test.admit_test_service ? impl_->test.tls_port : 0);
    if (impl_->test.tls_port != 0) {
      request.route.connect_to.push_back(checked->host + ":443:127.0.0.1:" + std::to_string(impl_->test.tls_port));
    }
  }
  // The exchange fills the sink by reference, so it has to live here until the await ends.
  ResponseSink sink(std::move(rpc_id));
  auto exchange = impl_->transport->exchange(std::move(request), sink);
  auto outcome = co_await std::move(exchange);
  if (sink.stopped == ResponseSink::Stop::Oversized) {
    note(FailureDetail::TooLarge);
    co_return std::unexpected(PluginError::InvalidResponse);
  }
  // After Answered the outcome is ignored, because the sink itself ended the exchange with a
  // complete answer in hand.
  if (sink.stopped == ResponseSink::Stop::None && !outcome) {
    if (outcome.error() == platform::HttpExchangeFailure::Untrusted) {
      co_return std::unexpected(PluginError::CertificateUntrusted);
    }
    // Failures other than an untrusted certificate are folded into this one error.
    co_return std::unexpected(PluginError::Unreachable);
  }
  // The status is not judged here: a 301 or a 500 is returned as a response, not as an error.
  co_return std::move(sink.response);
}

}  // namespace vz::plugins
