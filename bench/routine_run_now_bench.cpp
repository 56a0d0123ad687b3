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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "agents/mind/agent_mind.hpp"
#include "bench/chat_runs_bench_support.hpp"
#include "agents/process/provider_spawn.hpp"
#include "chat/routine_service/routine_service.hpp"
#include "chat/routines/routine_receipt_follow_ups.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/command_error_mapping.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/runtime.hpp"
#include "libs/pty_host/child_reaper.hpp"
#include "persistence/agent_routine_store.hpp"
#include "persistence/agent_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/routine_run_receipts.hpp"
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
    for (const fs::path& folder : {dir.path() / "data", dir.path() / "data" / "agents", dir.path() / "home"}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all);
    }
    auto opened = vz::persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", runtime.blocking());
    if (!opened) throw std::runtime_error("open failed");
    persistence.emplace(std::move(*opened));
    store_agent();
    auto opened_minds = vz::agents::AgentMindService::open(dir.path() / "data" / "agents", runtime.blocking());
    if (!opened_minds) throw std::runtime_error("minds failed");
    build_services(*opened_minds);
  }

  void store_agent() {
    const std::int64_t now = vz::domain::CoreRoutineClock(*clock).now_unix_ms();
    auto profile = vz::domain::AgentProfile::create(kAgent, "Ada", vz::domain::AgentEngine::Codex, "", now);
    if (!profile || !vz::persistence::create_agent_profile(persistence->database(), *profile)) {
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
    auto book = vz::domain::RoutineBook::from_routines(1, {routine});
    auto stored = vz::persistence::replace_agent_routine_book_with_intent(
        persistence->database(), kAgent, vz::domain::RoutineBook{}, *book,
        vz::persistence::legacy_routine_waits::NoWaitChange{});
    if (!stored || !*stored) throw std::runtime_error("book failed");
  }

  void build_services(std::shared_ptr<vz::agents::AgentMindService> minds) {
    const fs::path program = dir.path() / "bin" / "codex";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nexec /usr/bin/python3 '" << VZ_FIXTURES_DIR
                           << "/fake_engines/replay_engine.py' '" << (dir.path() / "input.txt").string()
                           << "' replay '" << VZ_FIXTURES_DIR << "/codex_stream/turn.jsonl' 0 -- \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
    const vz::agents::ProviderExecutable executable{.engine = vz::domain::AgentEngine::Codex,
                                                    .canonical_path = fs::canonical(program),
                                                    .launch_path = std::nullopt,
                                                    .search_path = std::nullopt};
    spawns = std::make_shared<chat_runs_bench::TimedSpawns>(std::make_shared<vz::agents::NativeProviderProcessBackend>(
        [executable](vz::domain::AgentEngine)
            -> asio::awaitable<std::expected<vz::agents::ProviderExecutable, vz::agents::ProviderProcessError>> {
          co_return executable;
        },
        vz::agents::ProviderProcessContext{reaper.handle()}, runtime.blocking()));
    chat = std::make_shared<vz::chat::ChatService>(vz::chat::ChatService::Options{
        .persistence = *persistence, .clock = clock, .provider_backend = spawns,
        .follow_ups = std::make_shared<vz::chat::testing::ReceiptFollowUps>(*persistence)});
    chat->with_agent_minds(std::move(minds));
    routines = std::make_shared<vz::routines::RoutineService>(vz::routines::RoutineServiceParts{
        .persistence = *persistence,
        .calendar =
            std::make_shared<vz::domain::ZonedRoutineCalendar>(vz::domain::ZonedRoutineCalendar::for_zone("UTC")),
        .clock = std::make_shared<vz::domain::CoreRoutineClock>(*clock),
        .home_folder = dir.path() / "home",
        .chat_runtime = chat,
        .app_data = dir.path() / "data",
    });
  }
  ~Fixture() { vz::testing::run_to_completion(io, chat->stop_tasks()); }

  std::string revision() {
    auto book = vz::persistence::load_agent_routine_book(persistence->database(), kAgent);
    return *vz::routines::book_revision(*book);
  }
  // Runs the services' tasks until the Agent has no turn any more and its
  // run's receipt is settled.
  void finish_turn() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
      if (!vz::testing::run_to_completion(io, chat->active_run_for_profile(kAgent))) return;
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the turn did not end");
    }
  }

  chat_commands_bench::ChatCommandsBenchDir dir;
  std::shared_ptr<vz::core::SystemClock> clock = std::make_shared<vz::core::SystemClock>();
  asio::io_context io;
  vz::pty::ChildReaper reaper{*clock};
  vz::core::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2}};
  std::optional<vz::persistence::PersistenceService> persistence;
  std::shared_ptr<chat_runs_bench::TimedSpawns> spawns;
  std::shared_ptr<vz::chat::ChatService> chat;
  std::shared_ptr<vz::routines::RoutineService> routines;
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
    auto answer =
        vz::testing::run_to_completion(fixture.io, fixture.routines->run_now(kAgent, kRoutine, revision, Uuid::v4()));
    const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!answer) {
      throw std::runtime_error("the run failed: " +
                               std::string(vz::domain::routine_command_error(answer.error()).error.message));
    }
    if (!answer->started) throw std::runtime_error("the run did not start");
    spawned.push_back(fixture.spawns->last_spawn_ms());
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
