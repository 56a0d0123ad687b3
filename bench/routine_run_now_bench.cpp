// Run now of a routine to its started answer, on a real main database file
// with the real chat service, whose engine (the chat tests' stand-in Codex,
// tests/fixtures/fake_engines/replay_engine.py) answers at once.
//
// RunNowToStarted: `RoutineService::run_now` from the call to its `Started`
// answer (receipt check, book and profile reads, the three books, the chat's
// creation and claim, the engine's start, the prompt, the started mark and
// the snapshot), less the spawn of the engine's process (its fork and exec,
// which are not ours to speed up), p50 and p99 in milliseconds (aim: p99
// under 30 ms); spawn_p50_ms is the spawn left out. Between runs the turn is
// let finish, untimed, so that the Agent is free for the next one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/mind/agent_mind.hpp"
#include "agents/process/provider_spawn.hpp"
#include "bench/chat_runs_bench_support.hpp"
#include "bench/routine_service_bench_support.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/command_error_mapping.hpp"
#include "libs/core/clock.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/agents/agent_store.hpp"
#include "tests/support/async_test.hpp"

#ifndef VZ_FIXTURES_DIR
#error "VZ_FIXTURES_DIR must name tests/fixtures"
#endif

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vz::core::Uuid;

const Uuid kAgent = *Uuid::parse("a4000000-0000-4000-8000-000000000001");
const Uuid kRoutine = *Uuid::parse("b4000000-0000-4000-8000-000000000001");

struct Fixture {
  Fixture() {
    store_agent();
    auto opened_minds = vz::agents::AgentMindService::open(bench.data() / "agents", bench.runtime.blocking());
    if (!opened_minds) throw std::runtime_error("minds failed");
    bench.start(spawns());
    bench.chat->with_agent_minds(std::move(*opened_minds));
  }

  void store_agent() {
    const std::int64_t now = vz::domain::CoreRoutineClock(*clock).now_unix_ms();
    auto profile = vz::domain::AgentProfile::create(kAgent, "Ada", vz::domain::AgentEngine::Codex, "", now);
    if (!profile || !vz::persistence::create_agent_profile(bench.database(), *profile)) {
      throw std::runtime_error("agent failed");
    }
    vz::domain::Routine routine;
    routine.id = kRoutine;
    routine.agent_id = kAgent;
    routine.name = "Morning digest";
    routine.prompt = "Summarise the inbox and list what needs an answer today.";
    routine.cadence = vz::domain::RoutineCadence::interval(3'600);
    routine.created_at_unix_ms = now;
    routine.next_run_at_unix_ms = now + 3'600'000;
    bench.store_book(kAgent, {routine});
  }

  // The chat tests' stand-in Codex, its spawns timed.
  std::shared_ptr<chat_runs_bench::TimedSpawns> spawns() {
    const fs::path program = bench.dir.path() / "bin" / "codex";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nexec /usr/bin/python3 '" << VZ_FIXTURES_DIR
                           << "/fake_engines/replay_engine.py' '" << (bench.dir.path() / "input.txt").string()
                           << "' replay '" << VZ_FIXTURES_DIR << "/codex_stream/turn.jsonl' 0 -- \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
    const vz::agents::ProviderExecutable executable{.engine = vz::domain::AgentEngine::Codex,
                                                    .canonical_path = fs::canonical(program),
                                                    .launch_path = std::nullopt,
                                                    .search_path = std::nullopt};
    timed = std::make_shared<chat_runs_bench::TimedSpawns>(std::make_shared<vz::agents::NativeProviderProcessBackend>(
        [executable](vz::domain::AgentEngine)
            -> asio::awaitable<std::expected<vz::agents::ProviderExecutable, vz::agents::ProviderProcessError>> {
          co_return executable;
        },
        vz::agents::ProviderProcessContext{reaper.handle()}, bench.runtime.blocking()));
    return timed;
  }

  std::string revision() {
    auto book = vz::persistence::load_agent_routine_book(bench.database(), kAgent);
    return *vz::routines::book_revision(*book);
  }
  // Runs the services' tasks until the Agent has no turn any more and its
  // run's receipt is settled.
  void finish_turn() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      bench.io.restart();
      bench.io.run_for(std::chrono::milliseconds(5));
      if (!vz::testing::run_to_completion(bench.io, bench.chat->active_run_for_profile(kAgent))) return;
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the turn did not end");
    }
  }

  std::shared_ptr<vz::core::SystemClock> clock = std::make_shared<vz::core::SystemClock>();
  vz::pty::ChildReaper reaper{*clock};
  vz::bench::RoutineServiceBench bench{clock};
  std::shared_ptr<chat_runs_bench::TimedSpawns> timed;
};

double at(std::vector<double>& samples, double q) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

void RunNowToStarted(benchmark::State& state) {
  Fixture fixture;
  std::vector<double> ours;
  std::vector<double> spawned;
  for (auto _ : state) {
    const std::string revision = fixture.revision();
    const auto start = std::chrono::steady_clock::now();
    auto answer = vz::testing::run_to_completion(
        fixture.bench.io, fixture.bench.routines->run_now(kAgent, kRoutine, revision, Uuid::v4()));
    const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!answer) {
      throw std::runtime_error("the run failed: " +
                               std::string(vz::domain::routine_command_error(answer.error()).error.message));
    }
    if (!answer->started) throw std::runtime_error("the run did not start");
    spawned.push_back(fixture.timed->last_spawn_ms());
    ours.push_back(total - spawned.back());
    state.PauseTiming();
    fixture.finish_turn();
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = at(ours, 0.50);
  state.counters["p99_ms"] = at(ours, 0.99);
  state.counters["spawn_p50_ms"] = at(spawned, 0.50);
}

}  // namespace

BENCHMARK(RunNowToStarted)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_MAIN();
