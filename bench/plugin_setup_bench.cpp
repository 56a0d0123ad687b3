// Handing a credential to the desktop, as whole operations on a real
// loopback socket and a real TLS transport:
//   - `collect`, from the browser's open to the returned fields, with a
//     browser that at once loads the page and submits it (GET then POST);
//   - `discover` for one plugin against the official MCP SDK's
//     authorization server (tests/support/mcp/oauth_server.mjs --seven),
//     which answers only the last of each set of locations, so all seven
//     requests are made.
// Process CPU time is reported: the program's own time (the browser's
// requests and the TLS client included), not the SDK server's, which runs
// in a process of its own.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/json/json.hpp"
#include "plugins/http/plugin_http.hpp"
#include "plugins/oauth/discovery.hpp"
#include "plugins/setup/setup.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/loopback_browser.hpp"
#include "tests/support/public_names.hpp"
#include "tests/support/test_authority.hpp"

namespace {

using namespace vz;

// Loads the page and submits its key as soon as it is opened; one
// submission at a time.
class InstantBrowser final : public platform::SystemBrowser {
 public:
  ~InstantBrowser() override {
    if (run_.joinable()) run_.join();
  }
  boost::asio::awaitable<platform::SystemBrowserResult> open_system_browser(std::string address) override {
    if (run_.joinable()) run_.join();
    run_ = std::thread([address] {
      const std::uint16_t port = testing::port_of(address);
      const std::string path = testing::path_of(address);
      const testing::LoopbackAnswer answer = testing::loopback_exchange(port, testing::browser_get(port, path));
      const std::size_t at = answer.body.find("name='state' value='") + 20;
      const std::string body = "state=" + answer.body.substr(at, 43) + "&key=sk_live_benchmark";
      (void)testing::loopback_exchange(
          port, testing::with_cookie(testing::browser_post(port, path, body), testing::cookie_of(answer)));
    });
    co_return platform::SystemBrowserResult{};
  }

 private:
  std::thread run_;
};

void BM_SetupCollect(benchmark::State& state) {
  core::SystemClock clock;
  core::Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  InstantBrowser browser;
  for (auto _ : state) {
    auto fields = testing::start_future(runtime.executor(), plugins::setup::collect(plugins::PluginId::Stripe,
                                                                                     {browser, clock}))
                      .get();
    if (!fields || fields->at("key") != "sk_live_benchmark") state.SkipWithError("no key collected");
  }
}
BENCHMARK(BM_SetupCollect)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

const std::vector<std::string> kHosts = {"mcp.linear.app", "auth.example.com"};

// The SDK server and a transport to it, for the whole run.
struct SdkServer {
  SdkServer()
      : authority(testing::TestAuthority::create(kHosts)),
        child({.program = VZ_NODE_PROGRAM,
               .arguments = {VZ_OAUTH_SERVER_SCRIPT, "--seven"},
               .environment = {{"VZ_TLS_CERT", authority.certificate_pem},
                               {"VZ_TLS_KEY", authority.key_pem},
                               {"VZ_RESOURCE_URL", "https://mcp.linear.app/mcp"},
                               {"VZ_ISSUER_URL", "https://auth.example.com/tenant"}}}) {
    const auto line = child.read_line();
    const auto port = static_cast<std::uint16_t>(core::Json::parse(line.value_or("{\"port\":0}")).at("port").get<int>());
    auto made = plugins::PluginHttp::create_for_tests(
        runtime.blocking(), clock,
        {.resolver = std::make_shared<testing::PublicNames>(kHosts), .tls_port = port,
         .extra_trust_pem = authority.authority_pem});
    if (made) http = std::move(*made);
  }
  testing::TestAuthority authority;
  testing::ChildProcess child;
  core::SystemClock clock;
  core::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
  std::unique_ptr<plugins::PluginHttp> http;
};

void BM_DiscoverSevenRequests(benchmark::State& state) {
  SdkServer server;
  if (!server.http) return state.SkipWithError("no transport");
  for (auto _ : state) {
    auto found = testing::start_future(server.runtime.executor(),
                                       plugins::oauth::discover(*server.http, plugins::PluginId::Linear))
                     .get();
    if (!found) state.SkipWithError("discovery failed");
  }
}
BENCHMARK(BM_DiscoverSevenRequests)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// One of discovery's requests alone, on a fresh TLS connection: a
// discovery opens one such connection per host (two here) and sends the
// rest of its requests over them.
void BM_FetchOneDocument(benchmark::State& state) {
  SdkServer server;
  if (!server.http) return state.SkipWithError("no transport");
  const auto url = plugins::secure_url("https://mcp.linear.app/.well-known/oauth-protected-resource");
  for (auto _ : state) {
    auto document = testing::start_future(server.runtime.executor(), plugins::oauth::fetch(*server.http, *url)).get();
    if (!document) state.SkipWithError("fetch failed");
  }
}
BENCHMARK(BM_FetchOneDocument)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
