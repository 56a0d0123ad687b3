#include "remote/relay/relay.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/hosted_service.hpp"
#include "libs/core/blocking_pool.hpp"
#include "libs/core/encoding.hpp"
#include "remote/kit/identity.hpp"
#include "remote/storage/remote_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/fake_hosted_service.hpp"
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
  RelayClient() {
    const account::HostedServiceSettings settings{.api_origin = service_.origin(),
                                                  .web_origin = "https://velmora.example/",
                                                  .ca_file = dir_.write("ca.pem", authority_.authority_pem).string()};
    hosted_ = account::open_hosted_service(settings, pool_, "0.3.4");
  }

  Relay relay() const { return Relay::create(hosted_).value(); }

  std::expected<core::Json, RemoteError> send(HttpMethod method, std::string_view path,
                                              std::optional<core::Json> body = std::nullopt) {
    return testing::run(io_, relay().send(method, path, kToken, identity_, std::move(body)));
  }

  vz::testing::TestAuthority authority_ = vz::testing::TestAuthority::create();
  FakeHostedService service_{authority_};
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  std::shared_ptr<const account::HostedService> hosted_;
  kit::DeviceIdentity identity_ = kit::new_software_identity().value();
  boost::asio::io_context io_;
};

TEST_F(RelayClient, WithoutAHostedServiceThereIsNoRelay) {
  EXPECT_EQ(error_of(Relay::create(nullptr)), RemoteError::SignedOut);
}

TEST_F(RelayClient, OnlyPathsUnderRemoteOnTheServiceOriginAreRelayURLs) {
  const Relay client = relay();
  const std::string port = std::to_string(service_.port());
  EXPECT_EQ(client.endpoint("/remote/devices").value().serialized, service_.origin() + "remote/devices");
  EXPECT_EQ(client.endpoint("/remote/pairings/abc?x=1").value().serialized, service_.origin() + "remote/pairings/abc?x=1");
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
    EXPECT_EQ(error_of(send(HttpMethod::Get, path)), RemoteError::Unverified) << path;
  }
  EXPECT_TRUE(service_.requests().empty());
  EXPECT_EQ(client.socket_url().value(), "wss://127.0.0.1:" + port + "/remote/ws");
}

TEST_F(RelayClient, AnswersAreUnwrappedAndStatusesMapped) {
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
    service_.answer("GET", "/remote/pairings/p1", c.answer);
    EXPECT_EQ(send(HttpMethod::Get, "/remote/pairings/p1"), c.expected) << c.what;
  }
  for (const auto& request : service_.requests()) EXPECT_NE(request.target, "/remote/elsewhere");
}

TEST_F(RelayClient, ALinkDeletionAnswered404LinkNotFoundHasNothingLeftToDelete) {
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
  EXPECT_TRUE(link_not_found(R"({"detail":"Other","message":"Link not found"})"));
  EXPECT_FALSE(link_not_found(R"({"detail":"Link not found "})"));
  EXPECT_FALSE(link_not_found(R"(["Link not found"])"));
}

TEST_F(RelayClient, AnswersAreReadUpToTheirLimitInAnyPieces) {
  const std::string fits = "\"" + std::string(kMaxRelayAnswerBytes - 2, 'a') + "\"";
  service_.answer("GET", "/remote/pairings/big", {.body = fits});
  EXPECT_EQ(send(HttpMethod::Get, "/remote/pairings/big").value().get<std::string>().size(), fits.size() - 2);
  service_.answer("GET", "/remote/pairings/big", {.body = fits + " "});
  EXPECT_EQ(error_of(send(HttpMethod::Get, "/remote/pairings/big")), RemoteError::Unverified);

  for (std::size_t piece : {1u, 7u, 4096u, 65'537u}) {
    for (std::size_t total : {kMaxRelayAnswerBytes, kMaxRelayAnswerBytes + 1}) {
      BoundedAnswer answer(false);
      ASSERT_TRUE(answer.on_head(200, {}));
      const std::string chunk(piece, 'x');
      std::size_t sent = 0;
      bool refused = false;
      while (sent < total && !refused) {
        const std::size_t size = std::min(piece, total - sent);
        refused = !answer.on_body(std::string_view(chunk).substr(0, size));
        sent += size;
      }
      EXPECT_EQ(refused, total > kMaxRelayAnswerBytes) << piece << " " << total;
      EXPECT_LE(answer.body().size(), kMaxRelayAnswerBytes);
    }
  }
}

TEST_F(RelayClient, EveryRequestCarriesItsProofAndHeaders) {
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
  EXPECT_EQ(requests[0].body, R"({"app_version":"0.3.4","device_id":"d1","name":"Mac"})");
  for (const auto& request : requests) {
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
    if (with_body) check["body"] = vz::testing::RemotePhone::blob(request.body);
    EXPECT_EQ(phone.call(check)["valid"], true) << request.method << " " << request.target;
  }
}

TEST_F(RelayClient, AServiceThatCannotBeReachedIsUnreachable) {
  account::HostedServiceSettings settings{.api_origin = "https://127.0.0.1:1/",
                                          .web_origin = "https://velmora.example/"};
  const auto nowhere = account::open_hosted_service(settings, pool_, "0.3.4");
  const Relay client = Relay::create(nowhere).value();
  EXPECT_EQ(error_of(testing::run(io_, client.send(HttpMethod::Get, "/remote/ws", kToken, identity_, std::nullopt))),
            RemoteError::Unreachable);
  // A certificate the client does not trust.
  const auto untrusting = account::open_hosted_service(
      {.api_origin = service_.origin(), .web_origin = "https://velmora.example/"}, pool_, "0.3.4");
  EXPECT_EQ(error_of(testing::run(
                io_, Relay::create(untrusting).value().send(HttpMethod::Get, "/remote/ws", kToken, identity_, {}))),
            RemoteError::Unreachable);
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace vz::remote
