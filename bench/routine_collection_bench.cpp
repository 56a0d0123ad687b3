// The routine service's read path on a real main database file: 4,096
// routines over 205 Agents (an Agent holds at most 20, so 4,096 routines
// need 205 Agents: 204 with 20 and one with 16).
//
// LoadAndView: `RoutineService::load_collection` and then `view` (what
// `list_routines` and every edit do), p50 and p99 in milliseconds (aim: under
// 50 ms), with the share of that time the 205 book revisions take
// (revision_share: the 205 digests of the view timed alone over the same
// loaded books).
// Answer: what `list_routines` answers the window with, from the stored
// rows to the reply text (load, view and the view's writer), p50 and p99 in
// milliseconds; TreeAnswer the same through the view's description and the
// generic JSON writer instead, the form the answer took before.
// Revisions: the 205 revisions written and hashed from the books, and
// Hashes: the 205 SHA-256 digests alone over the written books, p50 and p99
// in milliseconds each.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bench/routine_bench_support.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "routines/routine_service.hpp"
#include "tests/support/async_test.hpp"

namespace {

using vz::domain::Routine;

constexpr int kAgents = 205;
constexpr int kPerAgent = 20;
constexpr int kRoutines = 4'096;
constexpr std::int64_t kCreated = vz::bench::kRoutineCreated;

// Routine `n` of Agent `agent`: a prompt of a few lines, an hourly cadence.
Routine collection_routine(int agent, int n) {
  return vz::bench::bench_routine(
      agent, n,
      "Summarise the inbox and list what needs an answer today.\nKeep it short; link every thread you mention.");
}

void fill(const vz::persistence::Database& database) {
  vz::bench::add_bench_agents(database, kAgents);
  std::vector<std::vector<Routine>> books(kAgents);
  for (int n = 0; n < kRoutines; ++n) {
    books[static_cast<std::size_t>(n / kPerAgent)].push_back(collection_routine(1 + n / kPerAgent, n + 1));
  }
  for (int agent = 1; agent <= kAgents; ++agent) {
    auto book = vz::domain::RoutineBook::from_routines(1, books[static_cast<std::size_t>(agent - 1)]);
    if (!book) throw std::runtime_error("routines failed");
    auto stored = vz::persistence::replace_agent_routine_book_with_intent(
        database, vz::bench::bench_agent_id(agent), vz::domain::RoutineBook{}, *book,
        vz::persistence::legacy_routine_waits::NoWaitChange{});
    if (!stored || !*stored) throw std::runtime_error("book failed");
  }
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Fixture {
  Fixture() {
    auto opened = vz::persistence::PersistenceService::open(dir.path() / "velmora-zenth.sqlite3", pool);
    if (!opened) throw std::runtime_error("open failed");
    persistence.emplace(std::move(*opened));
    fill(persistence->database());
    service = std::make_unique<vz::routines::RoutineService>(vz::routines::RoutineServiceParts{
        .persistence = *persistence,
        .calendar =
            std::make_shared<vz::domain::ZonedRoutineCalendar>(vz::domain::ZonedRoutineCalendar::for_zone("UTC")),
        .clock = std::make_shared<vz::domain::CoreRoutineClock>(clock),
    });
  }
  vz::bench::RoutineBenchDir dir;
  vz::core::BlockingPool pool{2};
  vz::core::ManualClock clock{kCreated};
  boost::asio::io_context io;
  std::optional<vz::persistence::PersistenceService> persistence;
  std::unique_ptr<vz::routines::RoutineService> service;
};

vz::routines::LoadedRoutineCollection load(Fixture& fixture) {
  auto loaded = vz::testing::run_to_completion(fixture.io, fixture.service->load_collection());
  if (!loaded) throw std::runtime_error("load failed");
  return std::move(*loaded);
}

// The digests of the written books, as the view's revisions take them.
void hash_books(const vz::routines::LoadedRoutineCollection& loaded) {
  for (const std::string& written : loaded.written_books()) {
    benchmark::DoNotOptimize(vz::core::sha256_hex(std::string_view(written)));
  }
}

// `body` timed alone on every iteration, reported as p50 and p99.
template <typename Body>
void time_each(benchmark::State& state, Body body) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    samples.push_back(ms_since(start));
  }
  vz::bench::report_percentiles(state, std::move(samples));
}

void LoadAndView(benchmark::State& state) {
  Fixture fixture;
  std::vector<double> samples;
  double revisions_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    vz::routines::LoadedRoutineCollection loaded = load(fixture);
    auto view = loaded.view(true);
    samples.push_back(ms_since(start));
    if (!view || view->routines.size() != kRoutines) throw std::runtime_error("view failed");
    benchmark::DoNotOptimize(view);
    // The revisions of the same books, timed alone and untimed by the loop.
    state.PauseTiming();
    const auto revising = std::chrono::steady_clock::now();
    hash_books(loaded);
    revisions_ms += ms_since(revising);
    state.ResumeTiming();
  }
  double total = 0;
  for (double sample : samples) total += sample;
  state.counters["revision_share"] = total > 0 ? revisions_ms / total : 0;
  vz::bench::report_percentiles(state, std::move(samples));
}

template <typename Write>
void answer(benchmark::State& state, Write write) {
  Fixture fixture;
  std::size_t bytes = 0;
  time_each(state, [&] {
    vz::routines::LoadedRoutineCollection loaded = load(fixture);
    auto view = loaded.view(true);
    if (!view || view->routines.size() != kRoutines) throw std::runtime_error("view failed");
    std::string text = write(*view);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  });
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void Answer(benchmark::State& state) { answer(state, vz::routines::write_routine_collection_view); }

void TreeAnswer(benchmark::State& state) {
  answer(state, [](const vz::routines::RoutineCollectionView& view) { return vz::core::write_json(to_json(view)); });
}

void Revisions(benchmark::State& state) {
  Fixture fixture;
  const vz::routines::LoadedRoutineCollection loaded = load(fixture);
  time_each(state, [&] {
    for (const auto& [agent, book] : loaded.books()) benchmark::DoNotOptimize(vz::routines::book_revision(book));
  });
}

void Hashes(benchmark::State& state) {
  Fixture fixture;
  const vz::routines::LoadedRoutineCollection loaded = load(fixture);
  time_each(state, [&] { hash_books(loaded); });
}

}  // namespace

BENCHMARK(LoadAndView)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(Answer)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(TreeAnswer)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(Revisions)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(Hashes)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_MAIN();
