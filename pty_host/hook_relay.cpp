#include "pty_host/hook_relay.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "libs/core/channel.hpp"
#include "libs/core/deadline.hpp"
#include "libs/core/unicode.hpp"
#include "pty_host/hook_listener_impl.hpp"

namespace vz::pty_host::hook_relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::size_t> parse_length(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(value);
}

// "POST /t/<uuid> HTTP/1.1" or "/u/".
bool parse_request_line(std::string_view line, Head& head) {
  constexpr std::string_view kMethod = "POST ";
  constexpr std::string_view kVersion = " HTTP/1.1";
  if (!line.starts_with(kMethod) || !line.ends_with(kVersion)) return false;
  std::string_view path = line.substr(kMethod.size(), line.size() - kMethod.size() - kVersion.size());
  if (path.starts_with("/t/")) {
    head.status_route = false;
  } else if (path.starts_with("/u/")) {
    head.status_route = true;
  } else {
    return false;
  }
  auto id = core::Uuid::parse(path.substr(3));
  if (!id) return false;
  head.session_id = *id;
  return true;
}

}  // namespace

HeadParse parse_head(core::ByteView received) {
  const std::string_view text = core::as_text(received);
  if (text.size() < 4) return Incomplete{};
  const std::size_t end = text.find(kHeadEnd);
  if (end == std::string_view::npos) return Incomplete{};
  Head head;
  head.head_len = end + kHeadEnd.size();
  const std::string_view whole = text.substr(0, head.head_len);
  if (!core::is_valid_utf8(whole)) return Invalid{};
  const std::string_view lines = whole.substr(0, end);
  const std::size_t first_end = lines.find("\r\n");
  if (!parse_request_line(lines.substr(0, first_end), head)) return Invalid{};
  std::string_view rest = first_end == std::string_view::npos ? std::string_view{} : lines.substr(first_end + 2);
  bool has_length = false;
  while (!rest.empty()) {
    const std::size_t line_end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (equals_ignoring_case(name, "content-length")) {
      auto length = parse_length(value);
      if (has_length || !length) return Invalid{};
      has_length = true;
      head.content_length = *length;
    } else if (equals_ignoring_case(name, "x-velmora-hook")) {
      if (head.secret) return Invalid{};
      head.secret = std::string(value);
    } else if (equals_ignoring_case(name, "transfer-encoding")) {
      return Invalid{};
    }
  }
  if (!has_length) return Invalid{};
  return head;
}

std::optional<pty::RetainedHookKind> HookRequest::retained_kind() const {
  if (status_route) return pty::RetainedHookKind::StatusLine;
  const std::string_view body = core::as_text(core::ByteView(raw).subspan(std::min(head_len, raw.size())));
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto name = parsed.find("hook_event_name");
  if (name == parsed.end() || !name->is_string()) return std::nullopt;
  if (*name == "Stop") return pty::RetainedHookKind::Stop;
  if (*name == "Notification") return pty::RetainedHookKind::Notification;
  return std::nullopt;
}

std::variant<std::monostate, Invalid, HookRequest> RequestReader::feed(core::ByteView bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  if (buffer_.size() > kMaxRequestBytes) return Invalid{};
  if (!head_) {
    HeadParse parsed = parse_head(buffer_);
    if (std::holds_alternative<Incomplete>(parsed)) return std::monostate{};
    if (std::holds_alternative<Invalid>(parsed)) return Invalid{};
    head_ = std::get<Head>(parsed);
    if (head_->content_length > kMaxRequestBytes - head_->head_len) return Invalid{};
  }
  const std::size_t whole = head_->head_len + head_->content_length;
  if (buffer_.size() > whole) return Invalid{};
  if (buffer_.size() < whole) return std::monostate{};
  return HookRequest{std::move(buffer_), head_->head_len, head_->session_id, head_->status_route, head_->secret};
}

bool retain_hook(Host& host, const HookRequest& request) {
  auto session = host.session(request.session_id);
  if (!session || !(*session)->authorizes_hook(request.secret)) return false;
  if (auto kind = request.retained_kind()) (*session)->retain_hook(*kind, request.raw);
  return true;
}

namespace {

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
  PendingHook pending = host.register_hook(id);
  auto frame = encode_event(pty::Event{pty::HookRequestEvent{id, request.raw}});
  if (!frame) {
    (void)host.take_hook(id);
    encoded = false;
    co_return core::Bytes{};
  }
  client.push_event(std::move(*frame));
  const auto wait = request.status_route ? kStatusReplyWait : kReplyWait;
  std::optional<core::Bytes> reply = co_await core::with_timeout(host.services().clock, wait, pending->wait());
  if (reply) co_return std::move(*reply);
  (void)host.take_hook(id);
  co_return core::to_bytes(core::as_text(answer_alone(host, request)));
}

asio::awaitable<void> serve_one(tcp::socket socket, std::shared_ptr<Host> host,
                                std::shared_ptr<core::Channel<bool>> permits) {
  struct Permit {
    std::shared_ptr<core::Channel<bool>> pool;
    ~Permit() { pool->try_send(true); }
  } permit{permits};
  std::optional<std::optional<HookRequest>> read =
      co_await core::with_timeout(host->services().clock, kRequestTimeout, read_request(socket));
  if (!read || !*read) co_return;
  const HookRequest& request = **read;
  auto session = host->session(request.session_id);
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
  auto permits = std::make_shared<core::Channel<bool>>(kMaxConnections);
  for (std::size_t i = 0; i < kMaxConnections; ++i) permits->try_send(true);
  tcp::acceptor& acceptor = listener.impl().acceptor;
  auto pause = kFirstAcceptPause;
  for (;;) {
    auto permit = co_await permits->recv();
    if (!permit) co_return;
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      permits->try_send(true);
      co_await host->services().clock.sleep_for(pause);
      pause = std::min(pause * 2, kLongestAcceptPause);
      continue;
    }
    pause = kFirstAcceptPause;
    host->tasks().spawn(serve_one(std::move(socket), host, permits), "hook-call");
  }
}

}  // namespace vz::pty_host::hook_relay
