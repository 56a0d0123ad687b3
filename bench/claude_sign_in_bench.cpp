// Claude Code account sign-in.
//
// ParseIdentity: reading who signed in from 64 KiB of "auth status" output,
// the most a run collects: log lines and then the identity line, or log
// lines and then the identity printed over several lines (every line is
// tried first, then the text from the first brace).
//
// AddAccount: the whole add-account command as the window calls it, with a
// stand-in Claude Code (tests/fixtures/fake_engines/auth_claude.py) that
// answers at once: the pending account, "auth login", "auth status", the
// home prepared and the account recorded, on a real registry (aim: under
// 300 ms, most of it the two program starts). The account is taken out of
// the registry again between rounds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "account/session/authenticated_resources.hpp"
#include "account/session/local_session.hpp"
#include "account/session/signed_in_session.hpp"
#include "agents/provider_accounts/account_attachments.hpp"
#include "agents/provider_accounts/account_commands.hpp"
#include "agents/provider_accounts/fake_claude_support.hpp"
#include "agents/provider_accounts/sign_in/claude_identity.hpp"
#include "agents/provider_accounts/sign_in/claude_sign_in.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/process/child_reaper.hpp"

namespace {

namespace provider_accounts = vz::agents::provider_accounts;
namespace agents = vz::agents;

// Upper bound for the built text, one byte under 64 KiB.
constexpr std::size_t kOutputBytes = 65'535;

// Puts the identity last, behind as many whole log lines as fit under the bound. With the one-line
// identity (93 bytes) and 74-byte log lines, 884 lines fit, so the text is 65,509 bytes.
std::string status_output(bool multi_line) {
  // In the multi-line form no single line is a complete JSON object, so trying the lines one by
  // one finds nothing and the brace fallback has to run.
  const std::string identity =
      multi_line ? "{\n  \"loggedIn\": true,\n  \"authMethod\": \"claude.ai\",\n  \"email\": \"me@example.com\",\n"
                   "  \"subscriptionType\": \"max\"\n}\n"
                 : R"({"loggedIn":true,"authMethod":"claude.ai","email":"me@example.com","subscriptionType":"max"})"
                   "\n";
  std::string text;
  // The log line must stay free of braces, so that the first brace in the text is the identity's.
  const std::string log = "Checking the sign-in of the configuration folder, please wait a moment...\n";
  while (text.size() + log.size() + identity.size() <= kOutputBytes) text += log;
  return text + identity;
}

void parse(benchmark::State& state, bool multi_line) {
  // Built once outside the loop, so the figure holds the parse and not the making of the text.
  const std::string text = status_output(multi_line);
  for (auto _ : state) {
    auto identity = provider_accounts::parse_identity(text);
    if (!identity) state.SkipWithError("the identity was not read");
    benchmark::DoNotOptimize(identity);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void ParseIdentityLastLine(benchmark::State& state) { parse(state, false); }
void ParseIdentityMultiLineObject(benchmark::State& state) { parse(state, true); }

// Owns a temporary folder with the fake program and the registry, plus the runtime and the sign-in
// service that work on it. One instance serves all rounds; add and forget are called in turn so
// that each round starts with no account.
class SignInBench {
 public:
  SignInBench() {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string and holds
    // the real folder name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-claude-sign-in-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
    provider_accounts::testing::write_fake_claude(
        path_ / "path", std::filesystem::path(VZ_FIXTURES_DIR) / "fake_engines" / "auth_claude.py", path_ / "control");
    claude_ = std::make_shared<provider_accounts::ClaudeAccounts>(path_, runtime_.blocking());
    auto backend = std::make_shared<agents::NativeProviderProcessBackend>(
        provider_accounts::testing::claude_on_path(path_ / "path"), agents::ProviderProcessContext{reaper_.handle()},
        runtime_.blocking(), std::make_shared<provider_accounts::ProviderAccountAttachments>(claude_, nullptr));
    // The callback hands out the one backend built above on each call, and its captured pointer
    // keeps that backend alive as long as the options do.
    sign_in_ = std::make_shared<provider_accounts::ClaudeSignIn>(provider_accounts::ClaudeSignIn::Options{
        .accounts = claude_,
        .backend = [backend]() -> std::shared_ptr<agents::ProviderProcessBackend> { return backend; },
        .clock = clock_,
        .executor = runtime_.executor()});
  }
  // The service goes before the accounts it was given, and both before their folder is removed.
  // The error code keeps a failed removal from throwing out of the destructor.
  ~SignInBench() {
    sign_in_.reset();
    claude_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // Runs the command's coroutine on the runtime's executor and blocks the calling thread until it
  // ends, so it must be called from outside the runtime's workers. An error result becomes false;
  // an exception is rethrown by get().
  bool add() {
    auto connecting = provider_accounts::connect_claude_account_body(session_, sign_in_, {1, std::nullopt});
    return boost::asio::co_spawn(runtime_.executor(), std::move(connecting), boost::asio::use_future).get().has_value();
  }
  // Empties only the account list in the registry document; files a round leaves in the temporary
  // folder stay until the destructor.
  void forget() {
    (void)claude_->store()->edit(
        [](provider_accounts::Document& document) -> std::expected<void, provider_accounts::AccountError> {
          document.accounts.clear();
          return {};
        });
  }

 private:
  std::filesystem::path path_;
  std::shared_ptr<const vz::core::Clock> clock_ = std::make_shared<vz::core::SystemClock>();
  // Built from the clock, so it must be declared after it.
  vz::pty::ChildReaper reaper_{*clock_};
  // Declared before the accounts and the sign-in service, which take its blocking pool and
  // executor; members are destroyed in reverse, so it outlives them here.
  vz::core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<vz::account::SignedInSession> session_ =
      std::make_shared<vz::account::SignedInSession>(vz::account::SignedInSession{
          vz::account::LocalSession::create(), std::make_shared<vz::account::AuthenticatedResources>()});
  std::shared_ptr<provider_accounts::ClaudeAccounts> claude_;
  std::shared_ptr<provider_accounts::ClaudeSignIn> sign_in_;
};

void AddAccount(benchmark::State& state) {
  SignInBench bench;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool added = bench.add();
    // Taken before forget, which keeps the registry clean-up out of the time.
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1000.0);
    if (!added) state.SkipWithError("the account was not added");
    bench.forget();
  }
  std::sort(samples.begin(), samples.end());
  // Picks from the sorted samples by rank. With 30 samples p50 is index 15 and p99 is index 29
  // (29.7 cut down), the slowest round. It needs at least one sample, since size() - 1 would wrap
  // on an empty vector.
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
  if (!samples.empty()) {
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
  }
}

BENCHMARK(ParseIdentityLastLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseIdentityMultiLineObject)->Unit(benchmark::kMicrosecond);
// Manual time makes the report use the span set in the loop instead of the whole iteration.
BENCHMARK(AddAccount)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
