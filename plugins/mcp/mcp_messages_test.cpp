// How the MCP client reads answers, as tables of bodies.

#include <string>

#include <gtest/gtest.h>

#include "plugins/mcp/mcp_messages.hpp"
#include "plugins/mcp/plugin_endpoints.hpp"

namespace vz::plugins {
namespace {

using core::Json;

HttpResponse answer(std::uint16_t status, std::string content_type, std::string body) {
  HttpResponse response;
  response.status = status;
  response.headers = {{"content-type", std::move(content_type)}};
  response.body = core::SecretText(std::move(body));
  return response;
}

struct DecodeCase {
  std::string_view name;
  std::uint16_t status;
  std::string content_type;
  std::string body;
  std::expected<Json, PluginError> expected;
};

TEST(DecodeRpc, FindsTheOneAnswerWithTheRequestsId) {
  const std::string sse = "text/event-stream";
  const auto invalid = std::unexpected(PluginError::InvalidResponse);
  const DecodeCase cases[] = {
      {"plain answer", 200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})", Json::object()},
      {"string id", 200, "application/json", R"({"jsonrpc":"2.0","id":"1","result":{}})", invalid},
      {"1.0 as id", 200, "application/json", R"({"jsonrpc":"2.0","id":1.0,"result":{}})", invalid},
      {"other id", 200, "application/json", R"({"jsonrpc":"2.0","id":2,"result":{}})", invalid},
      {"not json", 200, "application/json", "{", invalid},
      {"no jsonrpc", 200, "application/json", R"({"id":1,"result":{}})", invalid},
      {"result not an object", 200, "application/json", R"({"jsonrpc":"2.0","id":1,"result":[]})", invalid},
      {"error answer", 200, "application/json", R"({"jsonrpc":"2.0","id":1,"error":{"code":-1}})",
       std::unexpected(PluginError::Unreachable)},
      {"a null error beside a result", 200, "application/json", R"({"jsonrpc":"2.0","id":1,"error":null,"result":{}})",
       std::unexpected(PluginError::Unreachable)},
      {"401", 401, "application/json", "{}", std::unexpected(PluginError::AccountRejected)},
      {"403", 403, "application/json", "{}", std::unexpected(PluginError::AccountRejected)},
      {"404", 404, "application/json", "{}", std::unexpected(PluginError::Unreachable)},
      {"301", 301, "application/json", "{}", std::unexpected(PluginError::Unreachable)},
      {"stream with notification and server request", 200, sse,
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\"}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":1}}\r\n\r\n",
       Json{{"a", 1}}},
      {"server request with the same id", 200, sse,
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n",
       invalid},
      {"last event not closed", 200, sse, "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n", invalid},
      {"answer split over data lines", 200, sse, "data: {\"jsonrpc\":\"2.0\",\ndata: \"id\":1,\"result\":{}}\n\n",
       Json::object()},
      {"event data not json", 200, sse, "data: {\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n", invalid},
      {"stream not utf-8", 200, sse, "data: \"\xFF\"\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n",
       invalid},
      {"comments and empty events", 200, sse,
       ": hi\n\nevent: x\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n", Json::object()},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(decode_rpc(answer(c.status, c.content_type, c.body), 1), c.expected) << c.name;
  }
}

TEST(ValidateResult, ChecksTheShapeOfAToolResult) {
  const std::pair<Json, bool> cases[] = {
      {Json{{"content", Json::array()}}, true},
      {Json{{"structuredContent", Json::object()}}, true},
      {Json{{"content", Json::array()}, {"isError", true}, {"structuredContent", {{"a", 1}}}}, true},
      {Json::object(), false},
      {Json{{"isError", false}}, false},
      {Json{{"content", Json::object()}}, false},
      {Json{{"content", Json::array()}, {"isError", "true"}}, false},
      {Json{{"structuredContent", Json::array()}}, false},
      {Json{{"content", nullptr}, {"structuredContent", Json::object()}}, false},
      {Json::array(), false},
  };
  for (const auto& [result, valid] : cases) EXPECT_EQ(validate_result(result).has_value(), valid) << result.dump();
}

TEST(RpcId, CopiesTheIdOfAMessageObject) {
  EXPECT_EQ(rpc_id(Json{{"id", 3}, {"method", "x"}}), Json(3));
  EXPECT_EQ(rpc_id(Json{{"id", nullptr}}), Json(nullptr));
  EXPECT_EQ(rpc_id(Json{{"method", "notifications/initialized"}}), std::nullopt);
  EXPECT_EQ(rpc_id(Json::array({1})), std::nullopt);
}

TEST(SessionIds, MustBeVisibleAsciiOfAtMost512Bytes) {
  EXPECT_TRUE(acceptable_session_id("a"));
  EXPECT_TRUE(acceptable_session_id(std::string(512, '~')));
  EXPECT_FALSE(acceptable_session_id(std::string(513, 'a')));
  EXPECT_FALSE(acceptable_session_id(""));
  EXPECT_FALSE(acceptable_session_id("a b"));
  EXPECT_FALSE(acceptable_session_id("a\x7f"));
}

TEST(PluginEndpoints, GiveEveryHostedPluginItsServerAndNoneToTheOthers) {
  for (PluginId plugin : PluginId::ALL) {
    const auto endpoint = plugin_endpoint(plugin);
    const std::string_view id = plugin.as_str();
    if (!endpoint) continue;
    auto url = secure_url(endpoint->url);
    if (plugin == PluginId::Unreal) {
      EXPECT_EQ(endpoint->url, kLocalPluginUrl);
      EXPECT_TRUE(endpoint->local);
    } else {
      ASSERT_TRUE(url.has_value()) << id;
      const std::string_view path = plugin == PluginId::GitHub                                   ? "/mcp/"
                                    : (plugin == PluginId::Stripe || plugin == PluginId::Vercel) ? "/"
                                                                                                 : "/mcp";
      EXPECT_EQ(url->path, path) << id;
      EXPECT_FALSE(endpoint->local) << id;
    }
  }
  EXPECT_FALSE(plugin_endpoint(PluginId::Slack).has_value());
  EXPECT_FALSE(plugin_endpoint(PluginId::Unity).has_value());
}

}  // namespace
}  // namespace vz::plugins
