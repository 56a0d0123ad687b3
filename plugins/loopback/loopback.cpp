#include "plugins/loopback/loopback.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libs/core/async/cloexec_sockets.hpp"
#include "libs/core/async/deadline.hpp"
#include "libs/core/files/peer_user.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/text/encoding.hpp"

namespace vz::plugins::loopback {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::size_t kTokenBytes = 32;

// The random device, for kernels without getrandom.
bool fill_from_device(std::span<std::uint8_t> out) {
  const core::UniqueFd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!device) return false;
  for (std::size_t filled = 0; filled < out.size();) {
    const ssize_t got = ::read(device.get(), out.data() + filled, out.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

bool fill_random(std::span<std::uint8_t> out) {
  for (std::size_t filled = 0; filled < out.size();) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == ENOSYS) return fill_from_device(out);
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

bool loopback_peer(const tcp::socket& connection) {
  boost::system::error_code error;
  const tcp::endpoint peer = connection.remote_endpoint(error);
  if (error) return false;
  const asio::ip::address address = peer.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

enum class ReadUntil : std::uint8_t { Head, Request };

// Reads until the request is complete, or (ReadUntil::Head) until its head
// is: nothing then, unless that read completed the request as well.
asio::awaitable<std::expected<std::optional<Request>, PluginError>> read_until(tcp::socket& connection,
                                                                              RequestReader& reader, ReadUntil until) {
  for (;;) {
    if (until == ReadUntil::Head && reader.head_complete()) co_return std::nullopt;
    const RequestReader::Buffers buffers = reader.next_buffers();
    const std::array<asio::mutable_buffer, 2> targets = {
        asio::buffer(buffers.primary.data(), buffers.primary.size()),
        asio::buffer(buffers.overflow.data(), buffers.overflow.size())};
    auto [error, count] = co_await connection.async_read_some(targets, asio::as_tuple(asio::use_awaitable));
    if (error && error != asio::error::eof) co_return std::unexpected(PluginError::Unreachable);
    auto step = reader.received(error ? 0 : count);
    if (!step) co_return std::unexpected(step.error());
    if (*step) co_return std::move(*step);
  }
}

asio::awaitable<std::expected<void, PluginError>> write_all(tcp::socket& connection, std::string head,
                                                            std::string body) {
  const std::array<asio::const_buffer, 2> pieces = {asio::buffer(head), asio::buffer(body)};
  auto [error, count] = co_await asio::async_write(connection, pieces, asio::as_tuple(asio::use_awaitable));
  (void)count;
  if (error) co_return std::unexpected(PluginError::Unreachable);
  boost::system::error_code shutdown_error;
  connection.shutdown(tcp::socket::shutdown_send, shutdown_error);
  if (shutdown_error && shutdown_error != asio::error::not_connected) {
    co_return std::unexpected(PluginError::Unreachable);
  }
  co_return std::expected<void, PluginError>{};
}

}  // namespace

bool admitted(tcp::socket& connection) {
  return loopback_peer(connection) && core::serves_peer(connection.native_handle());
}

std::expected<core::SecretText, PluginError> random_token() {
  std::array<std::uint8_t, kTokenBytes> raw{};
  const bool filled = fill_random(raw);
  std::expected<core::SecretText, PluginError> token = std::unexpected(PluginError::SetupUnavailable);
  if (filled) token = core::SecretText(core::base64url_encode(raw));
  OPENSSL_cleanse(raw.data(), raw.size());
  return token;
}

std::expected<tcp::acceptor, PluginError> bind(const asio::any_io_executor& executor) {
  boost::system::error_code error;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  core::open_cloexec(acceptor, endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(tcp::acceptor::max_listen_connections, error);
  if (error) return std::unexpected(PluginError::Unreachable);
  return acceptor;
}

asio::awaitable<std::expected<Request, PluginError>> read(tcp::socket& connection, std::uint16_t port,
                                                          const core::Clock& clock) {
  const core::SteadyTime start = clock.now_monotonic();
  if (!admitted(connection)) co_return std::unexpected(PluginError::InvalidRequest);
  RequestReader reader(port);
  // Nothing is known of the peer until its head arrives: an idle connection
  // holds its listener's room for kHeadTimeout at most.
  auto head = read_until(connection, reader, ReadUntil::Head);
  auto headed = co_await core::with_deadline(clock, start + kHeadTimeout, std::move(head));
  if (!headed) co_return std::unexpected(PluginError::Cancelled);
  if (!*headed) co_return std::unexpected(headed->error());
  if (**headed) co_return std::move(***headed);
  auto rest = read_until(connection, reader, ReadUntil::Request);
  auto outcome = co_await core::with_deadline(clock, start + kReadTimeout, std::move(rest));
  if (!outcome) co_return std::unexpected(PluginError::Cancelled);
  if (!*outcome) co_return std::unexpected(outcome->error());
  if (!**outcome) co_return std::unexpected(PluginError::InvalidRequest);
  co_return std::move(***outcome);
}

std::string_view reason(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Service Unavailable";
  }
}

std::string response_head(std::uint16_t status, std::string_view content_type, std::size_t body_bytes,
                          std::string_view extra_head) {
  std::string head;
  head.reserve(384 + content_type.size() + extra_head.size());
  head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason(status)).append("\r\n");
  head.append("Content-Type: ").append(content_type).append("\r\n");
  head.append("Content-Length: ").append(std::to_string(body_bytes)).append("\r\n");
  head.append(extra_head);
  head.append(
      "Connection: close\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
      "frame-ancestors 'none'\r\n"
      "\r\n");
  return head;
}

asio::awaitable<std::expected<void, PluginError>> respond(tcp::socket& connection, std::uint16_t status,
                                                          std::string content_type, std::string body,
                                                          const core::Clock& clock, std::string extra_head) {
  if (body.size() > kMaxBodyBytes) co_return std::unexpected(PluginError::InvalidResponse);
  std::string head = response_head(status, content_type, body.size(), extra_head);
  core::wipe_string(extra_head);  // a cookie rides here
  auto operation = write_all(connection, std::move(head), std::move(body));
  std::optional<std::expected<void, PluginError>> outcome =
      co_await core::with_timeout(clock, kWriteTimeout, std::move(operation));
  if (!outcome) co_return std::unexpected(PluginError::Unreachable);
  co_return *outcome;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace vz::plugins::loopback
