// The plugin transport: scanning a 2 MiB event stream for the answer as it
// arrives in 16 KiB pieces, and one request round trip to a service on this
// machine, over TLS (a fresh connection and handshake every time, as every
// plugin request has) and in plain HTTP (the same path without TLS), so
// that the handshake's share shows as the difference.

#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "platform/network/name_resolver.hpp"
#include "plugins/http/event_stream.hpp"
#include "plugins/http/plugin_http.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/test_authority.hpp"

namespace {

using namespace vz;

constexpr std::size_t kPiece = 16'384;
constexpr const char* kHost = "plugin.example.com";

// Progress notifications filling 2 MiB, then the answer to request 1.
std::string two_mebibyte_stream() {
  const std::string answer = "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[]}}\n\n";
  // The message ends in a three-byte UTF-8 character, and a notice is 122 bytes long. Pieces
  // therefore do not line up with notices: the tenth ends at byte 163,840, after two of those
  // three bytes.
  const std::string notice = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\","
                             "\"params\":{\"progress\":1,\"message\":\"working \xE2\x80\xA6\"}}\n\n";
  std::string stream;
  // Reserved at the full limit. The loop below counts the answer's size before it adds a notice,
  // so the finished stream never exceeds that limit.
  stream.reserve(plugins::kPluginBodyLimit);
  while (stream.size() + notice.size() + answer.size() <= plugins::kPluginBodyLimit) stream += notice;
  // The answer comes last, so the scan has to pass every notice before it can finish.
  return stream + answer;
}

void SseCompletionScan2MiB(benchmark::State& state) {
  const std::string stream = two_mebibyte_stream();
  const core::Json id = 1;
  std::string buffer;
  // Reserved once and only cleared between rounds, so that growing the buffer does not add
  // reallocations to the scan's time.
  buffer.reserve(stream.size());
  for (auto _ : state) {
    buffer.clear();
    // New for each round, because it carries its progress from one update to the next while the
    // buffer grows.
    plugins::SseCompletion completion;
    bool done = false;
    for (std::size_t at = 0; at < stream.size() && !done; at += kPiece) {
      // append stops at the end of the stream, so the last piece may be shorter than kPiece.
      buffer.append(stream, at, kPiece);
      done = completion.update(buffer, id);
    }
    if (!done) throw std::runtime_error("the answer was not seen");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(SseCompletionScan2MiB)->Unit(benchmark::kMillisecond);

// Gives every host name the same fixed address without a lookup, so the figures do not depend on
// the machine's DNS.
class PublicAnswer final : public platform::NameResolver {
 public:
  std::expected<std::vector<platform::IpAddress>, platform::ResolveError> resolve(const std::string&) const override {
    return std::vector<platform::IpAddress>{platform::IpAddress::v4(8, 8, 8, 8)};
  }
};

// The member order matters: the authority must exist before the TLS service built from it, and the
// transport is destroyed before the runtime and clock it was given.
struct Loopback {
  testing::TestAuthority authority = testing::TestAuthority::create({kHost});
  testing::FakeHostedService tls{authority};
  testing::FakeHostedService plain;
  core::SystemClock clock;
  core::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2}};
  std::unique_ptr<plugins::PluginHttp> http;

  Loopback() {
    const testing::FakeHostedService::Answer answer{.body = R"({"jsonrpc":"2.0","id":1,"result":{}})"};
    tls.answer("POST", "/mcp", answer);
    plain.answer("POST", "/mcp", answer);
    // The two ports direct the transport to the services above, and the extra trust lets it accept
    // the certificate of the test authority.
    auto made = plugins::PluginHttp::create_for_tests(runtime.blocking(), clock,
                                                      {.resolver = std::make_shared<PublicAnswer>(),
                                                       .tls_port = tls.port(),
                                                       .local_port = plain.port(),
                                                       .extra_trust_pem = authority.authority_pem});
    if (!made) throw std::runtime_error("no transport");
    http = std::move(*made);
  }

  // Blocks the benchmark's thread until the coroutine on the runtime's worker reports back, so one
  // request is under way at a time.
  void round_trip(const plugins::PluginUrl& url, plugins::Local local) {
    plugins::PluginHeaders headers;
    headers.insert("content-type", "application/json");
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    std::promise<bool> done;
    boost::asio::co_spawn(
        runtime.executor(),
        [&]() -> boost::asio::awaitable<void> {
          auto sending = http->request(platform::HttpMethod::Post, url, headers, body, local);
          auto answer = co_await std::move(sending);
          // A transport error and any status other than 200 both count as failure. The status is
          // read only when there is an answer.
          done.set_value(answer.has_value() && answer->status == 200);
        },
        [](std::exception_ptr) {});
    if (!done.get_future().get()) throw std::runtime_error("request failed");
  }
};

void PluginRequestTlsRoundTrip(benchmark::State& state) {
  Loopback loopback;
  // The host must be kHost, the name the test authority was created for.
  const auto url = plugins::parse_plugin_url(std::string("https://") + kHost + "/mcp");
  for (auto _ : state) loopback.round_trip(*url, plugins::Local::Refused);
}
// The request runs on the runtime's threads, so the CPU time of the benchmark's own thread would
// miss most of it. Wall-clock time decides the number of rounds instead.
BENCHMARK(PluginRequestTlsRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void PluginRequestPlainRoundTrip(benchmark::State& state) {
  // Sets up the same fixture as the TLS run, so that the two figures differ by the path taken and
  // not by the setup.
  Loopback loopback;
  const auto url = plugins::parse_plugin_url(plugins::kLocalPluginUrl);
  for (auto _ : state) loopback.round_trip(*url, plugins::Local::Allowed);
}
BENCHMARK(PluginRequestPlainRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
