#include "account/browser_sign_in/auth_loopback.hpp"

#include <set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "account/browser_sign_in/auth_loopback_pages.hpp"
#include "account/values/sign_in_text.hpp"
#include "libs/core/async/cloexec_sockets.hpp"
#include "libs/core/async/task_set.hpp"
#include "libs/core/files/peer_user.hpp"
#include "libs/core/log.hpp"

namespace vz::account {

namespace asio = boost::asio;
using asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

struct LoopbackSignInAttempt::Parts {
  tcp::acceptor listener;
  SteadyClock::time_point expiry;
  LoopbackLimits limits;
  core::SecretText nonce;
  SignInState state;
  AuthRedirectUri redirect_uri;
  PkceVerifier verifier;
};

namespace {

constexpr std::size_t kReadBytes = 1'024;
constexpr std::size_t kCorrelationChars = 43;
constexpr std::size_t kMaxErrorChars = 128;
constexpr std::size_t kEventSlots = 64;  // more than can ever be pending

// `Code`: the check accepted the callback's code; `CodeRefused`: it did not.
enum class ConnectionEnd : std::uint8_t { Code, CodeRefused, BrowserError, Refused, Dropped, TimedOut };

struct ConnectionOutcome {
  ConnectionEnd end = ConnectionEnd::Dropped;
  core::SecretText code;
};

struct WaitEvent {
  enum class Kind : std::uint8_t { Cancelled, Deadline, Accepted, AcceptFailed, Finished };
  Kind kind = Kind::Cancelled;
  std::shared_ptr<tcp::socket> socket;
  ConnectionOutcome outcome;
};

using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, WaitEvent)>;

void post_event(EventChannel& channel, WaitEvent event) {
  // Fails only once the wait has ended and closed the channel.
  (void)channel.try_send(boost::system::error_code{}, std::move(event));
}

// Reads a request head byte by byte: strict CRLF, bounded size and lines.
class RequestReader {
 public:
  std::optional<LoopbackRejection> feed(std::string_view chunk) {
    for (const char byte : chunk) {
      if (done_) return LoopbackRejection::RequestBody;
      if (buffer_.size() >= kLoopbackMaxRequestBytes) return LoopbackRejection::RequestTooLarge;
      if (const auto refusal = take(byte)) return refusal;
    }
    return std::nullopt;
  }
  bool done() const { return done_; }
  // The head without its final CRLF CRLF; none for a bare blank line.
  std::optional<std::string_view> head() const {
    if (buffer_.size() < 4) return std::nullopt;
    return std::string_view(buffer_).substr(0, buffer_.size() - 4);
  }

 private:
  std::optional<LoopbackRejection> take(char byte) {
    if (pending_cr_) {
      if (byte != '\n') return LoopbackRejection::RequestSyntax;
      pending_cr_ = false;
      buffer_.push_back(byte);
      done_ = line_bytes_ == 0;
      line_bytes_ = 0;
      return std::nullopt;
    }
    if (byte == '\n') return LoopbackRejection::RequestSyntax;
    buffer_.push_back(byte);
    if (byte == '\r') {
      pending_cr_ = true;
      return std::nullopt;
    }
    if (line_bytes_ == 0 && ++lines_ > kLoopbackMaxLines) return LoopbackRejection::RequestTooLarge;
    if (++line_bytes_ > kLoopbackMaxLineBytes) return LoopbackRejection::RequestTooLarge;
    return std::nullopt;
  }

  std::string buffer_;
  std::size_t line_bytes_ = 0;
  std::size_t lines_ = 0;
  bool pending_cr_ = false;
  bool done_ = false;
};

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::vector<std::string>* header(const LoopbackRequest& request, std::string_view name) {
  const auto found = request.headers.find(name);
  return found == request.headers.end() ? nullptr : &found->second;
}

std::optional<LoopbackRejection> check_head(const LoopbackRequest& request, const LoopbackSignInAttempt& attempt) {
  if (request.method != "GET") return LoopbackRejection::RequestMethod;
  if (request.version != "HTTP/1.1") return LoopbackRejection::RequestVersion;
  const auto* hosts = header(request, "host");
  if (hosts == nullptr || hosts->size() != 1) return LoopbackRejection::RequestHost;
  if (!ascii_iequal(hosts->front(), attempt.expected_host(0)) &&
      !ascii_iequal(hosts->front(), attempt.expected_host(1))) {
    return LoopbackRejection::RequestHost;
  }
  const auto* length = header(request, "content-length");
  if (length != nullptr && (length->size() != 1 || length->front() != "0")) return LoopbackRejection::RequestFraming;
  if (header(request, "transfer-encoding") != nullptr) return LoopbackRejection::RequestFraming;
  return std::nullopt;
}

const std::string* one_query_value(const LoopbackQuery& query, std::string_view key) {
  const auto found = query.find(key);
  if (found == query.end() || found->second.size() != 1) return nullptr;
  return &found->second.front();
}

bool is_fixed_correlation(std::string_view text) { return base64url_text(text, kCorrelationChars); }

bool error_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxErrorChars) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::expected<ConnectionOutcome, LoopbackRejection> check_payload(LoopbackQuery& query) {
  const bool has_code = query.contains("desktopCode");
  const bool has_error = query.contains("error");
  if (query.size() == 3 && has_code && !has_error) {
    const std::string* code = one_query_value(query, "desktopCode");
    if (code != nullptr && lower_hex_text(*code, kAuthorizationCodeChars)) {
      return ConnectionOutcome{ConnectionEnd::Code, core::SecretText(std::move(query["desktopCode"].front()))};
    }
  }
  if (query.size() == 3 && has_error && !has_code) {
    const std::string* error = one_query_value(query, "error");
    if (error != nullptr && error_text(*error)) return ConnectionOutcome{ConnectionEnd::BrowserError, {}};
  }
  return std::unexpected(LoopbackRejection::CallbackPayload);
}

// Wipes the decoded query, which holds the state and perhaps the code.
struct WipedQuery {
  LoopbackQuery pairs;
  ~WipedQuery() {
    for (auto& [key, values] : pairs) {
      for (auto& value : values) core::SecretText wiped(std::move(value));
    }
  }
};

std::expected<ConnectionOutcome, LoopbackRejection> check_callback(const LoopbackRequest& request,
                                                                   const LoopbackSignInAttempt& attempt) {
  const auto mark = request.target.find('?');
  if (mark == std::string::npos || std::string_view(request.target).substr(0, mark) != "/callback" ||
      mark + 1 == request.target.size()) {
    return std::unexpected(LoopbackRejection::CallbackPath);
  }
  auto parsed = parse_query_multimap(std::string_view(request.target).substr(mark + 1));
  if (!parsed) return std::unexpected(LoopbackRejection::CallbackQuery);
  WipedQuery query{std::move(*parsed)};
  const std::string* nonce = one_query_value(query.pairs, "corlith_nonce");
  const std::string* state = one_query_value(query.pairs, "state");
  if (nonce == nullptr || state == nullptr) return std::unexpected(LoopbackRejection::CallbackQuery);
  if (!is_fixed_correlation(*nonce) || !is_fixed_correlation(*state) || !attempt.correlates(*nonce, *state)) {
    return std::unexpected(LoopbackRejection::CallbackCorrelation);
  }
  return check_payload(query.pairs);
}

std::expected<ConnectionOutcome, LoopbackRejection> check_request(std::string_view head,
                                                                  const LoopbackSignInAttempt& attempt) {
  const auto request = parse_request(head);
  if (!request) return std::unexpected(LoopbackRejection::RequestSyntax);
  if (const auto refusal = check_head(*request, attempt)) return std::unexpected(*refusal);
  return check_callback(*request, attempt);
}

void reject_probe(LoopbackRejection rejection) {
  core::log_warn("auth.loopback_rejected", {{"reason", rejection_text(rejection)}});
}

asio::awaitable<void> write_response(tcp::socket& socket, LoopbackPage page) {
  (void)co_await asio::async_write(socket, asio::buffer(loopback_answer(page)), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads the head; a refusal here leaves the connection `Dropped`, and so
// does none (the listener closed the connection).
asio::awaitable<std::expected<std::string, std::optional<LoopbackRejection>>> read_head(tcp::socket& socket) {
  RequestReader reader;
  std::array<char, kReadBytes> chunk{};
  while (!reader.done()) {
    const auto [error, got] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) co_return std::unexpected(LoopbackRejection::RequestSyntax);
    // Closed by the listener itself: its wait ended or the time ran out.
    if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor || !socket.is_open()) {
      co_return std::unexpected(std::nullopt);
    }
    if (error) co_return std::unexpected(LoopbackRejection::RequestIo);
    if (const auto refusal = reader.feed(std::string_view(chunk.data(), got))) co_return std::unexpected(*refusal);
  }
  const auto head = reader.head();
  if (!head) co_return std::unexpected(LoopbackRejection::RequestSyntax);
  co_return std::string(*head);
}

// How one connection stands against its time limit.
struct ConnectionClock {
  bool timed_out = false;  // the limit cut the connection
  bool checking = false;   // its code is being traded: the limit no longer applies
};

// Serves one accepted connection.
asio::awaitable<ConnectionOutcome> inspect_connection(std::shared_ptr<LoopbackSignInAttempt> attempt,
                                                      std::shared_ptr<const CallbackCodeCheck> check,
                                                      tcp::socket& socket, ConnectionClock& clock) {
  const bool& timed_out = clock.timed_out;
  auto head = co_await read_head(socket);
  if (timed_out) co_return ConnectionOutcome{ConnectionEnd::TimedOut, {}};
  if (!head && !head.error()) co_return ConnectionOutcome{ConnectionEnd::Dropped, {}};
  std::expected<ConnectionOutcome, LoopbackRejection> checked =
      head ? check_request(*head, *attempt) : std::unexpected(*head.error());
  if (head) core::SecretText wiped(std::move(*head));
  if (!checked) {
    attempt->record_rejection(checked.error());
    reject_probe(checked.error());
    co_await write_response(socket, LoopbackPage::Refused);
    const bool early = checked.error() == LoopbackRejection::RequestSyntax || !head;
    co_return ConnectionOutcome{early ? ConnectionEnd::Dropped : ConnectionEnd::Refused, {}};
  }
  if (checked->end != ConnectionEnd::Code) {
    co_await write_response(socket, LoopbackPage::NotFinished);
    co_return std::move(*checked);
  }
  // The browser waits for its page until the code is traded, so a code the
  // service refuses is answered as a bad request and the wait goes on.
  clock.checking = true;
  auto code = AuthorizationCode::create(std::move(checked->code));
  bool accepted = false;
  if (code) accepted = co_await (*check)(std::move(*code));
  co_await write_response(socket, accepted ? LoopbackPage::SignedIn : LoopbackPage::Refused);
  co_return ConnectionOutcome{accepted ? ConnectionEnd::Code : ConnectionEnd::CodeRefused, {}};
}

asio::awaitable<ConnectionOutcome> serve_connection(std::shared_ptr<LoopbackSignInAttempt> attempt,
                                                    std::shared_ptr<const CallbackCodeCheck> check,
                                                    std::shared_ptr<tcp::socket> socket,
                                                    SteadyClock::time_point limit) {
  auto clock = std::make_shared<ConnectionClock>();
  asio::steady_timer timer(socket->get_executor(), limit);
  timer.async_wait([socket, clock](boost::system::error_code error) {
    if (error || clock->checking) return;
    clock->timed_out = true;
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  ConnectionOutcome outcome = co_await inspect_connection(std::move(attempt), std::move(check), *socket, *clock);
  timer.cancel();
  if (clock->timed_out) co_return ConnectionOutcome{ConnectionEnd::TimedOut, {}};
  co_return outcome;
}

// One connection served, its end reported to the wait however it came.
asio::awaitable<void> serve_and_report(std::shared_ptr<LoopbackSignInAttempt> attempt,
                                       std::shared_ptr<const CallbackCodeCheck> check,
                                       std::shared_ptr<tcp::socket> socket, SteadyClock::time_point limit,
                                       std::shared_ptr<EventChannel> channel) {
  ConnectionOutcome outcome;
  try {
    auto serving = serve_connection(std::move(attempt), std::move(check), socket, limit);
    outcome = co_await std::move(serving);
  } catch (...) {
    outcome = ConnectionOutcome{};
  }
  post_event(*channel, WaitEvent{WaitEvent::Kind::Finished, socket, std::move(outcome)});
}

bool loopback_v4_peer(const tcp::socket& socket) {
  boost::system::error_code error;
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error || !peer.address().is_v4()) return false;
  return peer.address().to_v4().to_bytes()[0] == 127;
}

}  // namespace

struct LoopbackSignInAttempt::Impl {
  explicit Impl(Parts parts)
      : expiry(parts.expiry),
        limits(parts.limits),
        nonce(std::move(parts.nonce)),
        state(std::move(parts.state)),
        redirect_uri(std::move(parts.redirect_uri)),
        verifier(std::move(parts.verifier)),
        hosts{"127.0.0.1:" + std::to_string(redirect_uri.port()), "localhost:" + std::to_string(redirect_uri.port())},
        listener(std::move(parts.listener)) {}

  SteadyClock::time_point expiry;
  LoopbackLimits limits;
  core::SecretText nonce;
  SignInState state;
  AuthRedirectUri redirect_uri;
  PkceVerifier verifier;
  std::array<std::string, 2> hosts;

  std::mutex listener_mutex;  // guards listener and channel
  std::optional<tcp::acceptor> listener;
  std::shared_ptr<EventChannel> channel;  // of the running wait
  mutable std::mutex diagnostics_mutex;
  SignInRejections diagnostics;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> wait_started{false};
};

namespace {

using WaitResult = std::expected<void, SignInAttemptFailure>;

// The one running wait: the listener, the connections in flight and the
// events they post.
class CallbackWait {
 public:
  CallbackWait(std::shared_ptr<LoopbackSignInAttempt> attempt, CallbackCodeCheck check, tcp::acceptor listener,
               std::shared_ptr<EventChannel> channel, const LoopbackLimits& limits, SteadyClock::time_point deadline)
      : attempt_(std::move(attempt)),
        check_(std::make_shared<const CallbackCodeCheck>(std::move(check))),
        listener_(std::move(listener)),
        channel_(std::move(channel)),
        strand_(asio::make_strand(listener_.get_executor())),
        deadline_timer_(std::make_shared<asio::steady_timer>(strand_, deadline)),
        limits_(limits),
        deadline_(deadline) {}

  asio::awaitable<WaitResult> run(const std::atomic<bool>& cancelled) {
    deadline_timer_->async_wait([channel = channel_](boost::system::error_code error) {
      if (!error) post_event(*channel, WaitEvent{WaitEvent::Kind::Deadline, {}, {}});
    });
    while (true) {
      if (!accepting_ && in_flight_.size() < kLoopbackMaxConnections) start_accept();
      auto [error, event] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (error) co_return std::unexpected(SignInAttemptFailure::Unavailable);
      if (cancelled.load()) co_return std::unexpected(SignInAttemptFailure::Closed);
      if (auto ended = take(std::move(event))) co_return std::move(*ended);
    }
  }

  CallbackWait(const CallbackWait&) = delete;
  CallbackWait& operator=(const CallbackWait&) = delete;
  // A wait dropped by its caller closes the port and its connections too.
  ~CallbackWait() { finish(); }

  // Closes the listener and drops every connection still in flight.
  void finish() {
    if (finished_) return;
    finished_ = true;
    boost::system::error_code ignored;
    listener_.close(ignored);
    channel_->close();
    asio::dispatch(strand_, [sockets = std::move(in_flight_), timer = deadline_timer_] {
      for (const auto& socket : sockets) {
        boost::system::error_code ignored_too;
        socket->close(ignored_too);
      }
      timer->cancel();
    });
    connections_.cancel_all();
  }

 private:
  std::optional<WaitResult> take(WaitEvent event) {
    switch (event.kind) {
      case WaitEvent::Kind::Cancelled:
      case WaitEvent::Kind::Deadline:
        return std::unexpected(SignInAttemptFailure::Closed);
      case WaitEvent::Kind::AcceptFailed:
        return std::unexpected(SignInAttemptFailure::Unavailable);
      case WaitEvent::Kind::Accepted:
        accepting_ = false;
        admit(std::move(event.socket));
        return std::nullopt;
      case WaitEvent::Kind::Finished:
        in_flight_.erase(event.socket);
        return finished(std::move(event.outcome));
    }
    return std::nullopt;
  }

  std::optional<WaitResult> finished(ConnectionOutcome outcome) {
    switch (outcome.end) {
      case ConnectionEnd::Code:
        return WaitResult();
      case ConnectionEnd::CodeRefused:
        // Not counted: only the deadline ends a wait that codes were refused in.
        return std::nullopt;
      case ConnectionEnd::BrowserError:
        return std::unexpected(SignInAttemptFailure::Failed);
      case ConnectionEnd::Refused:
        if (++refusals_ >= kLoopbackMaxRefusals) return std::unexpected(SignInAttemptFailure::Failed);
        return std::nullopt;
      case ConnectionEnd::TimedOut:
        attempt_->record_rejection(LoopbackRejection::ConnectionTimeout);
        reject_probe(LoopbackRejection::ConnectionTimeout);
        return std::nullopt;
      case ConnectionEnd::Dropped:
        return std::nullopt;
    }
    return std::nullopt;
  }

  void start_accept() {
    accepting_ = true;
    core::async_accept_cloexec(
        listener_, strand_, [channel = channel_](boost::system::error_code error, tcp::socket socket) {
          if (error) {
            post_event(*channel, WaitEvent{WaitEvent::Kind::AcceptFailed, {}, {}});
            return;
          }
          post_event(*channel,
                     WaitEvent{WaitEvent::Kind::Accepted, std::make_shared<tcp::socket>(std::move(socket)), {}});
        });
  }

  // Any user of the machine can reach 127.0.0.1 and read the browser's
  // command line: a connection of another user is closed unread.
  void admit(std::shared_ptr<tcp::socket> socket) {
    if (!loopback_v4_peer(*socket) || !core::serves_peer(socket->native_handle())) {
      boost::system::error_code ignored;
      socket->close(ignored);
      return;
    }
    in_flight_.insert(socket);
    const SteadyClock::time_point limit = std::min(SteadyClock::now() + limits_.connection, deadline_);
    connections_.start(serve_and_report(attempt_, check_, socket, limit, channel_), "account.sign_in_connection");
  }

  std::shared_ptr<LoopbackSignInAttempt> attempt_;
  std::shared_ptr<const CallbackCodeCheck> check_;
  tcp::acceptor listener_;
  std::shared_ptr<EventChannel> channel_;
  asio::strand<tcp::acceptor::executor_type> strand_;
  std::shared_ptr<asio::steady_timer> deadline_timer_;
  LoopbackLimits limits_;
  SteadyClock::time_point deadline_;
  std::set<std::shared_ptr<tcp::socket>> in_flight_;
  std::size_t refusals_ = 0;
  bool accepting_ = false;
  bool finished_ = false;
  // The connections' tasks, on the strand; they go with the wait.
  core::TaskSet connections_{strand_};
};

}  // namespace

LoopbackSignInAttempt::LoopbackSignInAttempt(Parts parts) : impl_(std::make_unique<Impl>(std::move(parts))) {}

LoopbackSignInAttempt::~LoopbackSignInAttempt() = default;

SignInRejections LoopbackSignInAttempt::diagnostics() const {
  const std::scoped_lock lock(impl_->diagnostics_mutex);
  return impl_->diagnostics;
}

AuthRedirectUri LoopbackSignInAttempt::redirect_uri() const { return impl_->redirect_uri; }

SignInState LoopbackSignInAttempt::state() const { return impl_->state.clone(); }

const PkceVerifier& LoopbackSignInAttempt::verifier() const { return impl_->verifier; }

void LoopbackSignInAttempt::record_rejection(LoopbackRejection rejection) {
  const std::scoped_lock lock(impl_->diagnostics_mutex);
  if (impl_->diagnostics.size() < kLoopbackMaxDiagnostics) impl_->diagnostics.emplace_back(rejection_text(rejection));
}

bool LoopbackSignInAttempt::correlates(std::string_view nonce, std::string_view state) const {
  const bool nonce_equal = constant_time_equal(nonce, impl_->nonce.reveal());
  const bool state_equal = impl_->state.same_as(state);
  return nonce_equal && state_equal;
}

std::string_view LoopbackSignInAttempt::expected_host(std::size_t index) const { return impl_->hosts.at(index); }

asio::awaitable<WaitResult> LoopbackSignInAttempt::wait_for_callback(CallbackCodeCheck check) {
  if (impl_->wait_started.exchange(true)) co_return std::unexpected(SignInAttemptFailure::Closed);
  if (impl_->cancelled.load()) co_return std::unexpected(SignInAttemptFailure::Closed);
  auto channel = std::make_shared<EventChannel>(co_await asio::this_coro::executor, kEventSlots);
  std::optional<tcp::acceptor> listener;
  {
    const std::scoped_lock lock(impl_->listener_mutex);
    listener.swap(impl_->listener);
    impl_->channel = channel;
  }
  // A cancel between the first check and taking the listener has closed it.
  if (!listener || impl_->cancelled.load()) co_return std::unexpected(SignInAttemptFailure::Closed);
  const SteadyClock::time_point now = SteadyClock::now();
  if (now >= impl_->expiry) co_return std::unexpected(SignInAttemptFailure::Closed);
  if (impl_->redirect_uri.host() != "127.0.0.1" || impl_->redirect_uri.port() < 1024) {
    co_return std::unexpected(SignInAttemptFailure::Unavailable);
  }
  // Keeps the attempt alive until the wait's frame is gone: the wait below
  // may hold its last reference, and the forgetting after it reads `impl_`.
  const std::shared_ptr<LoopbackSignInAttempt> self = shared_from_this();
  // Forgets the running wait's channel however the wait ends.
  struct Forget {
    Impl& impl;
    ~Forget() {
      const std::scoped_lock lock(impl.listener_mutex);
      impl.channel.reset();
    }
  } forget{*impl_};
  CallbackWait wait(shared_from_this(), std::move(check), std::move(*listener), channel, impl_->limits,
                    now + impl_->limits.wait);
  WaitResult result = co_await wait.run(impl_->cancelled);
  wait.finish();
  co_return result;
}

asio::awaitable<void> LoopbackSignInAttempt::cancel() {
  impl_->cancelled.store(true);
  std::optional<tcp::acceptor> listener;
  std::shared_ptr<EventChannel> channel;
  {
    const std::scoped_lock lock(impl_->listener_mutex);
    listener.swap(impl_->listener);
    channel = impl_->channel;
  }
  if (channel) post_event(*channel, WaitEvent{WaitEvent::Kind::Cancelled, {}, {}});
  if (listener) {
    boost::system::error_code ignored;
    listener->close(ignored);
  }
  co_return;
}

namespace {

// A listener on 127.0.0.1 with a port of at least 1024, or none.
std::expected<tcp::acceptor, SignInAttemptFailure> bind_listener(const asio::any_io_executor& executor) {
  constexpr int kTries = 8;
  constexpr std::uint16_t kLowestPort = 1024;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    tcp::acceptor listener(executor);
    boost::system::error_code error;
    core::open_cloexec(listener, tcp::v4(), error);
    if (!error) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    const tcp::endpoint local = error ? tcp::endpoint{} : listener.local_endpoint(error);
    if (error) return std::unexpected(SignInAttemptFailure::Unavailable);
    if (local.address() != asio::ip::address(asio::ip::address_v4::loopback()) || local.port() < kLowestPort) continue;
    listener.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected(SignInAttemptFailure::Unavailable);
    return listener;
  }
  return std::unexpected(SignInAttemptFailure::Unavailable);
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<SignInAttempt>, SignInAttemptFailure>>
LoopbackSignInAttemptFactory::bind() {
  const auto unavailable = std::unexpected(SignInAttemptFailure::Unavailable);
  const SteadyClock::time_point expiry = SteadyClock::now() + limits_.expiry;
  auto listener = bind_listener(co_await asio::this_coro::executor);
  if (!listener) co_return std::unexpected(listener.error());
  auto state_text = random_token();
  auto nonce = random_token();
  auto verifier = PkceVerifier::generate();
  if (!state_text || !nonce || !verifier) co_return unavailable;
  auto state = SignInState::create(std::move(*state_text));
  const std::string port = std::to_string(listener->local_endpoint().port());
  auto redirect_uri =
      AuthRedirectUri::create("http://127.0.0.1:" + port + "/callback?corlith_nonce=" + std::string(nonce->reveal()));
  if (!state || !redirect_uri) co_return unavailable;
  LoopbackSignInAttempt::Parts parts{
      std::move(*listener), expiry, limits_, std::move(*nonce), std::move(*state), std::move(*redirect_uri),
      std::move(*verifier)};
  co_return std::make_shared<LoopbackSignInAttempt>(std::move(parts));
}

}  // namespace vz::account
