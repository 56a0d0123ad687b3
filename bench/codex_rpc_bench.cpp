// Codex app-server client.
//
// RequestRoundTrip: one request and its response ("account/rateLimits/read")
// with a stand-in app-server (tests/fixtures/fake_engines/codex_app_server.py)
// already running and initialized: the frame written, the answer line read
// back through the provider process's reader and matched by id (aim: p99
// under 5 ms).
//
// LoginUrl: the sign-in address check over a table of accepted and refused
// addresses (aim: under 5 µs per address).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/process/provider_spawn.hpp"
#include "agents/provider_accounts/codex_rpc.hpp"
#include "agents/provider_accounts/fake_claude_support.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/process/child_reaper.hpp"

namespace {

namespace provider_accounts = vz::agents::provider_accounts;
namespace agents = vz::agents;
namespace fs = std::filesystem;

// Takes the optional by reference, so the caller must keep it alive until the coroutine has
// finished; the blocking on_runtime sees to that.
boost::asio::awaitable<void> drop(std::optional<provider_accounts::Rpc>& rpc) {
  rpc.reset();
  co_return;
}

class RpcBench {
 public:
  RpcBench() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string, and
    // afterwards it holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "vz-codex-rpc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
    provider_accounts::testing::write_fake_program(
        path_ / "path", "codex", fs::path(VZ_FIXTURES_DIR) / "fake_engines" / "codex_app_server.py", path_ / "control");
    fs::create_directories(path_ / "homes" / "one");
    auto backend = std::make_shared<agents::NativeProviderProcessBackend>(
        provider_accounts::testing::program_on_path(path_ / "path", vz::domain::AgentEngine::Codex, "codex"),
        agents::ProviderProcessContext{reaper_.handle()}, runtime_.blocking());
    ends_ = std::make_shared<vz::core::TaskSet>(runtime_.executor());
    context_ = provider_accounts::CodexRpcContext{.backend = backend, .clock = clock_, .ends = ends_};
    auto home = vz::agents::CodexHome::create(path_ / "homes", path_ / "homes" / "one");
    if (!home) throw std::runtime_error("no home");
    // The open coroutine may still use the local home while it runs; on_runtime returns only when
    // it is done, so the home outlives it.
    auto opened = on_runtime(provider_accounts::Rpc::open(context_, *home));
    if (!opened) throw std::runtime_error("the app-server did not start");
    rpc_.emplace(std::move(*opened));
  }
  // The order matters: the client goes first, then the wait lets the tasks in ends_ finish while
  // the runtime still runs, and only then is the folder they may be using removed.
  ~RpcBench() {
    // A client is dropped on the runtime, where its app-server's end starts.
    on_runtime(drop(rpc_));
    while (ends_->running() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  bool ask() {
    return on_runtime(rpc_->request("account/rateLimits/read", vz::core::Json::object())).has_value();
  }

 private:
  // Blocks the calling thread until the coroutine completes and rethrows what it threw. Call it
  // from outside the runtime's workers, since a worker waiting here could not run the work itself.
  template <typename T>
  T on_runtime(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(work), boost::asio::use_future).get();
  }
  void on_runtime(boost::asio::awaitable<void> work) {
    boost::asio::co_spawn(runtime_.executor(), std::move(work), boost::asio::use_future).get();
  }

  // Members are built in this order and destroyed in reverse: the reaper needs the clock, and the
  // client, context and task set go before the runtime they use.
  fs::path path_;
  std::shared_ptr<const vz::core::Clock> clock_ = std::make_shared<vz::core::SystemClock>();
  vz::pty::ChildReaper reaper_{*clock_};
  vz::core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<vz::core::TaskSet> ends_;
  provider_accounts::CodexRpcContext context_;
  std::optional<provider_accounts::Rpc> rpc_;
};

void RequestRoundTrip(benchmark::State& state) {
  RpcBench bench;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool answered = bench.ask();
    // The span also covers the hand-over to a worker and the wake-up of this thread. Seconds are
    // what SetIterationTime expects; the samples are kept in milliseconds.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1000.0);
    if (!answered) state.SkipWithError("the request was not answered");
  }
  std::sort(samples.begin(), samples.end());
  // Needs sorted, non-empty samples: with none, size() - 1 would wrap round. For 2,000 samples,
  // 0.99 gives index 1980, leaving 19 larger or equal values above it; the min keeps a q of 1
  // inside the vector.
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
  if (!samples.empty()) {
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
  }
}

void LoginUrl(benchmark::State& state) {
  const std::vector<std::string> table{
      "https://auth.openai.com/oauth/authorize?response_type=code&client_id=app_abc&redirect_uri=http%3A%2F%2F"
      "localhost%3A1455%2Fauth%2Fcallback&scope=openid%20profile%20email&code_challenge=abcdefghijklmnop&state=xyz",
      "https://AUTH.OpenAI.com:443/oauth",
      "https://chatgpt.com/",
      "http://auth.openai.com/oauth",
      "https://user@auth.openai.com/",
      "https://auth.openai.com:8443/",
      "https://evil.auth.openai.com/",
      "https://evil.com\\@auth.openai.com/",
      " https://auth.openai.com/",
      "javascript:alert(1)",
  };
  for (auto _ : state) {
    for (const std::string& text : table) {
      auto checked = provider_accounts::login_url(text);
      benchmark::DoNotOptimize(checked);
    }
  }
  // One iteration checks all ten addresses, so the reported time is for a whole pass, and 5 µs per
  // address means 50 µs there. The item rate counts single addresses.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * table.size()));
}

// The fixed count gives the p99 enough samples and spares trial runs, each of which would start
// another app-server.
BENCHMARK(RequestRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(LoginUrl)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
