// One scheduler pass over a real main database file holding 4,096 due
// routines of 2,000 Agents (the most the Agent store keeps: 96 Agents with
// three routines, the others with two), through the real chat service. The chat
// service answers each start at once: it has no agent mind service to
// brief an Agent with, so it refuses every start before its claim, and the
// routine service records each run as failed (receipt, book). What is timed
// is therefore the scheduler's own work and the store's: the listing, per
// occurrence the receipt, book and profile reads, the three books, the
// chat service's checks and the failure record in one transaction.
//
// PassOver4096Due: `RoutineService::run_due_at` over the 4,096 due
// occurrences, of which one per Agent (2,000) runs and the rest wait for a
// later pass (aim: under 2 s); per_run_ms is the pass over the runs. Each
// iteration moves "now" an hour on, so every routine (hourly) is due again
// under a new request id.
// ListDue4096: the listing query alone, `list_due_routine_occurrences`.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/routine_service_bench_support.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/clock.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/routines/routine_run_receipts.hpp"
#include "tests/support/async_test.hpp"

namespace {

using vz::core::Uuid;

constexpr int kAgents = 2'000;
constexpr int kDue = 4'096;
constexpr int kThreeRoutineAgents = kDue - 2 * kAgents;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kStart = 1'735'689'600'000;

struct Fixture {
  Fixture() {
    for (int n = 0; n < kAgents; ++n) store_agent(n);
    bench.start();
  }

  void store_agent(int n) {
    const Uuid agent = vz::bench::numbered("a4000000", n);
    auto profile = vz::domain::AgentProfile::create(agent, "Agent " + std::to_string(n), vz::domain::AgentEngine::Codex,
                                                    "", kStart - kHour);
    if (!profile) throw std::runtime_error("profile failed: " + profile.error().to_string());
    if (auto created = vz::persistence::create_agent_profile(bench.database(), *profile); !created) {
      throw std::runtime_error("agent failed: " + created.error().to_string());
    }
    std::vector<vz::domain::Routine> routines;
    for (int k = 0; k < (n < kThreeRoutineAgents ? 3 : 2); ++k) {
      vz::domain::Routine routine;
      routine.id = vz::bench::numbered("b4000000", n * 3 + k);
      routine.agent_id = agent;
      routine.name = "Digest " + std::to_string(k);
      routine.prompt = "Summarise the inbox and list what needs an answer today.";
      routine.cadence = vz::domain::RoutineCadence::interval(3'600);
      routine.created_at_unix_ms = kStart - kHour;
      routine.next_run_at_unix_ms = kStart - 1 - k;
      routines.push_back(std::move(routine));
    }
    bench.store_book(agent, std::move(routines));
  }

  std::shared_ptr<vz::core::ManualClock> clock = std::make_shared<vz::core::ManualClock>(kStart);
  vz::bench::RoutineServiceBench bench{clock};
  std::int64_t now = kStart;
};

Fixture& fixture() {
  static Fixture built;
  return built;
}

void PassOver4096Due(benchmark::State& state) {
  Fixture& f = fixture();
  double total_ms = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto passed = vz::testing::run_to_completion(f.bench.io, f.bench.routines->run_due_at(f.now));
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (!passed) {
      throw std::runtime_error("the pass failed: " +
                               std::string(vz::domain::routine_command_error(passed.error()).error.message));
    }
    state.PauseTiming();
    f.now += kHour + 1;
    state.ResumeTiming();
  }
  const double pass_ms = total_ms / static_cast<double>(state.iterations());
  state.counters["due"] = kDue;
  state.counters["runs"] = kAgents;
  state.counters["per_run_ms"] = pass_ms / kAgents;
}

void ListDue4096(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto listed = vz::persistence::list_due_routine_occurrences(f.bench.database(), f.now);
    if (!listed || listed->size() != static_cast<std::size_t>(kDue)) throw std::runtime_error("listing failed");
    benchmark::DoNotOptimize(listed);
  }
}

}  // namespace

BENCHMARK(PassOver4096Due)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ListDue4096)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
