/*
 * Drives the relay client through real TLS against a fake hosted service in the same process. The
 * tests follow a request from the check of its address, through its headers and proof, to the
 * reading of the answer, and pin which failures become which RemoteError. The fixture writes the
 * test authority's certificate to a file, opens the hosted service with it and builds a client for
 * each request. Answers must be set on the fake before the request that is to receive them. The
 * last tests exercise the fake relay itself, over the client and over an independent websocket
 * stream.
 */
#include "remote/relay/relay.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "account/hosted_service/hosted_service.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/text/encoding.hpp"
#include "remote/kit/identity.hpp"
#include "remote/storage/remote_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/fake_relay.hpp"
#include "tests/support/remote_phone.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::remote {
namespace {

using platform::HttpMethod;
using vz::testing::error_of;
using vz::testing::FakeHostedService;

constexpr std::string_view kToken = "tok-relay-bearer-1";

// The relay client over the real TLS client of a hosted service whose API
// origin is the fake service.
class RelayClient : public ::testing::Test {
 protected:
  // The hosted service is opened in the body because its settings need the fake's origin and a
  // certificate file that is already on disk.
  RelayClient() {
    const account::HostedServiceSettings settings{.api_origin = service_.origin(),
                                                  .web_origin = "https://velmora.example/",
                                                  .ca_file = dir_.write("ca.pem", authority_.authority_pem).string()};
    hosted_ = account::open_hosted_service(settings, pool_, "0.3.4");
  }

  // Throws when creation fails, which ends the calling test at once.
  Relay relay() const { return Relay::create(hosted_).value(); }

  // Each call makes a new Relay. The temporary lives until the full expression ends, so it
  // outlasts the coroutine that run drives to its end.
  std::expected<core::Json, RemoteError> send(HttpMethod method, std::string_view path,
                                              std::optional<core::Json> body = std::nullopt) {
    return testing::run(io_, relay().send(method, std::string(path), core::SecretText(kToken), identity_, std::move(body)));
  }

  // Members are destroyed in reverse order, so the hosted service's handle goes before the pool,
  // directory and fake service that it was opened with.
  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create();
  FakeHostedService service_{authority_};
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  std::shared_ptr<const account::HostedService> hosted_;
  kit::DeviceIdentity identity_ = kit::new_software_identity().value();
  boost::asio::io_context io_;
};

TEST_F(RelayClient, WithoutAHostedServiceThereIsNoRelay) {
  // With no hosted service there is no session either, so the caller sees the same error as for a
  // 401.
  EXPECT_EQ(error_of(Relay::create(nullptr)), RemoteError::SignedOut);
}

TEST_F(RelayClient, OnlyPathsUnderRemoteOnTheServiceOriginAreRelayURLs) {
  const Relay client = relay();
  const std::string port = std::to_string(service_.port());
  // The origin ends in a slash, so the expected address adds the path without its leading one.
  EXPECT_EQ(client.endpoint("/remote/devices").value().serialized, service_.origin() + "remote/devices");
  EXPECT_EQ(client.endpoint("/remote/pairings/abc?x=1").value().serialized, service_.origin() + "remote/pairings/abc?x=1");
  // Each entry breaks one rule. A leading "//" replaces the host, and port 1 is another origin
  // even on the same host. "/remote/../auth/session" resolves to "/auth/session", outside the
  // allowed prefix, and "/remote" alone lacks the slash that the prefix needs. User details and
  // fragments are refused too, even the empty fragment after a bare "#".
  const std::string refused[] = {
      "//other.example/remote/devices",
      "https://other.example/remote/devices",
      "http://127.0.0.1:" + port + "/remote/devices",
      "https://127.0.0.1:1/remote/devices",
      "/remote/devices#top",
      "/remote/devices#",
      "/auth/session",
      "/remote",
      "/remote/../auth/session",
      "/remote/pairings/../../auth",
      "https://user@127.0.0.1:" + port + "/remote/devices",
      "https://:secret@127.0.0.1:" + port + "/remote/devices",
  };
  for (const std::string& path : refused) {
    EXPECT_EQ(error_of(client.endpoint(path)), RemoteError::Unverified) << path;
    // The same paths go through send as well, to show that it applies the check before it
    // connects. The empty request list below confirms that nothing left the client.
    EXPECT_EQ(error_of(send(HttpMethod::Get, path)), RemoteError::Unverified) << path;
  }
  EXPECT_TRUE(service_.requests().empty());
  // The socket's address keeps the host and port of the API origin and changes only the scheme,
  // from https to wss.
  EXPECT_EQ(client.socket_url().value(), "wss://127.0.0.1:" + port + "/remote/ws");
}

TEST_F(RelayClient, AnswersAreUnwrappedAndStatusesMapped) {
  // The status is judged before the body, so a 401 stays SignedOut whatever its JSON says. In a
  // 2xx body a `success` of false wins over any `data`. Otherwise a present `data` is the value,
  // even when it is null, and its sibling `x` is dropped. Only the boolean counts as a failure:
  // the text "false" leaves the object as an ordinary answer, returned whole. An empty body reads
  // as null, but text that is not JSON is Unverified.
  const struct Case {
    std::string_view what;
    FakeHostedService::Answer answer;
    std::expected<core::Json, RemoteError> expected;
  } cases[] = {
      {"204", {.status = 204, .body = ""}, core::Json(nullptr)},
      {"empty 200", {.body = ""}, core::Json(nullptr)},
      {"success false", {.body = R"({"success":false,"data":{"a":1}})"}, std::unexpected(RemoteError::Unavailable)},
      {"data 5", {.body = R"({"success":true,"data":5})"}, core::Json(5)},
      {"data null", {.body = R"({"data":null,"x":1})"}, core::Json(nullptr)},
      {"an array", {.body = "[1,2]"}, core::Json::array({1, 2})},
      {"success as text", {.body = R"({"success":"false"})"}, core::Json{{"success", "false"}}},
      {"not json", {.body = "<html>"}, std::unexpected(RemoteError::Unverified)},
      {"401", {.status = 401, .body = R"({"success":true})"}, std::unexpected(RemoteError::SignedOut)},
      {"403", {.status = 403}, std::unexpected(RemoteError::Unavailable)},
      {"500", {.status = 500}, std::unexpected(RemoteError::Unavailable)},
      {"302", {.status = 302, .headers = {{"location", "/remote/elsewhere"}}},
       std::unexpected(RemoteError::Unavailable)},
      {"404", {.status = 404, .body = R"({"detail":"Link not found"})"}, std::unexpected(RemoteError::Unavailable)},
      {"a broken body", {.body = R"({"data":"long"})", .break_after = 4}, std::unexpected(RemoteError::Unreachable)},
  };
  for (const Case& c : cases) {
    // The path stays the same for all cases, so each new answer has to take the place of the one
    // before.
    service_.answer("GET", "/remote/pairings/p1", c.answer);
    EXPECT_EQ(send(HttpMethod::Get, "/remote/pairings/p1"), c.expected) << c.what;
  }
  // The 302 is an error and not a hop: the client must not carry its token and proof on to the
  // address that the answer names.
  for (const auto& request : service_.requests()) EXPECT_NE(request.target, "/remote/elsewhere");
}

TEST_F(RelayClient, ALinkDeletionAnswered404LinkNotFoundHasNothingLeftToDelete) {
  // The text must match exactly, in `detail` or `message`, and the path must be that of a link.
  // The same 404 for a pairing stays an error, as does one with an empty body, since neither says
  // that the link is gone.
  const struct Case {
    std::string_view method;
    std::string_view path;
    std::string body;
    bool gone;
  } cases[] = {
      {"DELETE", "/remote/devices/links/l1", R"({"detail":"Link not found"})", true},
      {"DELETE", "/remote/devices/links/l1", R"({"message":"Link not found"})", true},
      {"DELETE", "/remote/devices/links/l1", R"({"detail":"link not found"})", false},
      {"DELETE", "/remote/devices/links/l1", R"({"error":"Link not found"})", false},
      {"DELETE", "/remote/devices/links/l1", "", false},
      {"DELETE", "/remote/pairings/l1", R"({"detail":"Link not found"})", false},
  };
  for (const Case& c : cases) {
    service_.answer(std::string(c.method), std::string(c.path), {.status = 404, .body = c.body});
    const auto answer = send(HttpMethod::Delete, c.path);
    if (c.gone) {
      EXPECT_EQ(answer, core::Json(nullptr)) << c.body;
    } else {
      EXPECT_EQ(error_of(answer), RemoteError::Unavailable) << c.path << " " << c.body;
    }
  }
  // A different `detail` does not hide a matching `message`. A trailing space breaks the match,
  // and an array has no such fields to look at.
  EXPECT_TRUE(link_not_found(R"({"detail":"Other","message":"Link not found"})"));
  EXPECT_FALSE(link_not_found(R"({"detail":"Link not found "})"));
  EXPECT_FALSE(link_not_found(R"(["Link not found"])"));
}

TEST_F(RelayClient, AnswersAreReadUpToTheirLimitInAnyPieces) {
  // The two quotes count towards the limit, so the body is a valid JSON string of exactly the
  // largest size, and its value is two characters shorter.
  const std::string fits = "\"" + std::string(kMaxRelayAnswerBytes - 2, 'a') + "\"";
  service_.answer("GET", "/remote/pairings/big", {.body = fits});
  EXPECT_EQ(send(HttpMethod::Get, "/remote/pairings/big").value().get<std::string>().size(), fits.size() - 2);
  // The added space is legal after a JSON value, so the one byte too many is the only reason left
  // to refuse the answer.
  service_.answer("GET", "/remote/pairings/big", {.body = fits + " "});
  EXPECT_EQ(error_of(send(HttpMethod::Get, "/remote/pairings/big")), RemoteError::Unverified);

  // Feeds the reader directly, because over the network the test could not choose where the body
  // is split. The outcome must depend on the total alone and not on how the pieces fall.
  for (std::size_t piece : {1u, 7u, 4096u, 65'537u}) {
    for (std::size_t total : {kMaxRelayAnswerBytes, kMaxRelayAnswerBytes + 1}) {
      BoundedAnswer answer(false);
      ASSERT_TRUE(answer.on_head(200, {}));
      const std::string chunk(piece, 'x');
      std::size_t sent = 0;
      bool refused = false;
      while (sent < total && !refused) {
        // The last piece is cut to what remains, so that exactly `total` bytes are offered: with
        // pieces of 7 and 3 bytes left, it holds 3.
        const std::size_t size = std::min(piece, total - sent);
        refused = !answer.on_body(std::string_view(chunk).substr(0, size));
        sent += size;
      }
      EXPECT_EQ(refused, total > kMaxRelayAnswerBytes) << piece << " " << total;
      // Holds after a refusal too: the piece that would cross the limit must not leave the kept
      // body larger than allowed.
      EXPECT_LE(answer.body().size(), kMaxRelayAnswerBytes);
    }
  }
}

TEST_F(RelayClient, EveryRequestCarriesItsProofAndHeaders) {
  // The proofs are checked by a separate script in the phone's role, so the client's signing is
  // not tested against its own code.
  vz::testing::RemotePhone phone(VZ_REMOTE_PHONE_SCRIPT);
  ASSERT_TRUE(phone.started());
  service_.answer("POST", "/remote/devices", {.body = R"({"data":{"ok":true}})"});
  service_.answer("PATCH", "/remote/devices/d1", {.body = "{}"});
  service_.answer("PUT", "/remote/snapshot/l1", {.body = "{}"});
  service_.answer("GET", "/remote/pairings/p1", {.body = "{}"});
  const core::Json body = {{"name", "Mac"}, {"app_version", "0.3.4"}, {"device_id", "d1"}};
  const core::Json registered = {{"ok", true}};
  EXPECT_EQ(send(HttpMethod::Post, "/remote/devices", body).value(), registered);
  EXPECT_TRUE(send(HttpMethod::Patch, "/remote/devices/d1", core::Json{{"remote_enabled", true}}).has_value());
  EXPECT_TRUE(send(HttpMethod::Put, "/remote/snapshot/l1", core::Json{{"frame", "AQ"}}).has_value());
  EXPECT_TRUE(send(HttpMethod::Get, "/remote/pairings/p1").has_value());

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The keys arrive sorted, though the test listed `name` first. The body is compared as text
  // because the proof covers its exact bytes.
  EXPECT_EQ(requests[0].body, R"({"app_version":"0.3.4","device_id":"d1","name":"Mac"})");
  for (const auto& request : requests) {
    // Only the GET goes out without a body, and it must then carry no content type either.
    const bool with_body = request.method != "GET";
    EXPECT_EQ(request.headers.at("authorization"), "Bearer " + std::string(kToken));
    EXPECT_EQ(request.headers.at("x-app-name"), "velmora-zenth");
    EXPECT_EQ(request.headers.at("x-app-version"), "0.3.4");
    EXPECT_EQ(request.headers.at("user-agent"), "VelmoraZenth/0.3.4 (linux)");
    EXPECT_EQ(request.headers.contains("content-type"), with_body) << request.method;
    if (with_body) EXPECT_EQ(request.headers.at("content-type"), "application/json");
    core::Json check = {{"op", "proof_verify"},
                        {"proof", request.headers.at("dpop")},
                        {"method", request.method},
                        {"url", service_.origin() + request.target.substr(1)},
                        {"token", vz::testing::RemotePhone::blob(kToken)}};
    // The body is handed over as it was received, not serialised again, so the check sees the
    // bytes that were really sent.
    if (with_body) check["body"] = vz::testing::RemotePhone::blob(request.body);
    EXPECT_EQ(phone.call(check)["valid"], true) << request.method << " " << request.target;
  }
}

TEST_F(RelayClient, AServiceThatCannotBeReachedIsUnreachable) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails.
  account::HostedServiceSettings settings{.api_origin = "https://127.0.0.1:1/",
                                          .web_origin = "https://velmora.example/"};
  const auto nowhere = account::open_hosted_service(settings, pool_, "0.3.4");
  const Relay client = Relay::create(nowhere).value();
  EXPECT_EQ(error_of(testing::run(io_, client.send(HttpMethod::Get, "/remote/ws", core::SecretText(kToken), identity_, std::nullopt))),
            RemoteError::Unreachable);
  // A certificate the client does not trust.
  const auto untrusting = account::open_hosted_service(
      {.api_origin = service_.origin(), .web_origin = "https://velmora.example/"}, pool_, "0.3.4");
  // These settings name no certificate file, so the fake's authority is unknown and the TLS
  // handshake fails. The caller gets the same error as for a refused connection.
  EXPECT_EQ(error_of(testing::run(
                io_, Relay::create(untrusting).value().send(HttpMethod::Get, "/remote/ws", core::SecretText(kToken), identity_, {}))),
            RemoteError::Unreachable);
  // The handshake failed before any HTTP was written, so the token never reached the service.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(RelayClient, TheFakeRelayAnswersTheRelayTable) {
  // Built on the fixture's service, it answers the relay's paths and keeps the state that the
  // calls below build on, so their order matters.
  vz::testing::FakeRelay fake(service_);
  const core::Json registration = {{"app_version", "0.3.4"}, {"device_id", identity_.device_id()}, {"kind", "mac"}};
  EXPECT_TRUE(send(HttpMethod::Post, "/remote/devices", registration).has_value());
  EXPECT_EQ(fake.device(), registration);
  EXPECT_TRUE(send(HttpMethod::Post, "/remote/devices/heartbeat", core::Json{{"app_version", "0.3.4"}}).has_value());
  EXPECT_EQ(fake.heartbeats(), 1);
  EXPECT_TRUE(
      send(HttpMethod::Patch, "/remote/devices/" + identity_.device_id(), core::Json{{"remote_enabled", true}})
          .has_value());
  EXPECT_EQ(fake.remote_enabled(), true);
  // The registered device is the only one known to the fake, so another id is turned down and the
  // flag set above stays as it was.
  EXPECT_EQ(error_of(send(HttpMethod::Patch, "/remote/devices/other", core::Json{{"remote_enabled", true}})),
            RemoteError::Unavailable);

  // Starts a pairing's life: it opens under this device's id, a phone claims it, and the approval
  // turns it into a link.
  const core::Json opened = send(HttpMethod::Post, "/remote/pairings", core::Json{{"code_lookup", "abc"}}).value();
  const std::string pairing = opened.at("pairing_id").get<std::string>();
  EXPECT_EQ(opened.at("mac_id"), identity_.device_id());
  EXPECT_EQ(opened.at("state"), "open");
  // Plays the phone's part directly on the fake, since the client under test only speaks for the
  // desktop side. The poll that follows must then show the claim.
  ASSERT_TRUE(fake.claim(pairing, {{"phone_id", "phone-1"}, {"phone_name", "Pixel"}, {"tag", "t"}}));
  const core::Json polled = send(HttpMethod::Get, "/remote/pairings/" + pairing).value();
  EXPECT_EQ(polled.at("state"), "claimed");
  EXPECT_EQ(polled.at("phone_name"), "Pixel");
  // The link id in the grant is what the fake records, and the snapshot upload and the deletion
  // below depend on it.
  EXPECT_TRUE(send(HttpMethod::Post, "/remote/pairings/" + pairing + "/approve",
                   core::Json{{"grant", {{"link_id", "link-1"}}}})
                  .has_value());
  EXPECT_EQ(fake.links(), (std::set<std::string>{"link-1"}));

  EXPECT_TRUE(send(HttpMethod::Put, "/remote/snapshot/link-1", core::Json{{"frame", "AQID"}}).has_value());
  EXPECT_EQ(fake.snapshots().at("link-1"), "AQID");
  // No approval has named link-2, so its snapshot is turned down, while link-1 was accepted just
  // before.
  EXPECT_EQ(error_of(send(HttpMethod::Put, "/remote/snapshot/link-2", core::Json{{"frame", "AQID"}})),
            RemoteError::Unavailable);
  fake.answer_approval_proofs({{"valid", true}});
  EXPECT_EQ(send(HttpMethod::Post, "/remote/approval-proofs/verify", core::Json{{"proof_id", "p"}}).value(),
            (core::Json{{"valid", true}}));

  // A link is deleted once; deleting it again finds it already gone.
  EXPECT_TRUE(send(HttpMethod::Delete, "/remote/devices/links/link-1").has_value());
  // The second deletion still succeeds, with null, because the client reads the fake's "Link not
  // found" as the wanted result.
  EXPECT_EQ(send(HttpMethod::Delete, "/remote/devices/links/link-1"), core::Json(nullptr));
  EXPECT_TRUE(fake.links().empty());
  EXPECT_TRUE(send(HttpMethod::Delete, "/remote/pairings/" + pairing).has_value());
  // A pairing gets no such leniency: deleting it a second time is an error.
  EXPECT_EQ(error_of(send(HttpMethod::Delete, "/remote/pairings/" + pairing)), RemoteError::Unavailable);

  // Without a token the relay refuses the session.
  EXPECT_EQ(error_of(testing::run(io_, relay().send(HttpMethod::Get, "/remote/pairings/x", core::SecretText(""), identity_, {}))),
            RemoteError::SignedOut);
}

TEST_F(RelayClient, TheFakeRelaySocketSendsWhatIsQueuedAndKeepsWhatArrives) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  using Frame = FakeHostedService::SocketFrame;
  vz::testing::FakeRelay fake(service_);
  // Queued before the client connects, so both frames are waiting when its reads begin.
  service_.send_on_socket({.kind = Frame::Kind::Text, .data = R"({"t":"hello_ack"})"});
  service_.send_on_socket({.kind = Frame::Kind::Binary, .data = std::string("\x01\x00\x02", 3)});

  // A plain websocket client over TLS that trusts only the test authority.
  asio::io_context io;
  // A new context trusts no authority until one is added, not even the system's store, so the
  // handshake can only succeed through the test's certificate.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.add_certificate_authority(asio::buffer(authority_.authority_pem));
  websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, tls);
  ws.next_layer().set_verify_mode(asio::ssl::verify_peer);
  // Checking the chain alone would accept any certificate from the authority. This callback also
  // ties it to the address being connected to.
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  ws.next_layer().next_layer().connect({asio::ip::make_address("127.0.0.1"), service_.port()});
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  const std::string url = relay().socket_url().value();
  ws.handshake("127.0.0.1:" + std::to_string(service_.port()), url.substr(url.find("/remote/")));
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"t":"hello"})")));

  boost::beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_TRUE(ws.got_text());
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), R"({"t":"hello_ack"})");
  // Reads append to the buffer, so without this the second message would be compared together with
  // the first.
  buffer.consume(buffer.size());
  ws.read(buffer);
  EXPECT_TRUE(ws.got_binary());
  EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), std::string("\x01\x00\x02", 3));
  // Once the relay closed, what arrives is dropped: the close waits for the
  // client's message.
  ASSERT_TRUE(service_.wait_for_socket_messages(1, std::chrono::seconds(10)));
  service_.send_on_socket({.kind = Frame::Kind::Close, .close_code = 4001});
  boost::system::error_code closed;
  // A close arrives as an error from the read. The overload with an error code keeps it from
  // throwing, and the relay's code is then found in the stream's reason.
  ws.read(buffer, closed);
  EXPECT_EQ(closed, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 4001);

  EXPECT_EQ(service_.socket_messages()[0].data, R"({"t":"hello"})");
  EXPECT_FALSE(service_.socket_messages()[0].binary);
  // One handshake makes one accepted socket, and its upgrade is recorded among the ordinary
  // requests as well.
  EXPECT_EQ(service_.sockets_accepted(), 1u);
  EXPECT_EQ(service_.requests().back().target, "/remote/ws");
}

}  // namespace
}  // namespace vz::remote
