#include "plugins/loopback/loopback.hpp"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libs/core/async/race.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/other_user.hpp"

namespace vz::plugins::loopback {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using vz::testing::error_of;
using vz::testing::run_to_completion;

// A listener and a client written on Asio that sends byte-exact requests,
// both on the test's own loop.
class LoopbackTest : public ::testing::Test {
 protected:
  LoopbackTest() : listener_(*loopback::bind(io_.get_executor())), port_(listener_.local_endpoint().port()) {}

  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // Sends `pieces` one write each (with no delay, so small pieces arrive as
  // reads of their own), then reads the answer until the server closes.
  asio::awaitable<std::string> client(std::vector<std::string> pieces) {
    tcp::socket socket(io_);
    co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    for (const std::string& piece : pieces) {
      auto [error, count] = co_await asio::async_write(socket, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      (void)count;
      if (error) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::string answer;
    auto [error, count] =
        co_await asio::async_read(socket, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
    (void)error;
    (void)count;
    co_return answer;
  }

  // Accepts one connection, reads its request and answers 200 with the body
  // it read (or closes the connection when the read failed).
  asio::awaitable<std::expected<Request, PluginError>> serve(const core::Clock& clock) {
    tcp::socket connection = co_await listener_.async_accept(asio::use_awaitable);
    auto request = co_await read(connection, port_, clock);
    if (request) co_await respond(connection, 200, "application/json", std::string(request->body.reveal()), clock);
    co_return request;
  }

  struct Exchange {
    std::expected<Request, PluginError> request;
    std::string answer;
  };
  asio::awaitable<Exchange> both(std::vector<std::string> pieces) {
    auto [request, answer] = co_await core::together(serve(clock_), client(std::move(pieces)));
    co_return Exchange{std::move(request), std::move(answer)};
  }
  Exchange exchange(std::vector<std::string> pieces) { return run_to_completion(io_, both(std::move(pieces))); }

  // Answers one connection with status 500 and `body` without reading it.
  asio::awaitable<std::expected<void, PluginError>> answer(std::string body) {
    tcp::socket connection = co_await listener_.async_accept(asio::use_awaitable);
    auto written = co_await respond(connection, 500, "text/plain", std::move(body), clock_);
    connection.close();
    co_return written;
  }
  asio::awaitable<std::pair<std::expected<void, PluginError>, std::string>> answer_with(std::string body) {
    auto [written, received] = co_await core::together(answer(std::move(body)), client({}));
    co_return std::pair{std::move(written), std::move(received)};
  }

  asio::io_context io_;
  core::SystemClock clock_;
  tcp::acceptor listener_;
  std::uint16_t port_;
};

TEST_F(LoopbackTest, ReadsARequestSentByteByByteAndAnswersIt) {
  const std::string wire = "POST /mcp HTTP/1.1\r\n" + host() + "Content-Length: 7\r\n\r\n{\"a\":1}";
  std::vector<std::string> pieces;
  for (char c : wire) pieces.emplace_back(1, c);
  Exchange result = exchange(pieces);
  ASSERT_TRUE(result.request.has_value());
  EXPECT_EQ(result.request->body, "{\"a\":1}");
  EXPECT_EQ(result.answer, response_head(200, "application/json", 7) + "{\"a\":1}");
}

TEST_F(LoopbackTest, ReadsATwoMebibyteBodyAndRefusesPipelinedOrOversizedRequests) {
  const std::string body(kMaxBodyBytes, 'z');
  Exchange large = exchange({"POST /mcp HTTP/1.1\r\n" + host() + "Content-Length: 2097152\r\n\r\n", body});
  ASSERT_TRUE(large.request.has_value());
  EXPECT_EQ(large.request->body.size(), kMaxBodyBytes);

  const std::string one = "POST /mcp HTTP/1.1\r\n" + host() + "Content-Length: 2\r\n\r\n{}";
  Exchange pipelined = exchange({one + one});
  EXPECT_EQ(error_of(pipelined.request), PluginError::InvalidRequest);
  EXPECT_EQ(pipelined.answer, "");  // a refused read writes nothing

  Exchange oversized = exchange({"POST /mcp HTTP/1.1\r\n" + host() + "Content-Length: 2097153\r\n\r\n", body + "zz"});
  EXPECT_EQ(error_of(oversized.request), PluginError::InvalidRequest);

  Exchange cut = exchange({"POST /mcp HTTP/1.1\r\n" + host() + "Content-Length: 9\r\n\r\n{}"});
  EXPECT_EQ(error_of(cut.request), PluginError::InvalidRequest);
}

// A client that sends nothing holds the connection until the head deadline;
// one whose head has arrived gets the rest of the read deadline for its body.
TEST_F(LoopbackTest, AStalledClientIsGivenUpAtTheHeadOrTheReadDeadline) {
  struct Case {
    std::string sent;
    std::chrono::milliseconds given;
  };
  const Case cases[] = {
      {"", kHeadTimeout},
      {"POST /mcp HTTP/1.1\r\n" + host() + "Content-Length: 9\r\n\r\n{}", kReadTimeout},
  };
  for (const Case& c : cases) {
    io_.restart();  // the case before ran the loop out of work
    core::ManualClock manual;
    std::optional<std::expected<Request, PluginError>> outcome;
    asio::co_spawn(io_, serve(manual), [&](std::exception_ptr, std::expected<Request, PluginError> request) {
      outcome = std::move(request);
    });
    tcp::socket stalled(io_);
    stalled.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    if (!c.sent.empty()) asio::write(stalled, asio::buffer(c.sent));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The reader waits on the manual clock once it has taken all that was sent.
    std::chrono::milliseconds passed{0};
    while (passed < c.given - std::chrono::milliseconds(1) && std::chrono::steady_clock::now() < give_up) {
      io_.run_one_for(std::chrono::milliseconds(10));
      if (manual.pending_waits() == 0) continue;
      const auto step = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(250),
                                                            c.given - std::chrono::milliseconds(1) - passed);
      manual.advance(step);
      passed += step;
    }
    io_.poll();
    EXPECT_FALSE(outcome.has_value()) << c.sent;
    manual.advance(std::chrono::milliseconds(1));
    while (!outcome && std::chrono::steady_clock::now() < give_up) io_.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(outcome.has_value()) << c.sent;
    EXPECT_EQ(error_of(*outcome), PluginError::Cancelled) << c.sent;
  }
}

TEST_F(LoopbackTest, AConnectionOfAnotherLocalUserIsClosedUnreadAndUnanswered) {
  std::optional<std::expected<Request, PluginError>> outcome;
  asio::co_spawn(io_, serve(clock_), [&](std::exception_ptr, std::expected<Request, PluginError> request) {
    outcome = std::move(request);
  });
  std::optional<vz::testing::UnprivilegedExchange> exchanged;
  std::thread other([&] {
    exchanged = vz::testing::exchange_as_unprivileged(
        port_, "POST /mcp HTTP/1.1\r\n" + host() + "Content-Length: 2\r\n\r\n{}");
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!outcome && std::chrono::steady_clock::now() < give_up) io_.run_one_for(std::chrono::milliseconds(10));
  other.join();
  if (!exchanged) GTEST_SKIP() << "another account can be taken only as root";
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(error_of(*outcome), PluginError::InvalidRequest);
  EXPECT_EQ(exchanged->answer, "");
}

TEST_F(LoopbackTest, RespondWritesTheFixedHeadAndRefusesAnOversizedBody) {
  EXPECT_EQ(response_head(403, "application/json", 38),
            "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 38\r\nConnection: close\r\n"
            "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nX-Content-Type-Options: nosniff\r\n"
            "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
            "base-uri 'none'; frame-ancestors 'none'\r\n\r\n");
  const std::pair<std::uint16_t, std::string_view> reasons[] = {
      {200, "OK"},          {202, "Accepted"},  {400, "Bad Request"},         {401, "Unauthorized"},
      {403, "Forbidden"},   {404, "Not Found"}, {405, "Method Not Allowed"}, {500, "Service Unavailable"},
      {503, "Service Unavailable"}};
  for (const auto& [status, text] : reasons) EXPECT_EQ(reason(status), text) << status;

  auto small = run_to_completion(io_, answer_with("no"));
  EXPECT_TRUE(small.first.has_value());
  EXPECT_TRUE(small.second.starts_with("HTTP/1.1 500 Service Unavailable\r\n")) << small.second;
  EXPECT_TRUE(small.second.ends_with("\r\n\r\nno"));
  auto large = run_to_completion(io_, answer_with(std::string(kMaxBodyBytes + 1, 'x')));
  EXPECT_EQ(error_of(large.first), PluginError::InvalidResponse);
  EXPECT_EQ(large.second, "");
}

TEST(RandomToken, GivesDistinctTokensOfFortyThreeUrlSafeCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto token = random_token();
    ASSERT_TRUE(token.has_value());
    ASSERT_EQ(token->size(), 43u);
    for (char c : token->reveal()) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    seen.emplace(token->reveal());
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(Escape, ReplacesTheFiveCharactersAndEachAmpersandOnce) {
  EXPECT_EQ(escape(R"(<a href="x">Tom & 'Jerry' &amp;</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39; &amp;amp;&lt;/a&gt;");
  EXPECT_EQ(escape("plain"), "plain");
}

}  // namespace
}  // namespace vz::plugins::loopback
