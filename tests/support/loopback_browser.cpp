/*
 * Plays the browser's side of a conversation with a local page, over blocking loopback sockets.
 * The request builders return plain text that with_cookie() may extend, loopback_exchange() sends
 * it and collects what comes back until the stream ends, and parse_answer() splits that into
 * status, head and body. ScriptedBrowser gives each accepted address to a thread of its own, with
 * its address list and threads guarded by one mutex, and finish() joins those threads.
 */
#include "tests/support/loopback_browser.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace vz::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

void connect_loopback(tcp::socket& socket, std::uint16_t port) {
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  const timeval limit{20, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

// Expects "HTTP/1.1 200 ...": the three digits start at offset 9, so 12 characters are the least
// that hold a status. Without the blank line that ends the head, the answer stays empty with
// status 0.
LoopbackAnswer parse_answer(const std::string& raw) {
  LoopbackAnswer answer;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return answer;
  answer.status = static_cast<unsigned>(std::stoul(raw.substr(9, 3)));
  answer.head = raw.substr(0, end);
  answer.body = raw.substr(end + 4);
  return answer;
}

}  // namespace

LoopbackAnswer loopback_exchange(std::uint16_t port, std::string_view request) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  connect_loopback(socket, port);
  // A failed write does not end the exchange: the first read overwrites `error`, so an answer the
  // server sent before closing early is still collected.
  asio::write(socket, asio::buffer(request), error);
  std::string raw;
  char chunk[4096];
  for (;;) {
    const std::size_t got = socket.read_some(asio::buffer(chunk), error);
    if (error) break;
    raw.append(chunk, got);
  }
  return parse_answer(raw);
}

std::string browser_get(std::uint16_t port, std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: text/html\r\nUser-Agent: ScriptedBrowser\r\n\r\n";
}

// "Set-Cookie: sid=abc; Path=/" gives "sid=abc". The match is case-sensitive and takes the first
// such line.
std::string cookie_of(const LoopbackAnswer& answer) {
  constexpr std::string_view kLine = "Set-Cookie: ";
  const std::size_t at = answer.head.find(kLine);
  if (at == std::string::npos) return {};
  const std::size_t start = at + kLine.size();
  return answer.head.substr(start, answer.head.find(';', start) - start);
}

// The header goes right after the request line, hence the 2 for its line break; a text without a
// line break is returned as it came.
std::string with_cookie(std::string request, std::string_view cookie) {
  const std::size_t line_end = request.find("\r\n");
  if (line_end == std::string::npos) return request;
  return request.insert(line_end + 2, "Cookie: theme=dark; " + std::string(cookie) + "\r\n");
}

std::string browser_post(std::uint16_t port, std::string_view path, std::string_view body,
                         std::string_view content_type) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nOrigin: " + origin + "\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

IdleConnection::IdleConnection(std::uint16_t port) { connect_loopback(socket_, port); }

// Readable can mean data or an end, so one byte is peeked, which leaves it in the stream: 0 or an
// error means closed, 1 means the server wrote something.
bool IdleConnection::closed_by_server(int milliseconds) {
  pollfd watched{socket_.native_handle(), POLLIN, 0};
  if (::poll(&watched, 1, milliseconds) <= 0) return false;
  char byte = 0;
  return ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK) <= 0;
}

std::uint16_t port_of(std::string_view address) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!address.starts_with(kPrefix)) return 0;
  return static_cast<std::uint16_t>(std::stoul(std::string(address.substr(kPrefix.size()))));
}

std::string path_of(std::string_view address) {
  const std::size_t scheme = address.find("://");
  const std::size_t slash = scheme == std::string_view::npos ? scheme : address.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string("/") : std::string(address.substr(slash));
}

ScriptedBrowser::~ScriptedBrowser() { finish(); }

void ScriptedBrowser::finish() {
  std::vector<std::thread> runs;
  {
    const std::scoped_lock lock(mutex_);
    // Taken out under the lock but joined without it, since a script may call addresses(), which
    // needs the same mutex.
    runs.swap(runs_);
  }
  for (std::thread& run : runs) run.join();
}

asio::awaitable<platform::SystemBrowserResult> ScriptedBrowser::open_system_browser(std::string address) {
  const std::scoped_lock lock(mutex_);
  // Recorded before the refusal is decided, so addresses() also lists refused ones.
  addresses_.push_back(address);
  if (failing_) co_return std::unexpected(platform::SystemBrowserFailure{});
  runs_.emplace_back([this, address] { script_(address); });
  co_return platform::SystemBrowserResult{};
}

std::vector<std::string> ScriptedBrowser::addresses() const {
  const std::scoped_lock lock(mutex_);
  return addresses_;
}

}  // namespace vz::testing
