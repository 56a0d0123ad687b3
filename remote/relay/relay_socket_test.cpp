// The relay socket's transport against the fake relay's socket on the fake
// hosted service, over real TLS whose authority only the extra trust
// names.

#include "remote/relay/relay_socket.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "remote/storage/remote_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/fake_relay.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::remote {
namespace {

using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;
using vz::testing::error_of;
using Frame = vz::testing::FakeHostedService::SocketFrame;

// Runs each coroutine to its end on one io_context, so a test reads as plain sequential code. The
// context only advances inside such a run, which is why tests with a pending read drive it
// themselves.
class RelaySocketTest : public ::testing::Test {
 protected:
  // The port is asked of the running service each time. The authority's certificate goes in as
  // extra trust, without which the handshake fails.
  RelaySocket::Target target() {
    return {.url = "wss://127.0.0.1:" + std::to_string(service_.port()) + "/remote/ws",
            .headers = {{"X-App-Name", "velmora-zenth"}, {"X-App-Version", "0.3.4"}},
            .extra_trust_pem = authority_.authority_pem};
  }
  std::expected<std::unique_ptr<RelaySocket>, RemoteError> open(RelaySocket::Target to,
                                                                std::chrono::steady_clock::duration limit = 15s) {
    return testing::run(io_, RelaySocket::open(std::move(to), limit));
  }
  // A failed opening is recorded here but does not end the test, so callers must check for nullptr
  // before they use the socket.
  std::unique_ptr<RelaySocket> opened() {
    auto socket = open(target());
    EXPECT_TRUE(socket.has_value());
    return socket ? std::move(*socket) : nullptr;
  }
  SocketEvent next(RelaySocket& socket) { return testing::run(io_, socket.next_event()); }
  std::expected<void, RemoteError> send(RelaySocket& socket, OutgoingMessage message) {
    return testing::run(io_, socket.send(std::move(message), 10s));
  }

  // The order matters: the service is built from the authority and the relay from the service, and
  // destruction runs the other way round.
  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create();
  vz::testing::FakeHostedService service_{authority_};
  vz::testing::FakeRelay relay_{service_};
  boost::asio::io_context io_;
};

TEST_F(RelaySocketTest, OpensWithTheApplicationsHeadersAndCarriesMessagesBothWays) {
  // Both frames are queued before any socket exists, and the service delivers them in this order
  // once the client has connected.
  service_.send_on_socket({.kind = Frame::Kind::Text, .data = R"({"t":"hello_ok","links":[]})"});
  // The length is given because the data holds a zero byte. Built from the bare literal, the
  // string would end after its first byte.
  service_.send_on_socket({.kind = Frame::Kind::Binary, .data = std::string("\x01\x00\x02", 3)});
  auto socket = opened();
  ASSERT_NE(socket, nullptr);
  const auto upgrade = service_.requests().back();
  EXPECT_EQ(upgrade.target, "/remote/ws");
  EXPECT_EQ(upgrade.headers.at("x-app-name"), "velmora-zenth");
  EXPECT_EQ(upgrade.headers.at("x-app-version"), "0.3.4");
  EXPECT_FALSE(upgrade.headers.contains("authorization"));

  ASSERT_TRUE(send(*socket, {.kind = OutgoingMessage::Kind::Text, .data = R"({"t":"hello"})"}).has_value());
  ASSERT_TRUE(send(*socket, {.kind = OutgoingMessage::Kind::Binary, .data = std::string("\x00\xFF", 2)}).has_value());
  // A ping is a control frame, so it must not show up among the messages checked below: three
  // sends, but two messages to wait for.
  ASSERT_TRUE(send(*socket, {.kind = OutgoingMessage::Kind::Ping}).has_value());
  const SocketEvent text = next(*socket);
  EXPECT_EQ(text.kind, SocketEvent::Kind::Text);
  EXPECT_EQ(text.data, R"({"t":"hello_ok","links":[]})");
  const SocketEvent binary = next(*socket);
  EXPECT_EQ(binary.kind, SocketEvent::Kind::Binary);
  EXPECT_EQ(binary.data, std::string("\x01\x00\x02", 3));

  // A finished send only means that the bytes were written on this side, so the test waits until
  // the service has taken them in.
  ASSERT_TRUE(service_.wait_for_socket_messages(2, 10s));
  const auto received = service_.socket_messages();
  EXPECT_EQ(received[0].data, R"({"t":"hello"})");
  EXPECT_FALSE(received[0].binary);
  EXPECT_EQ(received[1].data, std::string("\x00\xFF", 2));
  EXPECT_TRUE(received[1].binary);

  service_.send_on_socket({.kind = Frame::Kind::Close, .close_code = 4410});
  const SocketEvent closed = next(*socket);
  EXPECT_EQ(closed.kind, SocketEvent::Kind::Close);
  EXPECT_EQ(closed.close_code, 4410);
}

TEST_F(RelaySocketTest, AMessageOverTheLimitBreaksTheSocketAndOneAtTheLimitArrives) {
  // The two sizes sit on either side of the bound: 524,288 bytes arrive whole, while 524,289 end
  // the socket.
  service_.send_on_socket({.kind = Frame::Kind::Text, .data = std::string(kMaxSocketMessageBytes, 'a')});
  service_.send_on_socket({.kind = Frame::Kind::Text, .data = std::string(kMaxSocketMessageBytes + 1, 'b')});
  auto socket = opened();
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(next(*socket).data.size(), kMaxSocketMessageBytes);
  EXPECT_EQ(next(*socket).kind, SocketEvent::Kind::Broken);
}

TEST_F(RelaySocketTest, OnlyATrustedRelayIsOpenedAndOnlyOverTls) {
  auto untrusted = target();
  untrusted.extra_trust_pem.clear();
  EXPECT_EQ(error_of(open(untrusted)), RemoteError::Unreachable) << "the system store alone does not know it";
  auto plain = target();
  plain.url = "ws://127.0.0.1:" + std::to_string(service_.port()) + "/remote/ws";
  EXPECT_EQ(error_of(open(plain)), RemoteError::Unverified);
  auto smuggled = target();
  // The line break inside the value would start a second header line, here an Authorization, if it
  // were written out as it stands. The opening has to fail instead of sending it.
  smuggled.headers.push_back({"X-App-Version", "0.3.4\r\nAuthorization: Bearer x"});
  EXPECT_EQ(error_of(open(smuggled)), RemoteError::Unverified);
}

TEST_F(RelaySocketTest, AnOpeningThatHangsGivesUpAtItsLimit) {
  // A listener that takes the connection and never answers the handshake.
  boost::asio::io_context silent;
  // Port 0 lets the system pick a free one. The connection is completed by the system's listen
  // queue though nothing accepts it, so the opening gets as far as the TLS handshake and waits
  // there.
  boost::asio::ip::tcp::acceptor listener(silent, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto hanging = target();
  hanging.url = "wss://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/remote/ws";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(open(hanging, 300ms)), RemoteError::Unreachable);
  // The bound is far above the 300 ms limit, so a slow machine does not fail the test, yet below
  // the 15 s that open uses by default.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(RelaySocketTest, ADroppedSocketEndsItsPendingRead) {
  auto socket = opened();
  ASSERT_NE(socket, nullptr);
  // The socket comes in as a parameter, not a capture: parameters are copied into the coroutine's
  // frame, while captures stay in the lambda object.
  auto reading = [](RelaySocket* s) -> boost::asio::awaitable<SocketEvent> { co_return co_await s->next_event(); };
  auto dropping = [](RelaySocket* s) -> boost::asio::awaitable<bool> {
    s->drop();
    co_return true;
  };
  std::optional<SocketEvent> event;
  // The read is spawned before the drop, so on this single-threaded context it is already waiting
  // when the drop runs.
  boost::asio::co_spawn(io_, reading(socket.get()), [&event](std::exception_ptr, SocketEvent e) { event = e; });
  boost::asio::co_spawn(io_, dropping(socket.get()), boost::asio::use_future);
  // A context that has run out of work stays stopped, and run_for would return at once without the
  // restart.
  io_.restart();
  io_.run_for(5s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, SocketEvent::Kind::Broken);
}

TEST_F(RelaySocketTest, ASendWhileAReadWaitsLeavesTheReadWaiting) {
  auto socket = opened();
  ASSERT_NE(socket, nullptr);
  auto reading = [](RelaySocket* s) -> boost::asio::awaitable<SocketEvent> { co_return co_await s->next_event(); };
  std::optional<SocketEvent> event;
  boost::asio::co_spawn(io_, reading(socket.get()), [&event](std::exception_ptr, SocketEvent e) { event = e; });
  io_.restart();
  // Gives the read time to start and wait. Nothing has been queued for the client, so it cannot
  // finish yet.
  io_.run_for(50ms);
  // The send runs on the same context as the waiting read, so that read could also end here if the
  // send disturbed it. The check on `event` below shows that it did not.
  EXPECT_TRUE(send(*socket, {.kind = OutgoingMessage::Kind::Text, .data = "ack"}).has_value());
  ASSERT_TRUE(service_.wait_for_socket_messages(1, 10s));
  EXPECT_FALSE(event.has_value());
  service_.send_on_socket({.kind = Frame::Kind::Text, .data = "late"});
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // The context runs in slices of 20 ms, so the loop ends soon after the event arrives, and after
  // about 10 s if it never does.
  while (!event && std::chrono::steady_clock::now() < give_up) {
    io_.restart();
    io_.run_for(20ms);
  }
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->kind, SocketEvent::Kind::Text);
  EXPECT_EQ(event->data, "late");
}

}  // namespace
}  // namespace vz::remote
