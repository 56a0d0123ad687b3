/*
 * Serves hook calls, one request per local connection. An accept loop, limited by a pool of
 * permits, starts a task for each connection; the task reads the request, finds its session and
 * checks the secret. The request then goes as an event to the application's client, and the task
 * waits for the reply. If there is no client, or it does not answer in time, the session keeps the
 * kinds worth retaining and a fixed answer is sent.
 */
#include "pty_host/hook_relay.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "libs/core/async/channel.hpp"
#include "libs/core/async/cloexec_sockets.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/files/peer_user.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/text/unicode.hpp"
#include "pty_host/hook_listener_impl.hpp"

namespace vz::pty_host::hook_relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The event a hook's body names; the body carries more.
struct HookEvent {
  std::string hook_event_name;
};
constexpr auto kHookEvent =
    core::codec::record<HookEvent>("HookEvent", {.unknown = core::UnknownMembers::Ignore},
                                   core::codec::field("hook_event_name", &HookEvent::hook_event_name));

}  // namespace

HeadParse parse_head(core::ByteView received) { return pty::parse_hook_head(received); }

// Picks what is worth keeping for later; nullopt means the request is answered but not kept. The
// status route decides by itself, without reading the body. Otherwise the body is parsed with
// exceptions off, so malformed JSON counts as nothing to keep.
std::optional<pty::RetainedHookKind> HookRequest::retained_kind() const {
  if (status_route) return pty::RetainedHookKind::StatusLine;
  const std::string_view body = core::as_text(core::ByteView(raw).subspan(std::min(head_len, raw.size())));
  const auto parsed = core::Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  const auto event = kHookEvent.read(parsed);
  if (!event) return std::nullopt;
  if (event->hook_event_name == "Stop") return pty::RetainedHookKind::Stop;
  if (event->hook_event_name == "Notification") return pty::RetainedHookKind::Notification;
  return std::nullopt;
}

// Collects chunks until exactly one request is there. With a head of 120 bytes and a content
// length of 30, 149 bytes are still incomplete, 150 give the request and 151 are invalid. The
// finished request takes the buffer with it, so a reader serves one request only.
std::variant<std::monostate, Invalid, HookRequest> RequestReader::feed(core::ByteView bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (buffer_.size() > kMaxRequestBytes) return Invalid{};
  if (!head_) {
    HeadParse parsed = parse_head(buffer_);
    if (std::holds_alternative<Incomplete>(parsed)) return std::monostate{};
    if (std::holds_alternative<Invalid>(parsed)) return Invalid{};
    head_ = std::get<Head>(parsed);
    // Compared by subtraction, so that a huge content length cannot wrap the sum below round to a
    // small number.
    if (head_->content_length > kMaxRequestBytes - head_->head_len) return Invalid{};
  }
  const std::size_t whole = head_->head_len + head_->content_length;
  if (buffer_.size() > whole) return Invalid{};
  if (buffer_.size() < whole) return std::monostate{};
  return HookRequest{std::move(buffer_), head_->head_len, head_->session_id, head_->status_route, head_->secret};
}

// True means the secret was right, even if the request was of a kind that is not kept. The session
// is looked up again here because it may have ended while the relay waited.
bool retain_hook(Host& host, const HookRequest& request) {
  auto session = host.session(request.session_id);
  if (!session || !(*session)->authorizes_hook(request.secret)) return false;
  if (auto kind = request.retained_kind()) (*session)->retain_hook(*kind, request.raw);
  return true;
}

namespace {

// A closed connection, a read error and an invalid request all give nullopt, and the caller then
// closes without an answer.
asio::awaitable<std::optional<HookRequest>> read_request(tcp::socket& socket) {
  RequestReader reader;
  std::vector<std::uint8_t> chunk(kReadBytes);
  for (;;) {
    auto [error, count] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error || count == 0) co_return std::nullopt;
    auto fed = reader.feed(core::ByteView(chunk.data(), count));
    if (std::holds_alternative<Invalid>(fed)) co_return std::nullopt;
    if (auto* request = std::get_if<HookRequest>(&fed)) co_return std::move(*request);
  }
}

// Write errors are dropped: the connection ends next either way.
asio::awaitable<void> write_answer(tcp::socket& socket, core::ByteView bytes) {
  auto [error, count] =
      co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  (void)error;
  (void)count;
}

// Answers a request no application took (or answered in time).
core::ByteView answer_alone(Host& host, const HookRequest& request) {
  return core::as_bytes(retain_hook(host, request) ? kAccepted : kRefused);
}

asio::awaitable<core::Bytes> relay(Host& host, Client& client, const HookRequest& request, bool& encoded) {
  const std::uint64_t id = host.next_hook_request_id();
  // Registered before the event is pushed, so that even an immediate reply finds its entry.
  PendingHook pending = host.register_hook(id);
  auto frame = encode_event(pty::Event{pty::HookRequestEvent{id, request.raw}});
  if (!frame) {
    (void)host.take_hook(id);
    // Tells the caller to close without writing; the empty bytes returned here are not an answer.
    encoded = false;
    co_return core::Bytes{};
  }
  client.push_event(std::move(*frame));
  const auto wait = request.status_route ? kStatusReplyWait : kReplyWait;
  std::optional<core::Bytes> reply = co_await core::with_timeout(host.services().clock, wait, pending->wait());
  if (reply) co_return std::move(*reply);
  (void)host.take_hook(id);
  // The entry was taken out first, so a late reply finds nothing to complete and the hook gets one
  // answer only.
  co_return core::to_bytes(core::as_text(answer_alone(host, request)));
}

// The session a hook names. A create enters its session only once its
// program runs and its history has started (files written and synced on the
// blocking pool): an agent that calls its first hook at once would find no
// session and lose the call, so a hook for an id being created waits for
// the create to end.
asio::awaitable<pty::HostResult<std::shared_ptr<Session>>> created_session(Host& host, core::Uuid id) {
  auto session = host.session(id);
  // Time is counted in sleeps, not measured. The loop also stops as soon as the create ends, so an
  // unknown id is refused without any wait.
  for (auto waited = std::chrono::steady_clock::duration::zero();
       !session && waited < kCreateWait && host.sessions().being_created(id); waited += kCreatedLook) {
    co_await host.services().clock.sleep_for(kCreatedLook);
    session = host.session(id);
  }
  co_return session;
}

asio::awaitable<void> serve_one(tcp::socket socket, std::shared_ptr<Host> host,
                                std::shared_ptr<core::Channel<bool>> permits) {
  // Gives the permit back on every way out, including when the coroutine is destroyed while
  // suspended. Without it, each early return would shrink the pool for good.
  struct Permit {
    std::shared_ptr<core::Channel<bool>> pool;
    ~Permit() { pool->try_send(true); }
  } permit{permits};
  std::optional<std::optional<HookRequest>> read =
      co_await core::with_timeout(host->services().clock, kRequestTimeout, read_request(socket));
  // The outer optional is empty on a timeout, the inner one when no valid request came.
  if (!read || !*read) co_return;
  const HookRequest& request = **read;
  auto session = co_await created_session(*host, request.session_id);
  // An unknown session and a wrong secret get the same answer, so the caller cannot tell which it
  // was.
  if (!session || !(*session)->authorizes_hook(request.secret)) {
    co_await write_answer(socket, core::as_bytes(kRefused));
    co_return;
  }
  std::shared_ptr<Client> client = host->hook_client();
  if (!client) {
    co_await write_answer(socket, answer_alone(*host, request));
    co_return;
  }
  bool encoded = true;
  core::Bytes answer = co_await relay(*host, *client, request, encoded);
  if (encoded) co_await write_answer(socket, answer);
}

}  // namespace

asio::awaitable<void> serve_hooks(HookListener listener, std::shared_ptr<Host> host) {
  // The channel works as a counting semaphore: each value in it is the right to hold one
  // connection.
  auto permits = std::make_shared<core::Channel<bool>>(kMaxConnections);
  for (std::size_t i = 0; i < kMaxConnections; ++i) permits->try_send(true);
  tcp::acceptor& acceptor = listener.impl().acceptor;
  auto pause = kFirstAcceptPause;
  for (;;) {
    // Taken before accepting, so with all permits out, further connections wait in the system's
    // queue.
    auto permit = co_await permits->recv();
    if (!permit) co_return;
    auto [error, socket] = co_await core::async_accept_cloexec(acceptor, asio::as_tuple(asio::use_awaitable));
    if (error) {
      permits->try_send(true);
      co_await host->services().clock.sleep_for(pause);
      // Repeated failures wait p, 2p, 4p and so on up to the cap, which keeps a lasting error from
      // spinning the loop. A successful accept resets the pause.
      pause = std::min(pause * 2, kLongestAcceptPause);
      continue;
    }
    pause = kFirstAcceptPause;
    // The hook scripts run as this user: a connection of another local user
    // is closed unread and never holds a permit.
    if (!core::serves_peer(socket.native_handle())) {
      boost::system::error_code ignored;
      socket.close(ignored);
      permits->try_send(true);
      continue;
    }
    // From here the task owns the permit, and the loop goes on to the next connection without
    // waiting for it.
    host->tasks().start(serve_one(std::move(socket), host, permits), "hook-call");
  }
}

}  // namespace vz::pty_host::hook_relay
