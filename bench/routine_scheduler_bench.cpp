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
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench/chat_commands_bench_support.hpp"
#include "chat/routine_service/routine_service.hpp"
#include "chat/routines/routine_receipt_follow_ups.hpp"
#include "chat/service/chat_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/command_error_mapping.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/runtime.hpp"
#include "persistence/agent_routine_store.hpp"
#include "persistence/agent_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/routine_run_receipts.hpp"
#include "tests/support/async_test.hpp"

namespace {

namespace fs = std::filesystem;
using vz::core::Uuid;

constexpr int kAgents = 2'000;
constexpr int kDue = 4'096;
constexpr int kThreeRoutineAgents = kDue - 2 * kAgents;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kStart = 1'735'689'600'000;

Uuid numbered(char kind, int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%c4000000-0000-4000-8000-%012d", kind, n);
  return *Uuid::parse(text);
}

struct Fixture {
  Fixture() {
    for (const fs::path& folder : {dir.path() / "data", dir.path() / "home"}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms::owner_all);
    }
    auto opened = vz::persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", runtime.blocking());
    if (!opened) throw std::runtime_error("open failed");
    persistence.emplace(std::move(*opened));
    for (int n = 0; n < kAgents; ++n) store_agent(n);
    chat = std::make_shared<vz::chat::ChatService>(vz::chat::ChatService::Options{
        .persistence = *persistence,
        .clock = clock,
        .follow_ups = std::make_shared<vz::chat::testing::ReceiptFollowUps>(*persistence)});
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

  void store_agent(int n) {
    const Uuid agent = numbered('a', n);
    auto profile = vz::domain::AgentProfile::create(agent, "Agent " + std::to_string(n), vz::domain::AgentEngine::Codex,
                                                    "", kStart - kHour);
    if (!profile) throw std::runtime_error("profile failed: " + profile.error().to_string());
    if (auto created = vz::persistence::create_agent_profile(persistence->database(), *profile); !created) {
      throw std::runtime_error("agent failed: " + created.error().to_string());
    }
    std::vector<vz::domain::Routine> routines;
    for (int k = 0; k < (n < kThreeRoutineAgents ? 3 : 2); ++k) {
      vz::domain::Routine routine;
      routine.id = numbered('b', n * 3 + k);
      routine.agent_id = agent;
      routine.name = "Digest " + std::to_string(k);
      routine.prompt = "Summarise the inbox and list what needs an answer today.";
      routine.cadence = vz::domain::RoutineCadence::interval(3'600);
      routine.created_at_unix_ms = kStart - kHour;
      routine.next_run_at_unix_ms = kStart - 1 - k;
      routines.push_back(std::move(routine));
    }
    auto book = vz::domain::RoutineBook::from_routines(1, std::move(routines));
    auto stored = vz::persistence::replace_agent_routine_book_with_intent(
        persistence->database(), agent, vz::domain::RoutineBook{}, *book,
        vz::persistence::legacy_routine_waits::NoWaitChange{});
    if (!stored || !*stored) throw std::runtime_error("book failed");
  }

  chat_commands_bench::ChatCommandsBenchDir dir;
  std::shared_ptr<vz::core::ManualClock> clock = std::make_shared<vz::core::ManualClock>(kStart);
  boost::asio::io_context io;
  vz::core::Runtime runtime{{.worker_threads = 1, .blocking_threads = 2}};
  std::optional<vz::persistence::PersistenceService> persistence;
  std::shared_ptr<vz::chat::ChatService> chat;
  std::shared_ptr<vz::routines::RoutineService> routines;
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
    auto passed = vz::testing::run_to_completion(f.io, f.routines->run_due_at(f.now));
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
    auto listed = vz::persistence::list_due_routine_occurrences(f.persistence->database(), f.now);
    if (!listed || listed->size() != static_cast<std::size_t>(kDue)) throw std::runtime_error("listing failed");
    benchmark::DoNotOptimize(listed);
  }
}

}  // namespace

BENCHMARK(PassOver4096Due)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(ListDue4096)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
