// A browser sign-in's two requests, the sign-in start and the code
// exchange with its PKCE verifier, as the hosted sign-in client sends them:
//   - against the fake hosted service over one kept-alive TLS connection
//     through the real libcurl transport: the whole pair, the service's
//     loopback answer included (an upper bound of our own time);
//   - against an in-process transport that answers at once: our own work
//     alone (requests, checks, JSON, the session values), no service.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "account/hosted_service/velmora_auth_api.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "tests/support/fake_hosted_service.hpp"
#include "tests/support/fake_sign_in.hpp"

namespace {

using namespace vz;

const std::string kCode(64, 'c');

struct Attempt {
  account::AuthRedirectUri redirect =
      *account::AuthRedirectUri::create("http://127.0.0.1:49152/callback?corlith_nonce=" + std::string(43, 'n'));
  account::SignInState state = *account::SignInState::create(core::SecretText(std::string(43, 's')));
  account::InstallationFingerprint fingerprint =
      *account::InstallationFingerprint::create(core::SecretText("install-0123456789abcdef0123456789"));
  account::PkceVerifier verifier = *account::PkceVerifier::generate();
};

boost::asio::awaitable<void> sign_in_pair(const account::VelmoraAuthApi& api, const Attempt& attempt, bool& ok) {
  auto starting = api.initialize_sign_in(attempt.redirect, attempt.state, attempt.fingerprint, attempt.verifier);
  auto page = co_await std::move(starting);
  auto code = account::AuthorizationCode::create(core::SecretText(kCode));
  auto exchanging = api.exchange_code(attempt.redirect, std::move(*code), attempt.fingerprint, attempt.verifier);
  auto session = co_await std::move(exchanging);
  ok = page.has_value() && session.has_value();
}

void run_pairs(benchmark::State& state, const account::VelmoraAuthApi& api) {
  const Attempt attempt;
  boost::asio::io_context io;
  for (auto _ : state) {
    bool ok = false;
    boost::asio::co_spawn(io, sign_in_pair(api, attempt, ok), boost::asio::detached);
    io.restart();
    io.run();
    if (!ok) {
      state.SkipWithError("the sign-in pair failed");
      break;
    }
  }
}

void SignInPairOverKeptAliveTls(benchmark::State& state) {
  const auto authority = testing::TestAuthority::create();
  testing::FakeHostedService service(authority);
  service.keep_alive(true);
  const testing::FakeSignIn sign_in(service, kCode);
  core::BlockingPool pool(2);
  auto client = account::build_client({.app_version = "0.3.4", .extra_trust_pem = authority.authority_pem}, pool);
  const account::VelmoraAuthApi api(std::move(*client), *account::parse_origin(service.origin()),
                                    *account::parse_origin("https://velmora.example/"), nullptr);
  run_pairs(state, api);
  state.counters["connections"] = static_cast<double>(service.connections());
}
BENCHMARK(SignInPairOverKeptAliveTls)->Unit(benchmark::kMillisecond)->UseRealTime();

// Answers the two endpoints at once, in the network's piece sizes.
class InstantService final : public platform::HttpTransport {
 public:
  boost::asio::awaitable<std::expected<void, platform::HttpExchangeFailure>> exchange(
      platform::HttpRequest request, platform::HttpResponseSink& sink) const override {
    const std::string& body = request.url.ends_with("login-init") ? login_init_ : exchange_;
    const std::vector<platform::HttpHeaderLine> headers = {{"content-type", "application/json"},
                                                           {"content-length", std::to_string(body.size())}};
    if (!sink.on_head(200, headers) || !sink.on_body(body)) {
      co_return std::unexpected(platform::HttpExchangeFailure::Stopped);
    }
    co_return std::expected<void, platform::HttpExchangeFailure>{};
  }

 private:
  std::string login_init_ = R"({"success":true,"loginSession":")" + std::string(64, 'a') + R"(","expiresIn":600})";
  std::string exchange_ = R"({"success":true,"user":)" + testing::FakeSignInAccount().user_json +
                          R"(,"tokens":{"accessToken":")" + std::string(1'200, 'A') +
                          R"(","encryptedRefreshToken":")" + std::string(600, 'R') + R"(","expiresIn":3600}})";
};

void SignInPairOwnWork(benchmark::State& state) {
  const account::VelmoraAuthApi api(account::HostedClient(std::make_shared<InstantService>(), "0.3.4"),
                                    *account::parse_origin("https://api.velmora.example/"),
                                    *account::parse_origin("https://velmora.example/"), nullptr);
  run_pairs(state, api);
}
BENCHMARK(SignInPairOwnWork)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
