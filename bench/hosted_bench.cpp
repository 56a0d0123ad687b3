// The hosted service's account features, our own time only: the Auto
// controller's register, count, cancel and register again with 64 panes
// registered, and
// one bearer request (credits, and an Auto turn with a full transcript
// redacted, checked and written) through the retry wrapper against a
// scripted transport that answers at once; the persona's work decision
// normalized against 32 candidates, and a persona prompt request of every
// field at its bound redacted and checked.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "bench/scripted_transport.hpp"
#include "hosted/autopilot_controller.hpp"
#include "hosted/bearer_retry.hpp"
#include "hosted/velmora_bearer_api.hpp"

namespace {

using namespace vz;

using bench::ScriptedTransport;

class FixedTokens final : public account::BearerTokenSource {
 public:
  boost::asio::awaitable<std::optional<core::SecretText>> token() override {
    co_return core::SecretText(std::string_view("access-token-0123456789"));
  }
  boost::asio::awaitable<std::optional<core::SecretText>> token_after_unauthorized() override {
    co_return std::nullopt;
  }
};

template <typename Body>
void run_once(boost::asio::io_context& io, Body body) {
  boost::asio::co_spawn(io, std::move(body), boost::asio::detached);
  io.restart();
  io.run();
}

void AutopilotControllerCycle64Panes(benchmark::State& state) {
  boost::asio::io_context io;
  hosted::AutopilotController controller(io.get_executor());
  std::vector<hosted::AutopilotAuthority> panes;
  for (int i = 0; i < 64; ++i) {
    panes.push_back({core::Uuid::v4(), core::Uuid::v4(), core::Uuid::v4(), core::Uuid::v4(), 1});
    (void)controller.begin(panes.back());
  }
  std::size_t at = 0;
  for (auto _ : state) {
    hosted::AutopilotAuthority& pane = panes[at++ % panes.size()];
    ++pane.generation;
    run_once(io, [&]() -> boost::asio::awaitable<void> {
      auto locking = controller.lock_transition();
      core::AsyncMutex::Guard guard = co_await std::move(locking);
      auto lease = controller.begin(pane);
      guard.release();
      if (!lease || !controller.turns_used(*lease) || !controller.complete_turn(*lease)) throw std::logic_error("lost");
      auto cancelling = controller.cancel_request(pane);
      if (!co_await std::move(cancelling)) throw std::logic_error("not cancelled");
      // The pane's next run, so that 64 stay registered.
      ++pane.generation;
      auto relocking = controller.lock_transition();
      core::AsyncMutex::Guard again = co_await std::move(relocking);
      if (!controller.begin(pane)) throw std::logic_error("not registered");
    });
  }
  state.counters["panes"] = static_cast<double>(controller.active_requests());
}
BENCHMARK(AutopilotControllerCycle64Panes);

hosted::VelmoraBearerApi api_answering(std::string body) {
  auto transport = std::make_shared<ScriptedTransport>(std::move(body));
  account::HostedClient client(transport, "0.3.4");
  return hosted::VelmoraBearerApi({client, client, client, client, client, client},
                                  *account::parse_origin("https://api.velmora.example/"));
}

void CreditsBalanceRequest(benchmark::State& state) {
  const hosted::VelmoraBearerApi api = api_answering(
      R"({"balance":12,"cycleBalance":10,"purchasedBalance":2,"currentCycleGranted":100,"currentCycleSpent":90,)"
      R"("lifetimeGranted":500,"lifetimeSpent":488,"lastGrantedAt":"2026-12-01T00:00:00Z"})");
  FixedTokens tokens;
  boost::asio::io_context io;
  for (auto _ : state) {
    run_once(io, [&]() -> boost::asio::awaitable<void> {
      auto call = [&api](core::SecretText token) { return api.credit_balance(std::move(token)); };
      auto asking = hosted::run_authorized<hosted::CreditBalance, hosted::CreditBalanceError>(tokens, call);
      auto balance = co_await std::move(asking);
      if (!balance) throw std::logic_error("refused");
      benchmark::DoNotOptimize(balance->balance);
    });
  }
}
BENCHMARK(CreditsBalanceRequest);

void AutopilotNextRequestFullTranscript(benchmark::State& state) {
  const hosted::VelmoraBearerApi api = api_answering(
      R"({"success":true,"data":{"action":"prompt","prompt":"Run the failing test again and fix it.",)"
      R"("reason":"red","turnsRemaining":12}})");
  std::string transcript;
  while (transcript.size() < 15'900) transcript += "$ make test\n  PASS src/parser_test.cpp (42 ms)\n";
  const hosted::AutopilotNextRequest turn{.supported_schema_version = 1,
                                          .task = "",
                                          .mode = hosted::AutopilotMode::Review,
                                          .engine = domain::AgentEngine::Gemini,
                                          .transcript = transcript,
                                          .turns_completed = 4,
                                          .previous_prompts = {"Run the tests", "Fix the parser"},
                                          .objective = "Green build",
                                          .objectives_completed = 1,
                                          .completed_objectives = {"Set up"}};
  FixedTokens tokens;
  boost::asio::io_context io;
  for (auto _ : state) {
    run_once(io, [&]() -> boost::asio::awaitable<void> {
      const hosted::AutopilotNextRequest sent = hosted::redacted(turn);
      if (!sent.validate()) throw std::logic_error("invalid");
      auto call = [&api, &sent](core::SecretText token) { return api.autopilot_next(std::move(token), sent); };
      auto asking = hosted::run_authorized<hosted::AutopilotDecision, hosted::AutopilotApiError>(tokens, call);
      auto decision = co_await std::move(asking);
      if (!decision) throw std::logic_error("refused");
      benchmark::DoNotOptimize(decision->prompt.data());
    });
  }
}
BENCHMARK(AutopilotNextRequestFullTranscript);

void WorkDecisionNormalized32Candidates(benchmark::State& state) {
  hosted::WorkResolutionRequest request{.schema_version = 1,
                                        .operation_id = "op",
                                        .snapshot_id = "snap",
                                        .query = "the login bug",
                                        .candidates = {},
                                        .truncated = false};
  std::vector<std::string> listed;
  for (int i = 0; i < 32; ++i) {
    std::string id = std::to_string(i) + std::string(120, 'i');
    request.candidates.push_back({.id = id, .description = std::string(800, 'd')});
    listed.push_back(i % 2 == 0 ? "foreign-" + id : id);
  }
  hosted::WorkResolutionResponse decision{.schema_version = 1,
                                          .operation_id = "op",
                                          .snapshot_id = "snap",
                                          .status = hosted::WorkStatus::Ambiguous,
                                          .candidate_id = std::nullopt,
                                          .confidence = 0.5,
                                          .model = "m",
                                          .alternatives = listed};
  for (auto _ : state) {
    hosted::WorkResolutionResponse normalized = hosted::WorkResolutionResponse(decision).normalized_for(request);
    if (normalized.alternatives.size() != 3) throw std::logic_error("not normalized");
    benchmark::DoNotOptimize(normalized.alternatives.data());
  }
}
BENCHMARK(WorkDecisionNormalized32Candidates);

// Each text at its bound, with a line of shell output repeated.
std::string filled(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "npm run test -- --watch=false src/login\n";
  text.resize(bytes);
  return text;
}

void TavrenPromptRedactedAndCheckedMaximal(benchmark::State& state) {
  hosted::VoiceContext context{.schema_version = 1,
                               .context_version = std::string(64, 'v'),
                               .workspace_id = std::string(1'024, 'w'),
                               .target_id = std::string(128, 't'),
                               .runtime_id = std::string(128, 'r'),
                               .operation_id = std::string(128, 'o'),
                               .mode = "code",
                               .evidence = {},
                               .truncated = false};
  for (int i = 0; i < 8; ++i) context.evidence.push_back({std::string(128, 'e'), std::string(512, 'p'), filled(2'000)});
  hosted::VoiceTavrenPromptRequest request{
      .context = context,
      .request = filled(4'000),
      .agent = std::string(64, 'a'),
      .workspace = {.name = filled(200), .path = std::string(1'024, 'p'), .branch = filled(255)},
      .pane = hosted::VoiceTavrenPromptPane{.title = filled(255), .cwd = filled(4'096), .recent_output = filled(6'000)},
      .panes = std::vector<hosted::VoiceTavrenPromptPaneSummary>(
          12, {.ref = 1, .agent = std::string(64, 'a'), .title = filled(255), .activity = std::string(32, 'b')})};
  for (auto _ : state) {
    hosted::VoiceTavrenPromptRequest sent = hosted::redacted(request);
    if (!sent.validate()) throw std::logic_error("invalid");
    benchmark::DoNotOptimize(sent.request.data());
  }
}
BENCHMARK(TavrenPromptRedactedAndCheckedMaximal);

}  // namespace

BENCHMARK_MAIN();
