// The WebSocket client against the fake hosted service's socket, over real
// TLS whose authority only the extra trust names: what the opening sends,
// which trust and addresses it takes, and that no child inherits it.

#include "platform/network/web_socket.hpp"

#include <gtest/gtest.h>

#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/inherited_sockets.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::platform {
namespace {

using std::chrono_literals::operator""s;
using vz::testing::error_of;
using Frame = vz::testing::FakeHostedService::SocketFrame;
using Opened = std::expected<std::unique_ptr<WebSocket>, WebSocketOpenError>;

// Fixture that runs a fake service with a "/ws" socket path and opens clients against it.
// `service_` is built from `authority_`, so the authority must stay declared before it: members
// are initialized in declaration order.
class WebSocketClient : public ::testing::Test {
 protected:
  WebSocketClient() { service_.serve_socket("/ws"); }

  std::string url(std::string_view scheme = "wss") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(service_.port()) + "/ws?v=1";
  }
  // The request that is expected to succeed: it trusts the fixture's own authority and takes
  // messages up to 1,024 bytes. Tests change single fields of it to provoke one outcome at a time.
  WebSocketRequest request() const {
    return {.url = url(), .extra_trust_pem = authority_.authority_pem, .message_limit = 1'024};
  }
  // Runs the opening to its end on `io_`. The deadline is a point on the monotonic clock, 15
  // seconds after the call, so each opening gets its own full allowance.
  Opened open(WebSocketRequest request) {
    return vz::testing::run_to_completion(io_,
                                          WebSocket::open(std::move(request), clock_, clock_->now_monotonic() + 15s));
  }

  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create();
  vz::testing::FakeHostedService service_{authority_};
  std::shared_ptr<const core::SystemClock> clock_ = std::make_shared<const core::SystemClock>();
  boost::asio::io_context io_;
};

TEST_F(WebSocketClient, OpensWithTheCallersHeadersAndTheServicesProtocolAndNoChildInheritsIt) {
  service_.script_socket({.protocol = "chat-v2"});
  // The two messages sit on either side of the request's limit of 1,024 bytes: the first fills it
  // exactly, the second is one byte over.
  service_.send_on_socket({.kind = Frame::Kind::Text, .data = std::string(1'024, 'a')});
  service_.send_on_socket({.kind = Frame::Kind::Text, .data = std::string(1'025, 'b')});
  WebSocketRequest asked = request();
  // Host is the caller's to replace, although the socket still goes to 127.0.0.1. The WebSocket
  // key is not: the checks below expect the service to have seen another value.
  asked.headers = {{"X-App-Name", core::SecretText("velmora-zenth")},
                   {"Host", core::SecretText("relay.example:8443")},
                   {"Sec-WebSocket-Key", core::SecretText("not-this-one")}};
  auto socket = open(std::move(asked));
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ((*socket)->protocol(), "chat-v2");
  const auto upgrade = service_.requests().back();
  EXPECT_EQ(upgrade.target, "/ws?v=1");
  EXPECT_EQ(upgrade.headers.at("x-app-name"), "velmora-zenth");
  EXPECT_EQ(upgrade.headers.at("host"), "relay.example:8443");
  EXPECT_NE(upgrade.headers.at("sec-websocket-key"), "not-this-one");

  const std::uint16_t port = service_.port();
  // An empty list of inherited sockets would also result from finding no sockets at all, so the
  // next check makes sure the open connection was there to be found.
  EXPECT_TRUE(vz::testing::inherited_among(vz::testing::tcp_sockets_connected_to(port)).empty());
  EXPECT_FALSE(vz::testing::tcp_sockets_connected_to(port).empty());

  EXPECT_EQ(vz::testing::run_to_completion(io_, (*socket)->read()).data.size(), 1'024u);
  // The oversized message arrives as a Broken event from `read`, not as data cut to the limit.
  EXPECT_EQ(vz::testing::run_to_completion(io_, (*socket)->read()).kind, WebSocketEvent::Kind::Broken);
}

TEST_F(WebSocketClient, TrustsTheSystemsStoreAndTheExtraAuthoritiesAndOnlyWhereTheSchemesSay) {
  // A second authority that did not sign the service's certificate. Alone it must fail, and in
  // front of the right one it must do no harm.
  const std::string other = vz::testing::TestAuthority::create().authority_pem;
  const struct {
    std::string name;
    std::string url;
    std::string extra_trust_pem;
    WebSocketSchemes schemes;
    // Empty when the opening must succeed, otherwise the kind of error it must give.
    std::optional<WebSocketOpenError::Kind> refusal;
  } rows[] = {
      {"the service's authority as the extra trust", url(), authority_.authority_pem, WebSocketSchemes::SecureOnly,
       std::nullopt},
      {"the extra trust beside another authority", url(), other + authority_.authority_pem,
       WebSocketSchemes::SecureOnly, std::nullopt},
      {"the system's store alone does not know it", url(), "", WebSocketSchemes::SecureOnly,
       WebSocketOpenError::Kind::Unreachable},
      {"another authority", url(), other, WebSocketSchemes::SecureOnly, WebSocketOpenError::Kind::Unreachable},
      {"a damaged extra trust", url(), authority_.authority_pem + "-----BEGIN CERTIFICATE-----\nAAAA\n",
       WebSocketSchemes::SecureOnly, WebSocketOpenError::Kind::Unreachable},
      {"plain where only TLS is allowed", url("ws"), authority_.authority_pem, WebSocketSchemes::SecureOnly,
       WebSocketOpenError::Kind::Refused},
      {"an https address", url("https"), authority_.authority_pem, WebSocketSchemes::PlainOrSecure,
       WebSocketOpenError::Kind::Refused},
  };
  for (const auto& row : rows) {
    const Opened opened =
        open({.url = row.url, .extra_trust_pem = row.extra_trust_pem, .schemes = row.schemes, .message_limit = 1'024});
    // Bad trust shows as Unreachable, since the TLS connection fails, while a scheme that is not
    // allowed shows as Refused.
    if (row.refusal) {
      EXPECT_EQ(error_of(opened).kind, *row.refusal) << row.name;
    } else {
      EXPECT_TRUE(opened.has_value()) << row.name;
    }
  }
  WebSocketRequest smuggled = request();
  // The CR LF inside the value would start a second header line if it were sent as it is, so the
  // whole opening must be Refused.
  smuggled.headers = {{"X-App-Version", core::SecretText("0.3.4\r\nAuthorization: Bearer x")}};
  EXPECT_EQ(error_of(open(std::move(smuggled))).kind, WebSocketOpenError::Kind::Refused);
}

TEST_F(WebSocketClient, ARefusedUpgradeGivesItsStatus) {
  // The service answers the upgrade with an HTTP status instead of switching protocols; the caller
  // gets the kind Status and the number itself, here 429.
  service_.script_socket({.refuse_status = 429});
  const Opened opened = open(request());
  EXPECT_EQ(error_of(opened).kind, WebSocketOpenError::Kind::Status);
  EXPECT_EQ(error_of(opened).status, 429u);
}

}  // namespace
}  // namespace vz::platform
