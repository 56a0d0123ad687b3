#include "platform/network/http_transport.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include <sys/socket.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/log.hpp"
#include "platform/network/curl_easy.hpp"
#include "platform/network/extra_trust.hpp"

namespace vz::platform {
namespace {

// The whole trust of a transport whose every exchange opens a connection of
// its own: libcurl would read the system's certificate files again for each
// one (tens of milliseconds with OpenSSL 3), so they are read once here,
// from the same places libcurl reads them, with the extra certificates
// added. The store is shared by the connections, which only read it.
class LoadedTrust {
 public:
  static std::shared_ptr<LoadedTrust> load(const ExtraTrust* extra);
  // The system's certificates alone, read once for every transport that
  // trusts nothing more while one of them holds it (the parsed store of a
  // system bundle is most of a megabyte).
  static std::shared_ptr<LoadedTrust> system();
  ~LoadedTrust() { X509_STORE_free(store_); }
  void use_in(SSL_CTX* context) const { SSL_CTX_set1_cert_store(context, store_); }

 private:
  explicit LoadedTrust(X509_STORE* store) : store_(store) {}
  X509_STORE* store_;
};

std::shared_ptr<LoadedTrust> LoadedTrust::load(const ExtraTrust* extra) {
  auto probe = CurlEasy::create({});
  if (!probe) return nullptr;
  char* file = nullptr;
  char* folder = nullptr;
  curl_easy_getinfo(static_cast<CURL*>(probe->native()), CURLINFO_CAINFO, &file);
  curl_easy_getinfo(static_cast<CURL*>(probe->native()), CURLINFO_CAPATH, &folder);
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  std::shared_ptr<LoadedTrust> trust(new LoadedTrust(store));
  const bool from_file = file != nullptr && X509_STORE_load_file(store, file) == 1;
  const bool from_folder = folder != nullptr && X509_STORE_load_path(store, folder) == 1;
  ERR_clear_error();
  // Without the system's certificates, libcurl's own loading stays.
  if (!from_file && !from_folder) return nullptr;
  if (extra != nullptr) extra->add_to(store);
  return trust;
}

std::shared_ptr<LoadedTrust> LoadedTrust::system() {
  static std::mutex mutex;
  static std::weak_ptr<LoadedTrust> shared;
  std::lock_guard lock(mutex);
  if (auto kept = shared.lock()) return kept;
  auto loaded = load(nullptr);
  shared = loaded;
  return loaded;
}

// One connection pool (and name and TLS session caches) for all exchanges.
// With `Caches::None`, only the connections are shared: each exchange
// resolves (and pins) its names afresh.
class SharedConnections {
 public:
  enum class Caches : std::uint8_t { NameAndTls, None };

  // `most`: how many connections stay open between exchanges (0: libcurl's
  // own bound).
  explicit SharedConnections(Caches caches = Caches::NameAndTls, std::size_t most = 0)
      : share_(curl_share_init()), most_(most) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    if (caches == Caches::None) return;
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  SharedConnections(const SharedConnections&) = delete;
  SharedConnections& operator=(const SharedConnections&) = delete;
  ~SharedConnections() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  CURLSH* handle() const { return share_; }
  std::size_t most() const { return most_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<SharedConnections*>(user)->mutexes_[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<SharedConnections*>(user)->mutexes_[slot(data)].unlock();
  }
  static std::size_t slot(curl_lock_data data) { return static_cast<std::size_t>(data) % kSlots; }

  static constexpr std::size_t kSlots = CURL_LOCK_DATA_LAST;
  CURLSH* share_;
  std::size_t most_;
  std::array<std::mutex, kSlots> mutexes_;
};

// What one exchange gathers while libcurl runs it.
struct Transfer {
  HttpResponseSink& sink;
  std::vector<HttpHeaderLine> headers;
  std::uint16_t status = 0;
  bool head_delivered = false;
  bool stopped = false;
  // On a kept connection: the body still to hand to libcurl, whether any of
  // it went, whether the request may be sent twice, and the attempts so far.
  std::string_view unsent = {};
  bool body_handed = false;
  bool repeatable = false;
  int attempts = 0;

  bool deliver_head() {
    head_delivered = true;
    stopped = !sink.on_head(status, headers);
    return !stopped;
  }
};

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// "HTTP/1.1 200 OK": the three digits after the first space.
std::uint16_t status_of(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  unsigned code = 0;
  const char* start = line.data() + space + 1;
  auto [end, error] = std::from_chars(start, start + 3, code);
  return error == std::errc() && end == start + 3 ? static_cast<std::uint16_t>(code) : 0;
}

void add_header_line(Transfer& transfer, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(trimmed(line.substr(0, colon)));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  transfer.headers.push_back({std::move(name), std::string(trimmed(line.substr(colon + 1)))});
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (transfer.head_delivered) return line.size();  // trailers
  if (line.starts_with("HTTP/")) {
    transfer.headers.clear();
    transfer.status = status_of(line);
  } else if (trimmed(line).empty()) {
    // The end of a head: an interim answer is followed by the real one.
    if (transfer.status >= 100 && transfer.status < 200) return line.size();
    if (!transfer.deliver_head()) return 0;
  } else {
    add_header_line(transfer, line);
  }
  return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (!transfer.head_delivered && !transfer.deliver_head()) return 0;
  if (!transfer.sink.on_body(std::string_view(data, size * count))) {
    transfer.stopped = true;
    return 0;
  }
  return size * count;
}

// Opens a socket only for an address the route admits.
curl_socket_t open_admitted_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const auto& admit = *static_cast<const std::function<bool(const sockaddr&)>*>(user);
  if (!admit(address->addr)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The body of an exchange on a kept connection, handed to libcurl once.
std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t piece = std::min(size * count, transfer.unsent.size());
  std::memcpy(buffer, transfer.unsent.data(), piece);
  transfer.unsent.remove_prefix(piece);
  transfer.body_handed = transfer.body_handed || piece > 0;
  return piece;
}

// libcurl sends a body again from its start only after rewinding it.
int refuse_rewind(void*, curl_off_t, int) { return CURL_SEEKFUNC_CANTSEEK; }

// Called before each attempt of the exchange on a connection. libcurl tries
// again on a fresh connection when a kept one died before any answer; the
// second attempt goes ahead only when the first cannot have delivered the
// request: none of its body left (a request with a body is incomplete
// without it), or the request may be repeated anyway. There is no third.
int before_attempt(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  ++transfer.attempts;
  if (transfer.attempts == 1) return CURL_PREREQFUNC_OK;
  const bool undelivered = !transfer.body_handed && !transfer.unsent.empty();
  return transfer.attempts == 2 && (transfer.repeatable || undelivered) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

void apply_method(CURL* curl, const HttpRequest& request, Transfer& transfer, bool kept) {
  const bool with_body = request.method == HttpMethod::Post || request.method == HttpMethod::Put ||
                         request.method == HttpMethod::Patch;
  if (with_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (with_body && !kept) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.reveal().data());
  if (kept) {
    // On a connection that may die under it the body is read once and
    // never rewound, so it cannot be sent twice.
    transfer.unsent = with_body ? request.body.reveal() : std::string_view();
    transfer.repeatable = request.method == HttpMethod::Get || request.method == HttpMethod::Delete;
    if (with_body) {
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_upload);
      curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
      curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, refuse_rewind);
    }
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, before_attempt);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  }
  // A body sent under another verb is still sent as a POST's is.
  if (request.method == HttpMethod::Put) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  if (request.method == HttpMethod::Patch) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PATCH");
  if (request.method == HttpMethod::Delete) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
}

bool apply_route(CurlEasy& easy, const HttpRoute& route) {
  CURL* curl = static_cast<CURL*>(easy.native());
  if (!easy.set_list(CURLOPT_RESOLVE, route.pinned) || !easy.set_list(CURLOPT_CONNECT_TO, route.connect_to)) {
    return false;
  }
  if (route.admit) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_admitted_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, const_cast<std::function<bool(const sockaddr&)>*>(&route.admit));
  }
  return true;
}

CURLcode on_tls_context(CURL*, void* context, void* user) {
  static_cast<const ExtraTrust*>(user)->add_to(static_cast<SSL_CTX*>(context));
  return CURLE_OK;
}

CURLcode on_loaded_trust(CURL*, void* context, void* user) {
  static_cast<const LoadedTrust*>(user)->use_in(static_cast<SSL_CTX*>(context));
  return CURLE_OK;
}

class NativeHttpTransport final : public HttpTransport,
                                  public std::enable_shared_from_this<NativeHttpTransport> {
 public:
  NativeHttpTransport(NativeHttpSettings settings, std::shared_ptr<const ExtraTrust> trust, core::BlockingPool& pool)
      : settings_(std::move(settings)), trust_(std::move(trust)), pool_(pool) {}

  boost::asio::awaitable<std::expected<void, HttpExchangeFailure>> exchange(HttpRequest request,
                                                                           HttpResponseSink& sink) const override {
    auto running = exchange_in(request, sink, nullptr);
    co_return co_await std::move(running);
  }

  std::shared_ptr<HttpTransport> keeping_connections(std::size_t most) const override;

  // `kept`: the connections of a transport from keeping_connections.
  boost::asio::awaitable<std::expected<void, HttpExchangeFailure>> exchange_in(const HttpRequest& request,
                                                                              HttpResponseSink& sink,
                                                                              const SharedConnections* kept) const {
    auto body = [this, &request, &sink, kept] { return perform(request, sink, kept); };
    auto running = core::run_blocking(pool_, std::move(body));
    auto outcome = co_await std::move(running);
    if (!outcome) co_return std::unexpected(HttpExchangeFailure::NotSent);
    co_return *outcome;
  }

 private:
  std::optional<CurlEasy> prepare(const HttpRequest& request, Transfer& transfer, const SharedConnections* kept) const;
  void apply_settings(void* curl, const HttpRoute& route, const SharedConnections* kept) const;
  std::expected<void, HttpExchangeFailure> perform(const HttpRequest& request, HttpResponseSink& sink,
                                                   const SharedConnections* kept) const;
  // The store a one-connection-per-exchange transport hands its
  // connections, read with its first exchange (none when the system's
  // certificates could not be read, so that libcurl reads them itself).
  const LoadedTrust* loaded_trust() const;

  NativeHttpSettings settings_;
  std::shared_ptr<const ExtraTrust> trust_;
  mutable std::once_flag trust_loading_;
  mutable std::shared_ptr<LoadedTrust> loaded_trust_;
  SharedConnections connections_;
  core::BlockingPool& pool_;
};

// Exchanges of the transport it came from, through connections of its own.
class KeptConnections final : public HttpTransport {
 public:
  KeptConnections(std::shared_ptr<const NativeHttpTransport> base, std::size_t most)
      : base_(std::move(base)), kept_(std::make_shared<SharedConnections>(SharedConnections::Caches::None, most)) {}

  boost::asio::awaitable<std::expected<void, HttpExchangeFailure>> exchange(HttpRequest request,
                                                                           HttpResponseSink& sink) const override {
    // Held until the exchange ends, even if this transport goes first.
    const std::shared_ptr<const SharedConnections> kept = kept_;
    const std::shared_ptr<const NativeHttpTransport> base = base_;
    auto running = base->exchange_in(request, sink, kept->handle() != nullptr ? kept.get() : nullptr);
    co_return co_await std::move(running);
  }

  std::shared_ptr<HttpTransport> keeping_connections(std::size_t most) const override {
    return base_->keeping_connections(most);
  }

 private:
  std::shared_ptr<const NativeHttpTransport> base_;
  std::shared_ptr<SharedConnections> kept_;
};

std::shared_ptr<HttpTransport> NativeHttpTransport::keeping_connections(std::size_t most) const {
  return std::make_shared<KeptConnections>(shared_from_this(), most);
}

std::optional<CurlEasy> NativeHttpTransport::prepare(const HttpRequest& request, Transfer& transfer,
                                                     const SharedConnections* kept) const {
  auto easy = CurlEasy::create({.url = request.url,
                                .protocols = request.route.plain_http ? "http" : "https",
                                .user_agent = settings_.user_agent,
                                .connect_timeout = request.connect_timeout.value_or(settings_.connect_timeout),
                                .total_timeout = request.total_timeout.value_or(settings_.total_timeout)});
  if (!easy) return std::nullopt;
  CURL* curl = static_cast<CURL*>(easy->native());
  for (const HttpHeader& header : request.headers) {
    core::SecretText line(header.name + ": ");
    line.buffer().reserve(line.size() + header.value.size());
    line.buffer().append(header.value.reveal());
    if (!easy->add_header(line.reveal())) return std::nullopt;
  }
  apply_method(curl, request, transfer, kept != nullptr);
  if (!apply_route(*easy, request.route)) return std::nullopt;
  // The body is handed on exactly as it arrived.
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  apply_settings(curl, request.route, kept);
  return easy;
}

const LoadedTrust* NativeHttpTransport::loaded_trust() const {
  if (settings_.connections != HttpConnections::OnePerExchange) return nullptr;
  std::call_once(trust_loading_, [this] {
    loaded_trust_ = trust_ ? LoadedTrust::load(trust_.get()) : LoadedTrust::system();
  });
  return loaded_trust_.get();
}

void NativeHttpTransport::apply_settings(void* handle, const HttpRoute& route, const SharedConnections* kept) const {
  CURL* curl = static_cast<CURL*>(handle);
  if (settings_.receive_buffer != 0) {
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(settings_.receive_buffer));
  }
  if (settings_.proxies == HttpProxies::None) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  if (kept != nullptr) {
    curl_easy_setopt(curl, CURLOPT_SHARE, kept->handle());
    if (kept->most() != 0) curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, static_cast<long>(kept->most()));
    if (!route.reuse) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    if (!route.reuse) curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  } else if (settings_.connections == HttpConnections::OnePerExchange) {
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  } else if (connections_.handle() != nullptr) {
    curl_easy_setopt(curl, CURLOPT_SHARE, connections_.handle());
  }
  if (const LoadedTrust* loaded = loaded_trust()) {
    // The connection reads no certificate file: it is handed the store.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_loaded_trust);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, loaded);
  } else if (trust_) {
    // Every connection builds its trust store afresh, so each one has the
    // extra certificates added to the system's.
    curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, trust_.get());
  }
}

// The host of `url`, with no user, path or query (which may carry secrets).
std::string_view host_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const std::size_t user = url.rfind('@'); user != std::string_view::npos) url.remove_prefix(user + 1);
  return url;
}

// A refused certificate looks like an outage to the user; the log says why.
void log_refused_certificate(std::string_view url, CURLcode result, long verified) {
  std::string_view cause = "certificate_not_trusted";
  if (result == CURLE_SSL_CACERT_BADFILE) {
    cause = "trust_store_unreadable";
  } else if (verified == X509_V_ERR_CERT_HAS_EXPIRED) {
    cause = "certificate_expired";
  } else if (verified == X509_V_ERR_CERT_NOT_YET_VALID) {
    cause = "certificate_not_yet_valid";
  } else if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH ||
             verified == X509_V_OK || verified == X509_V_ERR_UNSPECIFIED) {
    // A chain that verified but was refused failed libcurl's own name check,
    // which leaves the result unset (X509_V_ERR_UNSPECIFIED) when it fails.
    cause = "name_mismatch";
  }
  core::log_warn("http.certificate_refused",
                 {{"host", std::string(host_of(url))},
                  {"cause", std::string(cause)},
                  {"detail", X509_verify_cert_error_string(verified)}});
}

std::expected<void, HttpExchangeFailure> NativeHttpTransport::perform(const HttpRequest& request,
                                                                      HttpResponseSink& sink,
                                                                      const SharedConnections* kept) const {
  Transfer transfer{.sink = sink, .headers = {}};
  std::optional<CurlEasy> easy = prepare(request, transfer, kept);
  if (!easy) return std::unexpected(HttpExchangeFailure::NotSent);
  const CURLcode result = curl_easy_perform(static_cast<CURL*>(easy->native()));
  if (transfer.stopped) return std::unexpected(HttpExchangeFailure::Stopped);
  if (result == CURLE_OK) {
    if (!transfer.head_delivered && !transfer.deliver_head()) return std::unexpected(HttpExchangeFailure::Stopped);
    return {};
  }
  if (transfer.head_delivered) return std::unexpected(HttpExchangeFailure::BodyBroken);
  if (result == CURLE_PEER_FAILED_VERIFICATION || result == CURLE_SSL_CACERT_BADFILE) {
    long verified = X509_V_OK;
    curl_easy_getinfo(static_cast<CURL*>(easy->native()), CURLINFO_SSL_VERIFYRESULT, &verified);
    log_refused_certificate(request.url, result, verified);
    return std::unexpected(HttpExchangeFailure::Untrusted);
  }
  return std::unexpected(HttpExchangeFailure::NotSent);
}

}  // namespace

bool holds_certificates(std::string_view pem) { return ExtraTrust::parse(pem).has_value(); }

std::expected<std::shared_ptr<HttpTransport>, NativeHttpError> make_native_http_transport(NativeHttpSettings settings,
                                                                                          core::BlockingPool& pool) {
  init_curl_once();
  std::shared_ptr<const ExtraTrust> trust;
  if (!settings.extra_trust_pem.empty()) {
    auto parsed = ExtraTrust::parse(settings.extra_trust_pem);
    if (!parsed) return std::unexpected(NativeHttpError::TrustUnusable);
    trust = std::move(*parsed);
  }
  return std::make_shared<NativeHttpTransport>(std::move(settings), std::move(trust), pool);
}

}  // namespace vz::platform
