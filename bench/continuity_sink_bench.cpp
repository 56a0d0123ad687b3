// The pane continuity sink and the transcript index, on real files.
//
// ObserveBurst: one burst of 10,000 hook observations spread over 100
// panes, as `observe` takes them on the caller's thread (the settle delay
// runs on a manual clock, so no drain interferes); the counters report the
// time per call and, once the clock passes the settle delay, the records
// written (one per pane is the aim).
// CodexIndexBuild: `scan_transcripts` of a Codex home holding 20,000
// rollout transcripts in dated folders, as an index build does.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_temp_dir.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/core/clock.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_service.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"
#include "terminals/manager/agents/transcript_check.hpp"

namespace {

using namespace std::chrono_literals;

vz::core::Uuid numbered(const char* prefix, long n) {
  char text[64];
  std::snprintf(text, sizeof text, "%s-%012lx", prefix, static_cast<unsigned long>(n));
  auto parsed = vz::core::Uuid::parse(text);
  if (!parsed) throw std::runtime_error("bad bench uuid");
  return *parsed;
}

std::int64_t stored_records(const vz::persistence::Database& database) {
  auto listed = vz::persistence::list_agent_pane_continuity(database);
  return listed ? static_cast<std::int64_t>(listed->size()) : -1;
}

constexpr int kPanes = 100;
constexpr int kCalls = 10'000;

// One context a pane, every pane of one workspace.
std::vector<vz::agents::ContinuityContext> burst_contexts(const std::filesystem::path& root) {
  std::vector<vz::agents::ContinuityContext> contexts;
  for (int pane = 0; pane < kPanes; ++pane) {
    contexts.push_back({.root = root.string(),
                        .directory = std::vector<std::string>{},
                        .pane = numbered("0190c4f2-5a3b-4c1d-8e9f", pane + 1),
                        .workspace = numbered("6f1e2d3c-4b5a-4978-8a6b", 1),
                        .account = vz::persistence::AgentPaneAccount::external(),
                        .origin = vz::persistence::AgentPaneOrigin::Native,
                        .engine = vz::domain::AgentEngine::ClaudeCode});
  }
  return contexts;
}

// The burst's hook calls, taking the panes in turn.
std::vector<vz::agents::ContinuityObservation> burst_observations(const std::filesystem::path& root) {
  std::vector<vz::agents::ContinuityObservation> observations;
  for (int call = 0; call < kCalls; ++call) {
    observations.push_back({.session = numbered("0a1b2c3d-4e5f-4a6b-8c7d", call % kPanes + 1).to_string(),
                            .cwd = root.string(),
                            .title = "Fix the build"});
  }
  return observations;
}

void ObserveBurst(benchmark::State& state) {
  vz::bench::BenchTempDir dir("sink-bench");
  auto clock = std::make_shared<vz::core::ManualClock>();
  vz::core::Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
  auto opened = vz::persistence::Database::open(dir.path() / "velmora-zenth.sqlite3", {.clock = clock});
  if (!opened) throw std::runtime_error("database open failed");
  std::vector<vz::agents::ContinuityContext> contexts = burst_contexts(dir.path());
  const std::vector<vz::agents::ContinuityObservation> observations = burst_observations(dir.path());
  double seconds = 0;
  std::int64_t written = 0;
  long round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sink = vz::terminals::ContinuitySink::create(
        {.executor = runtime.executor(),
         .clock = *clock,
         .blocking = runtime.blocking(),
         .persistence = vz::persistence::PersistenceService(*opened, runtime.blocking()),
         .claude_home = dir.path() / "claude",
         .codex_home = dir.path() / "codex"});
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (int call = 0; call < kCalls; ++call) sink->observe(contexts[call % kPanes], observations[call]);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    // Every pane's drain waits on the settle delay; then one write each.
    while (clock->pending_waits() < static_cast<std::size_t>(kPanes)) std::this_thread::sleep_for(1ms);
    const std::int64_t before = stored_records(*opened);
    clock->advance(250ms);
    // The drains take their entries as their writes begin: wait for the
    // records themselves (a second at most).
    const auto give_up = std::chrono::steady_clock::now() + 1s;
    while ((sink->pending_count() > 0 || stored_records(*opened) - before < kPanes) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    // A fresh set of panes each round, so every round writes new records.
    written += stored_records(*opened) - before;
    ++round;
    for (int pane = 0; pane < kPanes; ++pane) {
      contexts[pane].pane = numbered("0190c4f2-5a3b-4c1d-8e9f", round * kPanes + pane + 1);
    }
    sink->stop();
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["us_per_call"] = seconds * 1e6 / (iterations * kCalls);
  state.counters["records_written_per_burst"] = static_cast<double>(written) / iterations;
}
BENCHMARK(ObserveBurst)->Unit(benchmark::kMillisecond)->Iterations(20);

void CodexIndexBuild(benchmark::State& state) {
  vz::bench::BenchTempDir dir("index-bench");
  constexpr int kFiles = 20'000;
  for (int file = 0; file < kFiles; ++file) {
    char folder[32];
    std::snprintf(folder, sizeof folder, "2026/%02d/%02d", file / 2'000 + 1, file / 100 % 20 + 1);
    const std::filesystem::path day = dir.path() / "sessions" / folder;
    std::filesystem::create_directories(day);
    const std::string name =
        "rollout-2026-01-02T03-04-05-" + numbered("0a1b2c3d-4e5f-4a6b-8c7d", file + 1).to_string() + ".jsonl";
    const int fd = ::open((day / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("create failed");
    ::close(fd);
  }
  std::size_t found = 0;
  for (auto _ : state) {
    found = vz::terminals::scan_transcripts(vz::terminals::TranscriptProvider::Codex, dir.path()).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["transcripts"] = static_cast<double>(found);
}
BENCHMARK(CodexIndexBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
