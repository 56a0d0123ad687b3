// The routine service's read path on a real main database file: 4,096
// routines over 205 Agents (an Agent holds at most 20, so 4,096 routines
// need 205 Agents: 204 with 20 and one with 16).
//
// LoadAndView: `RoutineService::load_collection` and then `view` (what
// `list_routines` and every edit do), p50 and p99 in milliseconds (aim: under
// 50 ms), with the share of that time the 205 book revisions take
// (revision_share: the 205 digests of the view timed alone over the same
// loaded books).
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

#include "chat/routine_service/routine_service.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "libs/core/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "persistence/agent_routine_store.hpp"
#include "persistence/agent_store.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"

namespace {

using vz::core::Uuid;
using vz::domain::Routine;

constexpr int kAgents = 205;
constexpr int kPerAgent = 20;
constexpr int kRoutines = 4'096;
constexpr std::int64_t kCreated = 1'600'000'000'000;

class BenchDir {
 public:
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-routine-view-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Uuid numbered(const char* prefix, int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%s-0000-4000-8000-%012d", prefix, n);
  return *Uuid::parse(text);
}

// Routine `n` of Agent `agent`: a prompt of a few lines, an hourly cadence.
Routine bench_routine(int agent, int n) {
  Routine routine;
  routine.id = numbered("b0000000", n);
  routine.agent_id = numbered("a0000000", agent);
  routine.name = "Routine " + std::to_string(n);
  routine.prompt =
      "Summarise the inbox and list what needs an answer today.\nKeep it short; link every thread you mention.";
  routine.cadence = vz::domain::RoutineCadence::interval(3'600);
  routine.created_at_unix_ms = kCreated + n;
  routine.next_run_at_unix_ms = kCreated + n + 3'600'000;
  return routine;
}

void fill(const vz::persistence::Database& database) {
  std::vector<std::vector<Routine>> books(kAgents);
  for (int n = 0; n < kRoutines; ++n) books[static_cast<std::size_t>(n / kPerAgent)].push_back(bench_routine(1 + n / kPerAgent, n + 1));
  for (int agent = 1; agent <= kAgents; ++agent) {
    auto profile = vz::domain::AgentProfile::create(numbered("a0000000", agent), "Agent " + std::to_string(agent),
                                                    vz::domain::AgentEngine::Codex, "", kCreated);
    if (!profile || !vz::persistence::create_agent_profile(database, *profile)) throw std::runtime_error("agent failed");
    auto book = vz::domain::RoutineBook::from_routines(1, books[static_cast<std::size_t>(agent - 1)]);
    if (!book) throw std::runtime_error("routines failed");
    auto stored = vz::persistence::replace_agent_routine_book_with_intent(
        database, profile->id, vz::domain::RoutineBook{}, *book, vz::persistence::legacy_routine_waits::NoWaitChange{});
    if (!stored || !*stored) throw std::runtime_error("book failed");
  }
}

void report(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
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
        .calendar = std::make_shared<vz::domain::ZonedRoutineCalendar>(vz::domain::ZonedRoutineCalendar::for_zone("UTC")),
        .clock = std::make_shared<vz::domain::CoreRoutineClock>(clock),
    });
  }
  BenchDir dir;
  vz::core::BlockingPool pool{2};
  vz::core::ManualClock clock{kCreated};
  boost::asio::io_context io;
  std::optional<vz::persistence::PersistenceService> persistence;
  std::unique_ptr<vz::routines::RoutineService> service;
};

void LoadAndView(benchmark::State& state) {
  Fixture fixture;
  std::vector<double> samples;
  double revisions_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto loaded = vz::testing::run_to_completion(fixture.io, fixture.service->load_collection());
    if (!loaded) throw std::runtime_error("load failed");
    auto view = loaded->view(true);
    samples.push_back(ms_since(start));
    if (!view || view->routines.size() != kRoutines) throw std::runtime_error("view failed");
    benchmark::DoNotOptimize(view);
    // The revisions of the same books, timed alone and untimed by the loop.
    state.PauseTiming();
    const auto revising = std::chrono::steady_clock::now();
    for (const std::string& written : loaded->written_books()) {
      benchmark::DoNotOptimize(vz::core::sha256_hex(std::string_view(written)));
    }
    revisions_ms += ms_since(revising);
    state.ResumeTiming();
  }
  double total = 0;
  for (double sample : samples) total += sample;
  state.counters["revision_share"] = total > 0 ? revisions_ms / total : 0;
  report(state, std::move(samples));
}

void Revisions(benchmark::State& state) {
  Fixture fixture;
  auto loaded = vz::testing::run_to_completion(fixture.io, fixture.service->load_collection());
  if (!loaded) throw std::runtime_error("load failed");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& [agent, book] : loaded->books()) benchmark::DoNotOptimize(vz::routines::book_revision(book));
    samples.push_back(ms_since(start));
  }
  report(state, std::move(samples));
}

void Hashes(benchmark::State& state) {
  Fixture fixture;
  auto loaded = vz::testing::run_to_completion(fixture.io, fixture.service->load_collection());
  if (!loaded) throw std::runtime_error("load failed");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& written : loaded->written_books()) {
      benchmark::DoNotOptimize(vz::core::sha256_hex(std::string_view(written)));
    }
    samples.push_back(ms_since(start));
  }
  report(state, std::move(samples));
}

}  // namespace

BENCHMARK(LoadAndView)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(Revisions)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(Hashes)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_MAIN();
