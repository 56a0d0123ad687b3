// The MCP client against real servers: the official SDK's streamable HTTP
// server (tests/support/mcp/plugin_server.mjs) over TLS under a vendor's
// host name and in plain HTTP as the Unreal plugin's server, and scripted
// answers of the loopback TLS service for what the SDK will not send.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "platform/network/name_resolver.hpp"
#include "plugins/mcp/mcp_client.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/public_names.hpp"
#include "tests/support/reporting_server.hpp"
#include "tests/support/test_authority.hpp"

namespace vz::plugins {
namespace {

using core::Json;
using platform::IpAddress;

// Linear's server, reached through the test route.
constexpr const char* kVendorHost = "mcp.linear.app";

// The SDK server as a child; its port, then one line per request.
class SdkServer : public testing::ReportingServer {
 public:
  // A null `authority` starts the server in plain HTTP, any other one in TLS with that authority's
  // certificate.
  SdkServer(const testing::TestAuthority* authority, bool json) : ReportingServer(command(authority, json)) {}
  std::vector<Json> requests(std::size_t count) { return lines(count); }

 private:
  // Static because it builds the argument of the base constructor, before the object itself
  // exists.
  static testing::ChildCommand command(const testing::TestAuthority* authority, bool json) {
    testing::ChildCommand command{.program = VZ_NODE_PROGRAM, .arguments = {VZ_MCP_SERVER_SCRIPT}};
    if (json) command.arguments.push_back("--json");
    if (authority == nullptr) {
      command.arguments.push_back("--plain");
    } else {
      command.environment = {{"VZ_TLS_CERT", authority->certificate_pem}, {"VZ_TLS_KEY", authority->key_pem}};
    }
    return command;
  }
};

// Holds what the tests share: an authority, a clock and a runtime. Each test makes its own server
// and transport, and awaits one client operation before it starts the next, as the client
// requires.
class McpClientTest : public ::testing::Test {
 protected:
  // A test gives the port of the one server it uses: the Linear tests pass `tls_port`, the Unreal
  // test passes 0 there and sets `local_port`.
  std::unique_ptr<PluginHttp> transport(std::uint16_t tls_port, std::uint16_t local_port = 0) {
    auto made = PluginHttp::create_for_tests(
        runtime_.blocking(), clock_,
        {.resolver = std::make_shared<testing::PublicNames>(std::vector<std::string>{kVendorHost}),
         .tls_port = tls_port,
         .local_port = local_port,
         .extra_trust_pem = authority_.authority_pem});
    // A failed creation becomes null, which each test asserts against before it connects.
    return made ? std::move(*made) : nullptr;
  }
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    // Runs the coroutine on the runtime and hands its result back, so the tests read as plain
    // sequential calls.
    return testing::run_on(runtime_.executor(), std::move(operation));
  }
  std::expected<McpClient, PluginError> connect(const PluginHttp& http, PluginId plugin,
                                                std::optional<std::string> token = std::nullopt) {
    std::optional<core::SecretText> secret;
    // Filled only when a token is given, so "no token" reaches the client as an empty optional and
    // not as an empty secret.
    if (token) secret.emplace(*token);
    return run(McpClient::connect(http, plugin, std::move(secret)));
  }

  // Issued for the vendor's host name and trusted through `extra_trust_pem`, so that the client
  // can verify a server running on this machine.
  testing::TestAuthority authority_ = testing::TestAuthority::create({kVendorHost});
  core::SystemClock clock_;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
};

std::vector<std::string> tool_names(const Json& listed) {
  std::vector<std::string> names;
  // `at` throws on a missing member, so a malformed list fails the test instead of giving fewer
  // names.
  for (const Json& tool : listed.at("tools")) names.push_back(tool.at("name").get<std::string>());
  return names;
}

TEST_F(McpClientTest, ConnectsListsCallsAndClosesAgainstTheSdkServer) {
  // Server, transport and client are new in each turn, so ids and request counts start over for
  // both answer forms.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json answers" : "event-stream answers");
    SdkServer server(&authority_, json);
    ASSERT_NE(server.port(), 0);
    auto http = transport(server.port());
    ASSERT_NE(http, nullptr);

    auto client = connect(*http, PluginId::Linear, "test-token");
    ASSERT_TRUE(client.has_value()) << code(client.error());
    EXPECT_EQ(client->protocol_version(), "2025-06-18");
    ASSERT_TRUE(client->session_id().has_value());
    const std::string session = *client->session_id();
    // "initialize" took id 1; the notification after it took none.
    EXPECT_EQ(client->next_id(), 1u);

    auto listed = run(client->rpc("tools/list", Json::object()));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(tool_names(*listed), (std::vector<std::string>{"echo", "hold_open", "new_session"}));
    auto echoed = run(client->call("echo", Json{{"text", "hi"}}));
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->at("structuredContent"), (Json{{"text", "hi"}}));
    // The server keeps this answer's stream open: the call returns anyway.
    auto held = run(client->call("hold_open", Json::object()));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->at("content").at(0).at("text"), R"({"held":true})");
    // The answer to this call names another session. The call fails, and the checks below show
    // that the client keeps its own id.
    EXPECT_EQ(testing::error_of(run(client->call("new_session", Json::object()))), PluginError::InvalidResponse);
    EXPECT_EQ(client->session_id(), session);
    // "initialize" 1, "tools/list" 2, "echo" 3, "hold_open" 4 and "new_session" 5: the refused
    // call used up its id too.
    EXPECT_EQ(client->next_id(), 5u);
    run(client->close());
    EXPECT_FALSE(client->session_id().has_value());

    // Five numbered requests, one notification and the closing DELETE make seven.
    const std::vector<Json> requests = server.requests(7);
    ASSERT_EQ(requests.size(), 7u);
    const std::vector<std::string> rpcs = {
        "initialize", "notifications/initialized", "tools/list", "tools/call", "tools/call", "tools/call"};
    for (std::size_t i = 0; i < rpcs.size(); ++i) {
      EXPECT_EQ(requests[i].at("method"), "POST");
      EXPECT_EQ(requests[i].at("rpc"), rpcs[i]);
      EXPECT_EQ(requests[i].at("auth"), "Bearer test-token");
      // Only the first request goes out before the server has named a session; the notification
      // already carries the id.
      EXPECT_EQ(requests[i].at("session"), i == 0 ? Json(nullptr) : Json(session));
    }
    EXPECT_EQ(requests[6].at("method"), "DELETE");
    // Sent after the refused answer, so this also shows that the other session's id was not
    // adopted.
    EXPECT_EQ(requests[6].at("session"), session);
  }
}

TEST_F(McpClientTest, ReachesTheUnrealPluginsServerInPlainHttp) {
  SdkServer server(nullptr, false);
  ASSERT_NE(server.port(), 0);
  auto http = transport(0, server.port());
  ASSERT_NE(http, nullptr);
  auto client = connect(*http, PluginId::Unreal);
  ASSERT_TRUE(client.has_value()) << code(client.error());
  auto listed = run(client->rpc("tools/list", Json::object()));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(tool_names(*listed).size(), 3u);
  run(client->close());
  // "initialize", its notification, "tools/list" and the DELETE.
  const std::vector<Json> requests = server.requests(4);
  ASSERT_EQ(requests.size(), 4u);
  // No token was given, so the request carries no bearer credential.
  EXPECT_EQ(requests[0].at("auth"), nullptr);
  EXPECT_EQ(requests[3].at("method"), "DELETE");
}

// A server scripted per method: the answer body of each JSON-RPC method,
// as an event stream, with a session header.
class ScriptedServer {
 public:
  explicit ScriptedServer(const testing::TestAuthority& authority) : service_(authority) {
    // The handler captures `this`; the mutex member makes the object neither copyable nor movable,
    // so the pointer holds as long as the object lives.
    service_.on("POST", "/mcp", [this](const testing::FakeHostedService::Request& request) { return answer(request); });
  }
  // Replaces any earlier script of the same method, so a test can change the next answer while the
  // service runs.
  void script(std::string method, std::string body, std::string session = "s-1") {
    std::lock_guard lock(mutex_);
    scripts_[std::move(method)] = {std::move(body), std::move(session)};
  }
  testing::FakeHostedService& service() { return service_; }

 private:
  testing::FakeHostedService::Answer answer(const testing::FakeHostedService::Request& request) {
    const Json message = Json::parse(request.body);
    const std::string method = message.value("method", "");
    // `script` may change the map while the service is up, so the lock is held until the answer
    // has been copied out.
    std::lock_guard lock(mutex_);
    auto found = scripts_.find(method);
    // Notifications are accepted in the session they name.
    if (found == scripts_.end()) return {.status = 202, .headers = {}, .body = ""};
    std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "text/event-stream"}};
    // An empty session means no header at all, not a header with an empty value.
    if (!found->second.second.empty()) headers.emplace_back("mcp-session-id", found->second.second);
    return {.headers = headers, .body = found->second.first};
  }

  testing::FakeHostedService service_;
  std::mutex mutex_;
  // Method name to the answer's body and session id.
  std::map<std::string, std::pair<std::string, std::string>> scripts_;
};

// The blank line ends the event, so two results put together form a stream of two messages.
std::string event(const Json& message) { return "data: " + message.dump() + "\n\n"; }

// The id is fixed at 1, the first id of every new client, so the answer fits any fresh connection.
Json initialize_answer(std::string_view version) {
  return Json{
      {"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"protocolVersion", version}, {"capabilities", Json::object()}}}};
}

TEST_F(McpClientTest, RefusesAnswersTheSdkServerWouldNeverSend) {
  ScriptedServer server(authority_);
  auto http = transport(server.service().port());
  ASSERT_NE(http, nullptr);

  // Near misses of real versions: a day later than "2025-06-18", the same one cut short, and
  // "2024-11-05" without its zero.
  for (std::string_view version : {"2025-06-19", "2025-06-1", "2024-11-5"}) {
    server.script("initialize", event(initialize_answer(version)));
    EXPECT_EQ(testing::error_of(connect(*http, PluginId::Linear)), PluginError::InvalidResponse) << version;
  }
  // One character over the accepted length, a space inside the id, and an id without visible
  // characters.
  for (const std::string& session : {std::string(513, 'a'), std::string("s 1"), std::string()}) {
    // `script` would leave the header out for an empty session, so that case is sent as a tab.
    server.script("initialize", event(initialize_answer("2025-03-26")), session.empty() ? "\t" : session);
    EXPECT_EQ(testing::error_of(connect(*http, PluginId::Linear)), PluginError::InvalidResponse);
  }
  // 512 characters pass where 513 failed above, which pins the limit from both sides.
  server.script("initialize", event(initialize_answer("2025-03-26")), std::string(512, 'a'));
  auto client = connect(*http, PluginId::Linear);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->protocol_version(), "2025-03-26");

  // The answer to request 2 and a server request that also uses id 2.
  server.script("tools/list",
                event(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}}) +
                    event(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", Json::object()}}),
                std::string(512, 'a'));
  // With two messages under the id it asked for, the client refuses the answer rather than pick
  // one.
  EXPECT_EQ(testing::error_of(run(client->rpc("tools/list", Json::object()))), PluginError::InvalidResponse);
  // A JSON-RPC error is the service failing, not a bad answer.
  server.script("tools/list", event(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"code", -32601}}}}), "");
  // The body names id 3 because the refused call before it used up 2.
  EXPECT_EQ(testing::error_of(run(client->rpc("tools/list", Json::object()))), PluginError::Unreachable);
  EXPECT_EQ(client->next_id(), 3u);
  const auto requests = server.service().requests();
  // The server's choice from the handshake still goes out with later requests.
  EXPECT_EQ(requests.back().headers.at("mcp-protocol-version"), "2025-03-26");
  EXPECT_EQ(requests.back().headers.at("accept"), "application/json, text/event-stream");
}

TEST_F(McpClientTest, RefusesBeforeAnyRequestWhatCannotBeSent) {
  ScriptedServer server(authority_);
  auto http = transport(server.service().port());
  ASSERT_NE(http, nullptr);
  // Stops at the endpoint lookup in `send`, before a URL or header is built.
  EXPECT_EQ(testing::error_of(connect(*http, PluginId::Slack)), PluginError::SetupUnavailable);
  // A line break would end the header line early, so the token is refused while the headers are
  // built.
  EXPECT_EQ(testing::error_of(connect(*http, PluginId::Linear, "tok\nen")), PluginError::InvalidRequest);
  // Both errors arose locally: not even "initialize" reached the service.
  EXPECT_TRUE(server.service().requests().empty());
}

TEST_F(McpClientTest, CloseWithoutASessionSendsNothing) {
  ScriptedServer server(authority_);
  server.script("initialize", event(initialize_answer("2025-06-18")), "");
  server.service().on("POST", "/mcp", [](const testing::FakeHostedService::Request& request) {
    // Only requests have an id; the notification falls through to the 202. Neither answer names a
    // session, so the client never learns one.
    if (Json::parse(request.body).contains("id")) {
      return testing::FakeHostedService::Answer{.body = initialize_answer("2025-06-18").dump()};
    }
    return testing::FakeHostedService::Answer{.status = 202, .body = ""};
  });
  auto http = transport(server.service().port());
  ASSERT_NE(http, nullptr);
  auto client = connect(*http, PluginId::Linear);
  ASSERT_TRUE(client.has_value());
  EXPECT_FALSE(client->session_id().has_value());
  run(client->close());
  // "initialize" and its notification; a DELETE from `close` would make three.
  EXPECT_EQ(server.service().requests().size(), 2u);
}

}  // namespace
}  // namespace vz::plugins
