// Tavren's persona memory under load.
//
// RememberIntoNearlyFullNotes: `remember` of a 40-character entry into a
// "notes" ledger of 2,150 characters (the entry is forgotten again, out of
// the timing, so every round meets the same ledger); p50 and p99 in
// milliseconds, the file's write, flush to disk and rename included.
// RememberWithoutDisk: the same change as far as the file write: the
// credential check, the copy, the budget check, the file text and the view.
// The difference between the two is the disk's (mostly fsync) share.
// ViewBothLedgers: the memory view of a full "builder" and a nearly full
// "notes" ledger with a full journal (aim for the three: under 2 ms).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_checks.hpp"
#include "bench/bench_temp_dir.hpp"
#include "voice/persona/tavren_memory_files.hpp"
#include "voice/persona/tavren_memory_service.hpp"

namespace {

using vz::bench::must;
using vz::bench::percentile;
using vz::voice::TavrenMemoryService;
using vz::voice::TavrenMemoryTarget;
using Clock = std::chrono::steady_clock;

// "notes" of 2,150 characters: 43 entries of 47 and their separators
// (43 * 47 + 42 * 3 = 2,147), "builder" as full as it gets, 20 journal
// entries.
TavrenMemoryService nearly_full(const vz::bench::BenchTempDir& folder) {
  const TavrenMemoryService memory = TavrenMemoryService::open(folder.path(), {});
  vz::domain::TavrenPersona on;
  on.memory_enabled = true;
  must(memory.update_persona(on).has_value(), "persona");
  for (int i = 0; i < 43; ++i) {
    std::string entry = "Note " + std::to_string(100 + i) + " ";
    entry.resize(47, 'n');
    must(memory.remember(TavrenMemoryTarget::Notes, entry).has_value(), "notes");
  }
  for (int i = 0; i < 27; ++i) {
    std::string entry = "Fact " + std::to_string(100 + i) + " ";
    entry.resize(48, 'b');
    must(memory.remember(TavrenMemoryTarget::Builder, entry).has_value(), "builder");
  }
  for (int i = 0; i < 20; ++i) {
    must(memory
             .record({.ended_at = "2024-05-01T09:30:00Z",
                      .workspace = "orbit",
                      .builder_turns = 12,
                      .tools = {"open_file", "run_tests"},
                      .summary = "Fixed the login test and shipped it."})
             .has_value(),
         "journal");
  }
  return memory;
}

// Runs `step` and answers how long it took, in milliseconds.
template <typename Step>
double timed_ms(Step&& step) {
  const auto start = Clock::now();
  step();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(benchmark::State& state, const std::vector<double>& samples) {
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}

std::string probe(int round) {
  std::string text = "Probe " + std::to_string(round) + " ";
  text.resize(40, 'p');
  return text;
}

void RememberIntoNearlyFullNotes(benchmark::State& state) {
  vz::bench::BenchTempDir folder("tavren-bench");
  const TavrenMemoryService memory = nearly_full(folder);
  std::vector<double> samples;
  int round = 0;
  for (auto _ : state) {
    const std::string text = probe(round++);
    samples.push_back(
        timed_ms([&] { must(memory.remember(TavrenMemoryTarget::Notes, text).has_value(), "remember"); }));
    state.PauseTiming();
    must(memory.forget(TavrenMemoryTarget::Notes, text).has_value(), "forget");
    state.ResumeTiming();
  }
  report(state, samples);
}
BENCHMARK(RememberIntoNearlyFullNotes)->Unit(benchmark::kMillisecond)->Iterations(300);

void RememberWithoutDisk(benchmark::State& state) {
  vz::bench::BenchTempDir folder("tavren-bench");
  const TavrenMemoryService memory = nearly_full(folder);
  std::vector<double> samples;
  int round = 0;
  for (auto _ : state) {
    const std::string text = probe(round++);
    samples.push_back(timed_ms([&] {
      must(vz::voice::require_safe_memory(text).has_value(), "safe");
      auto view = memory.with_state([&](vz::voice::TavrenMemoryState& s) {
        vz::domain::MemoryLedger ledger = s.notes;
        must(ledger.add(text, vz::voice::kNotesBudget).has_value(), "add");
        benchmark::DoNotOptimize(ledger.to_text());
        return vz::voice::view(s);
      });
      benchmark::DoNotOptimize(view);
    }));
  }
  report(state, samples);
}
BENCHMARK(RememberWithoutDisk)->Unit(benchmark::kMillisecond)->Iterations(1000);

void ViewBothLedgers(benchmark::State& state) {
  vz::bench::BenchTempDir folder("tavren-bench");
  const TavrenMemoryService memory = nearly_full(folder);
  std::vector<double> samples;
  for (auto _ : state) {
    samples.push_back(timed_ms([&] {
      auto view = memory.memory();
      benchmark::DoNotOptimize(view);
    }));
  }
  report(state, samples);
}
BENCHMARK(ViewBothLedgers)->Unit(benchmark::kMillisecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
