// A gateway session served on a real loopback listener to the official MCP
// TypeScript SDK's client (tests/support/mcp/gateway_client.mjs), as an
// agent program would reach it: one JSON answer per POST, 202 for the
// notifications.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/runtime.hpp"
#include "libs/core/async/task_set.hpp"
#include "plugins/gateway/gateway_protocol.hpp"
#include "plugins/gateway/session_test_support.hpp"

namespace vz::plugins::gateway {
namespace {

using core::Json;

// Runs the client against `url` and gives its lines, parsed.
std::vector<Json> run_client(const std::string& url) {
  ::setenv("VZ_GATEWAY_TOKEN", std::string(testing::kToken).c_str(), 1);
  // Each part is wrapped in single quotes because popen hands the command to a shell, so a path
  // with spaces stays one argument; none of the three may itself contain a single quote.
  const std::string command = std::string("'") + VZ_NODE_PROGRAM + "' '" + VZ_MCP_CLIENT_SCRIPT + "' '" + url + "'";
  std::vector<Json> lines;
  FILE* output = ::popen(command.c_str(), "r");
  // A client that can't be started gives an empty list, which the caller's check on the number of
  // lines then reports.
  if (output == nullptr) return lines;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, output)) text.append(buffer, n);
  ::pclose(output);
  // Splits the output at newlines. A last line without one is still kept, since `end` falls back
  // to the size, and a final newline adds no empty entry: for "{}\n", `end` is 2, `start` becomes
  // 3 and the loop stops.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(Json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// The session is served on the runtime's workers while this thread blocks reading the client's
// output, so the server must not depend on the test thread to make progress.
TEST(GatewaySdkClient, InitializesPingsListsAndCallsAgainstATestSession) {
  core::SystemClock clock;
  core::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  auto authority = std::make_shared<testing::FakeAuthority>(clock);
  auto session = testing::test_session(runtime.executor(), clock, authority, std::make_shared<Control>());
  auto listener = loopback::bind(runtime.executor());
  ASSERT_TRUE(listener.has_value());
  const std::string url = "http://127.0.0.1:" + std::to_string(listener->local_endpoint().port()) + "/mcp";
  core::TaskSet connections(runtime.executor());
  core::TaskHandle server = runtime.spawn(testing::serve(*listener, session, clock, connections));

  const std::vector<Json> lines = run_client(url);
  // The accept loop holds references to `listener`, `clock` and `connections`, so it is cancelled
  // before those locals go, and ahead of the assertion below that can leave the test early.
  server.cancel();
  runtime.shutdown();

  // Fatal, because the checks below index `lines` directly.
  ASSERT_EQ(lines.size(), 6u) << Json(lines).dump();
  EXPECT_EQ(lines[0]["step"], "initialize") << lines[0].dump();
  EXPECT_EQ(lines[0]["server"], (Json{{"name", "Velmora Plugins"}, {"version", std::string(server_version())}}));
  EXPECT_EQ(lines[0]["instructions"], "Connected account tools. Native permissions remain authoritative.");
  EXPECT_EQ(lines[0]["capabilities"], (Json{{"tools", Json::object()}}));
  EXPECT_EQ(lines[0]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(lines[1], (Json{{"step", "ping"}, {"result", Json::object()}}));
  EXPECT_EQ(lines[2]["names"], Json::array({"plugin_search_tools", "plugin_call_tool", "memory_search"}));
  EXPECT_EQ(lines[2]["nextCursor"], nullptr);
  // The echo tool builds its answer with `tool` first; the text has its keys sorted, so
  // `arguments` leads.
  EXPECT_EQ(lines[3]["result"]["content"][0]["text"], R"({"arguments":{"a":"x","b":1},"tool":"echo"})");
  EXPECT_EQ(lines[3]["result"]["isError"], false);
  EXPECT_EQ(lines[4]["code"], kErrorCode);
  // Searched for rather than compared whole, so text the client puts around the message does not
  // matter.
  EXPECT_NE(lines[4]["message"].get<std::string>().find(message(PluginError::Unreachable)), std::string::npos);
  // The client's optional event stream (a GET) is not offered; the SDK
  // reports that and goes on.
  for (const Json& reported : lines[5]["messages"]) {
    EXPECT_NE(reported.get<std::string>().find("SSE stream"), std::string::npos) << reported;
  }
  // `agent_call` counts a call before it picks an outcome, so the failed call counts as well as
  // the echoed one.
  EXPECT_EQ(authority->calls_started, 2);
}

}  // namespace
}  // namespace vz::plugins::gateway
