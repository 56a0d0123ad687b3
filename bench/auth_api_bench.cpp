// The hosted service answer rules and the browser sign-in address checks:
// finishing a 256 KiB JSON answer handed over in network-sized pieces by a
// scripted transport (one body buffer, sized by the declared length), and
// checking a sign-in page address and matching it to its attempt.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "account/hosted_service/auth_api.hpp"
#include "account/values/sign_in_values.hpp"
#include "bench/scripted_transport.hpp"

namespace {

using namespace vz;

using bench::ScriptedTransport;

std::string json_answer(std::size_t bytes) {
  std::string text = "{\"success\":true,\"data\":\"";
  text.append(bytes - text.size() - 2, 'x');
  return text + "\"}";
}

void FinishResponse256KiB(benchmark::State& state) {
  const ScriptedTransport transport(json_answer(262'144));
  boost::asio::io_context io;
  std::size_t capacity = 0;
  for (auto _ : state) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto finishing = account::finish_response(transport, platform::HttpRequest{});
          auto finished = co_await std::move(finishing);
          if (!finished) throw std::runtime_error("refused");
          capacity = finished->body.capacity();
          benchmark::DoNotOptimize(finished->body.data());
        },
        boost::asio::detached);
    io.restart();
    io.run();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 262'144);
  // One buffer of exactly the declared length: no regrowth copies.
  state.counters["body_capacity"] = static_cast<double>(capacity);
}
BENCHMARK(FinishResponse256KiB);

void BrowserDestinationPair(benchmark::State& state) {
  const std::string nonce(43, 'N');
  const std::string state_text(43, 's');
  const std::string redirect = "http://127.0.0.1:49152/callback?corlith_nonce=" + nonce;
  const std::string url = "https://velmora.example/login/velmora-zenth?redirect_uri=http%3A%2F%2F127.0.0.1%3A49152%2F"
                          "callback%3Fcorlith_nonce%3D" +
                          nonce + "&state=" + state_text + "&login_session=" + std::string(64, 'a');
  const account::WebSiteHost site{"velmora.example", std::nullopt};
  const auto attempt = *account::AuthRedirectUri::create(redirect);
  for (auto _ : state) {
    auto destination = account::AuthBrowserDestination::create(url, site);
    const bool matches = destination && destination->matches_attempt(attempt, state_text);
    if (!matches) state.SkipWithError("the destination did not match");
    benchmark::DoNotOptimize(matches);
  }
}
BENCHMARK(BrowserDestinationPair);

}  // namespace

BENCHMARK_MAIN();
