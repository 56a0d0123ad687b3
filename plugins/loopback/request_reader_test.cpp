#include "plugins/loopback/request_reader.hpp"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/error_of.hpp"

namespace vz::plugins::loopback {
namespace {

using vz::testing::error_of;

constexpr std::uint16_t kPort = 40123;

// Feeds `bytes` as a socket would hand them over: reads of at most `piece`
// bytes, each filling the reader's buffers in order. Stops at the first
// answer; bytes still unread then stay on the wire, as on a connection.
std::expected<Request, PluginError> feed(std::string_view bytes, std::size_t piece = 1 << 20) {
  RequestReader reader(kPort);
  std::size_t at = 0;
  for (;;) {
    const RequestReader::Buffers buffers = reader.next_buffers();
    std::size_t count = std::min({piece, bytes.size() - at, buffers.primary.size() + buffers.overflow.size()});
    const std::size_t first = std::min(count, buffers.primary.size());
    // An empty piece has no storage to copy to or from.
    if (first > 0) std::memcpy(buffers.primary.data(), bytes.data() + at, first);
    if (count > first) std::memcpy(buffers.overflow.data(), bytes.data() + at + first, count - first);
    at += count;
    auto step = reader.received(count);
    if (!step) return std::unexpected(step.error());
    if (*step) return std::move(**step);
  }
}

std::string host_line() { return "Host: 127.0.0.1:" + std::to_string(kPort) + "\r\n"; }

std::string post(std::string_view body, std::string_view extra_headers = "") {
  return "POST /mcp HTTP/1.1\r\n" + host_line() + "Content-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

TEST(RequestReader, ReadsAPostWithItsHeadersAndBodyInAnyPieceSize) {
  const std::string wire = post(R"({"jsonrpc":"2.0"})", "Authorization:   Bearer abc \t\r\nX-Tab: a\tb\r\n");
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{17}, std::size_t{4096}, wire.size()}) {
    auto request = feed(wire, piece);
    ASSERT_TRUE(request.has_value()) << piece;
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->path, "/mcp");
    EXPECT_EQ(request->body, R"({"jsonrpc":"2.0"})");
    ASSERT_NE(request->header("authorization"), nullptr);
    EXPECT_EQ(*request->header("authorization"), "Bearer abc");
    EXPECT_EQ(*request->header("x-tab"), "a\tb");
    EXPECT_EQ(*request->header("content-length"), "17");
    EXPECT_EQ(request->header("Authorization"), nullptr);  // names are kept in lower case
  }
}

TEST(RequestReader, AssemblesABodyOfTheLargestSizeFromManyReads) {
  std::string body(kMaxBodyBytes, 'b');
  body.front() = '{';
  body.back() = '}';
  auto request = feed(post(body), 1000);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->body.size(), kMaxBodyBytes);
  EXPECT_EQ(request->body.reveal().substr(0, 3), "{bb");
  EXPECT_EQ(error_of(feed(post(body + "b"))), PluginError::InvalidRequest);
}

// The edge cases of the request line, the header lines and the body length:
// each row is one whole request and whether it is taken.
TEST(RequestReader, AcceptsAndRefusesRequestsAsTheRulesSay) {
  const std::string host = host_line();
  const std::string port = std::to_string(kPort);
  std::string many_headers;
  for (int i = 0; i < 63; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string name;
    std::string wire;
    bool accepted;
  };
  const Case cases[] = {
      {"get with only host", "GET / HTTP/1.1\r\n" + host + "\r\n", true},
      {"host localhost", "GET / HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", true},
      {"host other port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", false},
      {"host without port", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
      {"host ipv6", "GET / HTTP/1.1\r\nHost: [::1]:" + port + "\r\n\r\n", false},
      {"no host", "GET / HTTP/1.1\r\n\r\n", false},
      {"origin of host", "GET / HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:" + port + "\r\n\r\n", true},
      {"origin localhost", "GET / HTTP/1.1\r\n" + host + "Origin: http://localhost:" + port + "\r\n\r\n", false},
      {"origin null", "GET / HTTP/1.1\r\n" + host + "Origin: null\r\n\r\n", false},
      {"lower-case method", "get / HTTP/1.1\r\n" + host + "\r\n", false},
      {"other method", "PUT / HTTP/1.1\r\n" + host + "\r\n", false},
      {"http 1.0", "GET / HTTP/1.0\r\n" + host + "\r\n", false},
      {"two spaces", "GET  / HTTP/1.1\r\n" + host + "\r\n", false},
      {"four parts", "GET / HTTP/1.1 x\r\n" + host + "\r\n", false},
      {"target //", "GET //a HTTP/1.1\r\n" + host + "\r\n", false},
      {"target without slash", "GET mcp HTTP/1.1\r\n" + host + "\r\n", false},
      {"target of 16384", "GET /" + std::string(16'383, 'a') + " HTTP/1.1\r\n" + host + "\r\n", true},
      {"target of 16385", "GET /" + std::string(16'384, 'a') + " HTTP/1.1\r\n" + host + "\r\n", false},
      {"not ascii", "GET /\xc3\xa9 HTTP/1.1\r\n" + host + "\r\n", false},
      {"underscore in name", "GET / HTTP/1.1\r\n" + host + "X_Y: v\r\n\r\n", false},
      {"space before colon", "GET / HTTP/1.1\r\n" + host + "X-Y : v\r\n\r\n", false},
      {"line without colon", "GET / HTTP/1.1\r\n" + host + "junk\r\n\r\n", false},
      {"empty name", "GET / HTTP/1.1\r\n" + host + ": v\r\n\r\n", false},
      {"control in value", "GET / HTTP/1.1\r\n" + host + "X-Y: a\x01z\r\n\r\n", false},
      {"del in value", "GET / HTTP/1.1\r\n" + host + "X-Y: a\x7fz\r\n\r\n", false},
      {"repeat in other case", "GET / HTTP/1.1\r\n" + host + "X-Y: 1\r\nx-y: 2\r\n\r\n", false},
      {"64 headers", "GET / HTTP/1.1\r\n" + host + many_headers + "\r\n", true},
      {"65 headers", "GET / HTTP/1.1\r\n" + host + many_headers + "X-Last: v\r\n\r\n", false},
      {"transfer-encoding", post("{}", "Transfer-Encoding: chunked\r\n"), false},
      {"content-encoding", post("{}", "Content-Encoding: gzip\r\n"), false},
      {"expect", post("{}", "Expect: 100-continue\r\n"), false},
      {"length 0 post", "POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", true},
      {"length 0 get", "GET / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", true},
      {"length 05", "POST / HTTP/1.1\r\n" + host + "Content-Length: 05\r\n\r\n12345", false},
      {"length +5", "POST / HTTP/1.1\r\n" + host + "Content-Length: +5\r\n\r\n12345", false},
      {"length empty", "POST / HTTP/1.1\r\n" + host + "Content-Length: \r\n\r\n", false},
      {"length past 2 MiB", "POST / HTTP/1.1\r\n" + host + "Content-Length: 2097153\r\n\r\n", false},
      {"length past 64 bits", "POST / HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", false},
      {"post without length", "POST / HTTP/1.1\r\n" + host + "\r\n", false},
      {"get with a body", "GET / HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", false},
      {"extra byte", post("{}") + "x", false},
      {"pipelined", post("{}") + post("{}"), false},
      {"extra byte after a get", "GET / HTTP/1.1\r\n" + host + "\r\nx", false},
  };
  for (const Case& c : cases) {
    auto request = feed(c.wire);
    EXPECT_EQ(request.has_value(), c.accepted) << c.name;
    if (!c.accepted && !request) {
      EXPECT_EQ(request.error(), PluginError::InvalidRequest) << c.name;
    }
  }
}

TEST(RequestReader, TheHeadIsCappedAsItArrives) {
  const std::string start = "GET / HTTP/1.1\r\n" + host_line() + "X-Pad: ";
  // A head that ends exactly at the cap is taken.
  const std::string at_cap = start + std::string(kMaxHeadBytes - start.size(), 'p') + "\r\n\r\n";
  EXPECT_TRUE(feed(at_cap, 4096).has_value());
  // One byte more, and a head of 32,769 bytes without its end, are refused
  // as soon as the buffer passes the cap, whatever follows.
  EXPECT_EQ(error_of(feed(start + std::string(kMaxHeadBytes + 1 - start.size(), 'p') + "\r\n\r\n", 4096)),
            PluginError::InvalidRequest);
  RequestReader reader(kPort);
  std::size_t total = 0;
  for (;;) {
    const auto buffers = reader.next_buffers();
    ASSERT_LE(buffers.primary.size() + buffers.overflow.size(), kChunkBytes);
    std::memset(buffers.primary.data(), 'p', buffers.primary.size());
    total += buffers.primary.size();
    auto step = reader.received(buffers.primary.size());
    if (!step) break;
    ASSERT_FALSE(*step);
  }
  EXPECT_EQ(total, kMaxHeadBytes + kChunkBytes);
}

TEST(RequestReader, APeerThatClosesEarlyIsRefused) {
  const std::string wire = post(R"({"a":1})");
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, wire.size() - 1}) {
    RequestReader reader(kPort);
    std::string_view rest(wire.data(), cut);
    std::expected<std::optional<Request>, PluginError> step = std::optional<Request>();
    while (!rest.empty()) {
      const auto buffers = reader.next_buffers();
      const std::size_t count = std::min(rest.size(), buffers.primary.size());
      std::memcpy(buffers.primary.data(), rest.data(), count);
      rest.remove_prefix(count);
      step = reader.received(count);
      ASSERT_TRUE(step.has_value());
      ASSERT_FALSE(*step);
    }
    EXPECT_EQ(error_of(reader.received(0)), PluginError::InvalidRequest) << cut;
  }
}

}  // namespace
}  // namespace vz::plugins::loopback
