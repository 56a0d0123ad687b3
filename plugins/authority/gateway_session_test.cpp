// A gateway session started by hand, end to end: the official MCP client
// from npm searches and calls the tools of Linear, connected to the official
// MCP server from npm (over TLS under Linear's host name), with the plugin
// service, the connection store, the authority and the approval dialog of
// the application, the dialog answered by a script.

#include "plugins/authority/gateway_turn.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "plugins/authority/authority_test_support.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/reporting_server.hpp"

namespace vz::plugins {
namespace {

using core::Json;

// The SDK server as Linear's hosted MCP server; its port.
class LinearServer : public vz::testing::ReportingServer {
 public:
  explicit LinearServer(const vz::testing::TestAuthority& tls)
      : ReportingServer(vz::testing::ChildCommand{
            .program = VZ_NODE_PROGRAM,
            .arguments = {VZ_MCP_SERVER_SCRIPT, "--json"},
            .environment = {{"VZ_TLS_CERT", tls.certificate_pem}, {"VZ_TLS_KEY", tls.key_pem}}}) {}
};

// Runs the SDK client's steps against the turn; its lines, parsed.
std::vector<Json> run_client(const gateway::Turn& turn, const Json& steps) {
  vz::testing::ChildProcess client(
      vz::testing::ChildCommand{.program = VZ_NODE_PROGRAM,
                                .arguments = {VZ_MCP_STEPS_SCRIPT, turn.url(), steps.dump()},
                                .environment = {{"VZ_GATEWAY_TOKEN", std::string(turn.token().reveal())}}});
  std::vector<Json> lines;
  while (auto line = client.read_line()) lines.push_back(Json::parse(*line));
  return lines;
}

std::string text_of(const Json& line) { return line.at("result").at("content").at(0).at("text").get<std::string>(); }

class GatewaySessionTest : public testing::AuthorityFixture {
 protected:
  GatewaySessionTest() { route(server_.port()); }
  // A session's server task closes the plugins it opened after its turn is
  // dropped, over this fixture's HTTP path: wait for it before that goes.
  ~GatewaySessionTest() override {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(ended_.wait_for(lock, std::chrono::seconds(30), [&] { return running_ == 0; }));
  }

  gateway::Turn start() {
    const Record record = stored(PluginId::Linear);
    std::map<PluginId, gateway::Connected> connected;
    connected.emplace(PluginId::Linear, gateway::Connected{record});
    auto lease = std::make_shared<account::SessionLease>();
    lease->user_id = std::string(testing::kOwner);
    auto started = run(start_gateway_turn(clock_, GatewayLaunch{.service = service_,
                                                                .lease = std::move(lease),
                                                                .agent_id = agent_,
                                                                .thread_id = thread_,
                                                                .tools_agent_id = std::nullopt,
                                                                .connected = std::move(connected),
                                                                .access = {},
                                                                .upstream = &*upstream_,
                                                                .hold = session_hold()}));
    EXPECT_TRUE(started.has_value());
    return std::move(*started);
  }

  // Released when a session's server task ends.
  std::shared_ptr<void> session_hold() {
    std::lock_guard lock(mutex_);
    ++running_;
    return {nullptr, [this](void*) {
              std::lock_guard ending(mutex_);
              --running_;
              ended_.notify_all();
            }};
  }

  LinearServer server_{tls_};
  std::mutex mutex_;
  std::condition_variable ended_;
  int running_ = 0;
};

TEST_F(GatewaySessionTest, AnSdkClientSearchesAndCallsAConnectedPluginsToolsWithApproval) {
  connect(PluginId::Linear, key("lin_api_test"));
  dialogs_.auto_answer = "Allow once";
  gateway::Turn turn = start();
  EXPECT_NE(turn.instructions().find("\nLinear plugin: tool prefix linear__.\n"), std::string::npos);
  const Json steps = Json::array({
      Json{{"name", "plugin_search_tools"}, {"arguments", Json::object()}},
      Json{{"name", "plugin_search_tools"}, {"arguments", Json{{"plugin", "linear"}, {"query", "ARGUMENTS"}}}},
      Json{{"name", "plugin_call_tool"},
           {"arguments", Json{{"tool", "linear__echo"}, {"arguments", Json{{"text", "hello"}}}}}},
      Json{{"name", "linear__echo"}, {"arguments", Json{{"text", "again"}}}},
      Json{{"name", "linear__echo"}, {"arguments", Json{{"wrong", 1}}}},
  });
  const std::vector<Json> lines = run_client(turn, steps);
  ASSERT_EQ(lines.size(), 6u) << Json(lines).dump();
  EXPECT_EQ(lines[0]["names"], Json::array({"plugin_search_tools", "plugin_call_tool"}));
  EXPECT_EQ(
      Json::parse(text_of(lines[1])),
      Json::array({Json{{"id", "linear"}, {"name", "Linear"}, {"summary", PluginId(PluginId::Linear).summary()}}}));
  const Json found = Json::parse(text_of(lines[2]));
  ASSERT_EQ(found["tools"].size(), 1u) << found;
  EXPECT_EQ(found["tools"][0]["name"], "linear__echo");
  EXPECT_EQ(found["next_cursor"], nullptr);
  EXPECT_EQ(Json::parse(text_of(lines[3])), (Json{{"text", "hello"}}));
  EXPECT_EQ(Json::parse(text_of(lines[4])), (Json{{"text", "again"}}));
  EXPECT_NE(lines[5].value("message", "").find(message(PluginError::InvalidRequest)), std::string::npos) << lines[5];
  // Each call that ran was asked about, with the redacted arguments shown.
  EXPECT_EQ(dialogs_.shown(), 2u);
  EXPECT_NE(dialogs_.last().text.find("Tool: echo\n"), std::string::npos) << dialogs_.last().text;
}

TEST_F(GatewaySessionTest, ADeniedCallReachesNothingAndTheSessionEndsWithItsTurn) {
  connect(PluginId::Linear, key("lin_api_test"));
  dialogs_.auto_answer = "Deny";
  auto turn = std::make_unique<gateway::Turn>(start());
  const Json steps = Json::array({Json{{"name", "linear__echo"}, {"arguments", Json{{"text", "no"}}}}});
  const std::vector<Json> lines = run_client(*turn, steps);
  ASSERT_EQ(lines.size(), 2u) << Json(lines).dump();
  EXPECT_NE(lines[1].value("message", "").find(message(PluginError::PolicyBlocked)), std::string::npos) << lines[1];
  const std::string url = turn->url();
  const core::SecretText token = turn->token();
  turn.reset();
  vz::testing::ChildProcess client(
      vz::testing::ChildCommand{.program = VZ_NODE_PROGRAM,
                                .arguments = {VZ_MCP_STEPS_SCRIPT, url, "[]"},
                                .environment = {{"VZ_GATEWAY_TOKEN", std::string(token.reveal())}}});
  const auto line = client.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(Json::parse(*line)["step"], "failed") << *line;
}

// The quit waits for each session's server task, which closes the plugins
// it opened, instead of leaving it to end on its own.
TEST_F(GatewaySessionTest, TheQuitReturnsOnlyOnceEverySessionHasClosedItsPlugins) {
  connect(PluginId::Linear, key("lin_api_test"));
  gateway::Turn turn = start();
  const Json steps = Json::array(
      {Json{{"name", "plugin_search_tools"}, {"arguments", Json{{"plugin", "linear"}, {"query", "ECHO"}}}}});
  ASSERT_EQ(run_client(turn, steps).size(), 2u);
  run(service_->quit());
  std::lock_guard lock(mutex_);
  EXPECT_EQ(running_, 0);
}

}  // namespace
}  // namespace vz::plugins
