// The gateway's own time for one Read tool call of a plugin on a warm session
// (the plugin already opened): resolving the name, the authorization checks,
// the arguments check, the classification, the credential, the upstream lock
// and the result, with an upstream in this process that answers at once, so
// that nothing of an upstream's time is in the figure. And the approval
// dialog's message for 12,000 bytes of arguments.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "plugins/gateway/approval_text.hpp"
#include "plugins/gateway/plugin_test_support.hpp"
#include "plugins/gateway/session.hpp"
#include "tests/support/async_test.hpp"

namespace {

namespace asio = boost::asio;
namespace gateway = vz::plugins::gateway;
using vz::core::Json;
using vz::plugins::PluginId;

void GatewayReadCallWarm(benchmark::State& state) {
  asio::io_context io;
  vz::core::SystemClock clock;
  auto authority = std::make_shared<gateway::testing::PluginAuthority>();
  authority->tools[PluginId::GitHub] = {gateway::testing::plugin_tool("get_me", "Who am I."),
                                        gateway::testing::plugin_tool("list_issues", "Lists issues.")};
  auto session = gateway::Session::create(
      clock, gateway::SessionSettings{.executor = io.get_executor(),
                                      .authority = authority,
                                      .control = std::make_shared<gateway::Control>(),
                                      .connected = gateway::testing::connected_plugins({PluginId::GitHub})});
  const Json request{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", Json{{"name", "github__get_me"}, {"arguments", Json::object()}}}};
  if (!vz::testing::run_to_completion(io, session->call(request))) state.SkipWithError("the warm-up call failed");
  for (auto _ : state) {
    auto result = vz::testing::run_to_completion(io, session->call(request));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(GatewayReadCallWarm)->Unit(benchmark::kMicrosecond);

void ApprovalTextTwelveThousandBytes(benchmark::State& state) {
  Json arguments = Json::object();
  // 147 members of 64-byte values, three of them secrets to redact: 12,099
  // bytes of pretty JSON, 11,937 once redacted.
  for (int i = 0; i < 147; ++i) {
    const std::string name = (i % 72 == 0 ? "api_key_" : "field_") + std::to_string(i);
    arguments[name] = std::string(64, static_cast<char>('a' + i % 26));
  }
  const auto probe = gateway::approval_text(PluginId::Linear, "octo@example.com", "create_issue", arguments,
                                            vz::plugins::policy::Risk::Write, std::nullopt);
  if (!probe) state.SkipWithError("the arguments are too long to show");
  for (auto _ : state) {
    auto text = gateway::approval_text(PluginId::Linear, "octo@example.com", "create_issue", arguments,
                                       vz::plugins::policy::Risk::Write, std::nullopt);
    benchmark::DoNotOptimize(text);
  }
  state.counters["argument_bytes"] = static_cast<double>(vz::core::write_json_pretty(arguments).size());
}
BENCHMARK(ApprovalTextTwelveThousandBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
