// "Create with AI" answers:
//   - reading a 64 KiB hosted answer at the reader's limits (the longest
//     strings, the most values) through the draft lifecycle, as the
//     drafting service does when the answer arrives: our own work alone;
//   - one whole create against the fake hosted service over a kept-alive
//     TLS connection through the real libcurl transport, with the p50 and
//     p99 of the round trips as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "account/hosted_service/velmora_agent_draft_api.hpp"
#include "domain/agent/agent_draft_lifecycle.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "tests/support/fake_hosted_service.hpp"

namespace {

using namespace vz;

// 65,536 bytes: a name of 4,096 bytes, a brief and a system prompt of
// about 28,000 bytes each with escapes, an agent row and prose around the
// object (the answer's fixed keys leave no room for more values).
std::string answer_at_the_limits() {
  std::string brief;
  while (brief.size() < 27'990) brief += "Finds leads\\n and ranks them. ";
  std::string body = R"(Here is the draft: {"success":true,"data":{"draft":{"name":")" + std::string(4'096, 'N') +
                     R"(","description":")" + brief + R"(","systemPrompt":")" + brief +
                     R"("},"agent":{"id":"row-1","name":"n","description":null,"systemPrompt":"p"}}})";
  body += std::string(65'536 - body.size(), ' ');
  return body;
}

void ReadAnswerAtTheLimits(benchmark::State& state) {
  const std::string body = answer_at_the_limits();
  for (auto _ : state) {
    domain::AgentDraftLifecycle lifecycle;
    (void)lifecycle.begin("request-1", true, "seed", 0, 90'000);
    benchmark::DoNotOptimize(domain::parse_object(body));
    const auto read = lifecycle.complete_hosted("request-1", body, 1);
    if (!read) {
      state.SkipWithError("the answer was refused");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(ReadAnswerAtTheLimits)->Unit(benchmark::kMicrosecond);

void CreateOverKeptAliveTls(benchmark::State& state) {
  const auto authority = testing::TestAuthority::create();
  testing::FakeHostedService service(authority);
  service.keep_alive(true);
  service.answer("POST", "/agents/ai",
                 {.body = R"({"success":true,"data":{"draft":{"name":"Scout","description":"Finds leads.",)"
                          R"("systemPrompt":"You scout."},"agent":{"id":"row-1","name":"Scout",)"
                          R"("description":null,"systemPrompt":"You scout."}}})"});
  core::BlockingPool pool(2);
  auto transport = account::make_draft_transport("0.3.4", authority.authority_pem, pool);
  const account::VelmoraAgentDraftApi api(std::move(*transport), *account::parse_origin(service.origin()), "0.3.4");
  const core::SecretText token(std::string_view("bench-token"));
  boost::asio::io_context io;
  std::vector<double> millis;
  for (auto _ : state) {
    bool ok = false;
    const auto start = std::chrono::steady_clock::now();
    auto once = [&]() -> boost::asio::awaitable<void> {
      auto creating = api.create(token, "a scout for leads");
      ok = (co_await std::move(creating)).has_value();
    };
    boost::asio::co_spawn(io, once(), boost::asio::detached);
    io.restart();
    io.run();
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("the create failed");
      break;
    }
  }
  std::ranges::sort(millis);
  if (!millis.empty()) {
    state.counters["p50_ms"] = millis[millis.size() / 2];
    state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
  }
  state.counters["connections"] = static_cast<double>(service.connections());
}
BENCHMARK(CreateOverKeptAliveTls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2'000);

}  // namespace

BENCHMARK_MAIN();
