// "Create with AI" through its window commands, on the real runtime:
//   - `draft_agent_with_ai` to its answer, with the hosted side answering
//     at once in memory (our own time: the request check, the cleanup
//     pass, the lifecycle, the drafting task, the answer's reading, the
//     sign-in watch), and the same against the fake hosted service over
//     kept-alive TLS through the real libcurl transport;
//   - `accept_agent_draft` of a ready draft into a real SQLite Agent store.
// Each reports the p50 and p99 of its calls as counters. Between timed
// calls the draft is given up (untimed), so every draft starts alike.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "account/hosted_service/bearer_token_source.hpp"
#include "account/hosted_service/velmora_agent_draft_api.hpp"
#include "account/session/authenticated_resources.hpp"
#include "account/session/local_session.hpp"
#include "agents/commands/agent_drafting_commands.hpp"
#include "agents/commands/agent_drafting_service.hpp"
#include "libs/core/async/runtime.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/fake_hosted_service.hpp"

namespace {

using namespace vz;
using agent_commands::AgentDraftingService;

// One reply serves both the in-memory backend and the fake service, so the two draft benchmarks
// read the same bytes and differ only in how they arrive. Its agent is null, so it names no hosted
// row.
const std::string kAnswer =
    R"({"success":true,"data":{"draft":{"name":"Scout","description":"Finds leads and ranks them.",)"
    R"("systemPrompt":"You scout."},"agent":null}})";

// Both coroutines finish without suspending on anything, so no network or timer wait enters the
// measured time. There is no mutable state, so one instance can serve every draft of a run.
class InstantBackend final : public account::HostedDraftBackend {
 public:
  boost::asio::awaitable<std::expected<std::string, account::HostedDraftError>> create(core::SecretText,
                                                                                       std::string) const override {
    co_return kAnswer;
  }
  boost::asio::awaitable<std::expected<void, account::HostedDraftError>> delete_row(core::SecretText,
                                                                                    std::string) const override {
    co_return std::expected<void, account::HostedDraftError>{};
  }
};

class FixedTokens final : public account::BearerTokenSource {
 public:
  boost::asio::awaitable<std::optional<core::SecretText>> token() override {
    co_return core::SecretText(std::string_view("bench-token"));
  }
  // Offers no second token: a hosted side that refused the first one would get nothing new to
  // retry with.
  boost::asio::awaitable<std::optional<core::SecretText>> token_after_unauthorized() override {
    co_return std::nullopt;
  }
};

class AlwaysSignedIn final : public agent_commands::DraftSignInWatch {
 public:
  boost::asio::awaitable<bool> signed_in() override { co_return true; }
};

// Blocks the benchmark's own thread until the coroutine's result arrives. Call it only from
// outside the runtime: a worker blocked here could be the one needed to finish the work.
template <typename T>
T wait(std::future<T> future) {
  return future.get();
}

// Joins the benchmark's plain thread to the coroutine world: start puts an operation on the
// runtime, wait blocks for its result. Each instance has its own folder, database, session and
// drafting service, so benchmarks in one process share no stored state.
struct Bench {
  explicit Bench(std::shared_ptr<const account::HostedDraftBackend> hosted) {
    // SQLite creates a database file but not its parent folder, so the folder must exist before
    // the open. That is why persistence is an optional filled in here and not in the initializer
    // list.
    std::filesystem::create_directories(folder);
    persistence.emplace(std::move(*persistence::PersistenceService::open(folder / "bench.sqlite3", runtime.blocking())));
    drafting = AgentDraftingService::create({.tokens = std::make_shared<FixedTokens>(),
                                             .hosted = std::move(hosted),
                                             .sign_in = std::make_shared<AlwaysSignedIn>(),
                                             .sink = std::make_shared<agent_commands::PersistenceAgentProfileSink>(
                                                 *persistence),
                                             .orphans = nullptr,
                                             .clock = clock},
                                            runtime.executor(), folder);
  }
  // The stop itself runs on the runtime, so it must be awaited while the members still live. The
  // folder goes only after the drafting service has stopped.
  ~Bench() {
    wait(start(drafting->stop()));
    std::filesystem::remove_all(folder);
  }

  template <typename T>
  std::future<T> start(boost::asio::awaitable<T> operation) {
    // The completion handler can run after this function has returned, so it shares ownership of
    // the promise. A shared pointer also keeps the handler copyable, which a bare promise would
    // not be.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(runtime.executor(), std::move(operation), [promise](std::exception_ptr, T value) {
      promise->set_value(std::move(value));
    });
    return future;
  }
  // A void operation has no value to hand to the promise, so it is wrapped in one that yields
  // true. The operation travels as a parameter, not a capture, because parameters are moved into
  // the coroutine frame while the temporary lambda dies at the end of the statement.
  std::future<bool> start(boost::asio::awaitable<void> operation) {
    return start([](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<bool> {
      co_await std::move(inner);
      co_return true;
    }(std::move(operation)));
  }

  agent_commands::DraftReply<agent_commands::AgentDraftView> draft(const core::Uuid& id) {
    agent_commands::CreateAgentDraftRequest request{.supported_schema_version = 1,
                                                    .request_id = id,
                                                    .seed = "a scout for leads",
                                                    .desired_engine = domain::AgentEngine::ClaudeCode};
    // Waiting before returning keeps the local request alive for as long as the coroutine might
    // refer to it.
    return wait(start(agent_commands::draft_agent_with_ai_body(session, drafting, request)));
  }
  void abandon(const core::Uuid& id) {
    (void)wait(start(agent_commands::abandon_agent_draft_body(session, drafting, {1, id})));
  }

  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("vz-drafting-bench-" + core::Uuid::v4().to_string());
  // Declared ahead of persistence and drafting, so it is destroyed after them: members go in
  // reverse order, and both were built on its executors.
  core::Runtime runtime{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>();
  std::optional<persistence::PersistenceService> persistence;
  std::shared_ptr<account::SignedInSession> session = std::make_shared<account::SignedInSession>(
      account::SignedInSession{account::LocalSession::create(), std::make_shared<account::AuthenticatedResources>()});
  std::shared_ptr<AgentDraftingService> drafting;
};

void report(benchmark::State& state, std::vector<double> millis) {
  std::ranges::sort(millis);
  // With no samples, size() - 1 would wrap around and the indexing below would read past the end.
  // This happens when the first acceptance benchmark draft fails before anything is timed.
  if (millis.empty()) return;
  state.counters["p50_ms"] = millis[millis.size() / 2];
  // With 2,000 samples this picks index 1,980 of the sorted times, leaving 19 slower ones above
  // it; with 1,000 it picks index 990.
  state.counters["p99_ms"] = millis[std::min(millis.size() - 1, millis.size() * 99 / 100)];
}

void run_drafts(benchmark::State& state, Bench& bench) {
  std::vector<double> millis;
  for (auto _ : state) {
    // A new id for each round keeps a draft from being taken for a repeat of an earlier request;
    // the same id then names the draft to abandon.
    const core::Uuid id = core::Uuid::v4();
    const auto begun = std::chrono::steady_clock::now();
    const auto drafted = bench.draft(id);
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
    if (!drafted) {
      state.SkipWithError("the draft failed");
      // SkipWithError does not leave the loop by itself. The samples gathered so far, the failed
      // call's included, still reach report.
      break;
    }
    state.PauseTiming();
    bench.abandon(id);
    state.ResumeTiming();
  }
  report(state, std::move(millis));
}

void DraftAnsweredAtOnce(benchmark::State& state) {
  Bench bench(std::make_shared<InstantBackend>());
  run_drafts(state, bench);
}
// The work happens on the runtime's threads while this one blocks, so its CPU time would say
// little; wall time is used instead. The fixed iteration count also fixes the number of samples
// behind the percentiles.
BENCHMARK(DraftAnsweredAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2'000);

void DraftOverKeptAliveTls(benchmark::State& state) {
  const auto authority = testing::TestAuthority::create();
  testing::FakeHostedService service(authority);
  service.keep_alive(true);
  service.answer("POST", "/agents/ai", {.body = kAnswer});
  core::BlockingPool pool(2);
  // The test authority's certificate goes to the client, so the TLS handshake with the fake
  // service is verified against it. The pool is declared before bench and so outlives the backend
  // using its threads.
  auto transport = account::make_draft_transport("0.3.4", authority.authority_pem, pool);
  Bench bench(std::make_shared<const account::VelmoraAgentDraftApi>(
      std::move(*transport), *account::parse_origin(service.origin()), "0.3.4"));
  run_drafts(state, bench);
}
BENCHMARK(DraftOverKeptAliveTls)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1'000);

void AcceptIntoTheAgentStore(benchmark::State& state) {
  Bench bench(std::make_shared<InstantBackend>());
  // The accept command takes a shared pointer while Bench holds its service by value, so a copy is
  // made once, outside the loop. Being declared after bench, it is released before the runtime
  // shuts down.
  auto persistence = std::make_shared<persistence::PersistenceService>(*bench.persistence);
  std::vector<double> millis;
  for (auto _ : state) {
    state.PauseTiming();
    const core::Uuid id = core::Uuid::v4();
    if (!bench.draft(id)) {
      state.SkipWithError("the draft failed");
      break;
    }
    // Each round accepts its own draft under a fresh idempotency key, so no call can be answered
    // as a replay of an earlier acceptance.
    const agent_commands::AcceptAgentDraftRequest request{
        .supported_schema_version = 1, .request_id = id, .idempotency_key = core::Uuid::v4(),
        .confirmed_by_builder = true};
    state.ResumeTiming();
    // The samples come from this clock, started after the draft is ready, so the percentiles cover
    // the acceptance alone.
    const auto begun = std::chrono::steady_clock::now();
    const auto accepted =
        wait(bench.start(agent_commands::accept_agent_draft_body(bench.session, bench.drafting, persistence,
                                                                        request)));
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
    if (!accepted) {
      state.SkipWithError("the acceptance failed");
      break;
    }
  }
  report(state, std::move(millis));
}
BENCHMARK(AcceptIntoTheAgentStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1'000);

}  // namespace

BENCHMARK_MAIN();
