// The call review's two steps inside the persona service.
//
// ClaimOf128Turns: `claim` of a call of 128 turns (18,432 bytes of text)
// against nearly full memory files: the turns' checks, the lock, the
// document's read, the payload and the receipt's save (write, flush and
// rename included); p50 and p99 in milliseconds.
// FinishOfAFullAnswer: `finish` of an answer of three entries in each list,
// the three forgets each matching an entry, in "review" mode: the answer's
// parse and checks, the items and the view (the claim before each round is
// out of the timing). Aim for both: under 5 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_checks.hpp"
#include "bench/bench_temp_dir.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "voice/persona/tavren_memory_service.hpp"
#include "voice/persona/tavren_reflection.hpp"
#include "voice/persona/tavren_reflection_document.hpp"

namespace {

using vz::bench::must;
using vz::bench::percentile;
using vz::voice::ReviewSpeaker;
using vz::voice::ReviewStartRequest;
using vz::voice::ReviewTurn;
using vz::voice::TavrenMemoryService;
using vz::voice::TavrenMemoryTarget;
using Clock = std::chrono::steady_clock;

const std::string kOwner = "user-bench";
constexpr std::int64_t kNow = 1'700'000'000;

std::string entry(std::string_view head, int i, std::size_t size, char fill) {
  std::string text = std::string(head) + " " + std::to_string(100 + i) + " ";
  text.resize(size, fill);
  return text;
}

// Nearly full files, review switched on for the owner.
TavrenMemoryService ready(const vz::bench::BenchTempDir& folder) {
  const TavrenMemoryService memory = TavrenMemoryService::open(folder.path(), {});
  vz::domain::TavrenPersona on;
  on.memory_enabled = true;
  must(memory.update_persona(on).has_value(), "persona");
  for (int i = 0; i < 43; ++i) {
    must(memory.remember(TavrenMemoryTarget::Notes, entry("Note", i, 47, 'n')).has_value(), "notes");
  }
  for (int i = 0; i < 27; ++i) {
    must(memory.remember(TavrenMemoryTarget::Builder, entry("Fact", i, 48, 'b')).has_value(), "builder");
  }
  memory.with_state([](vz::voice::TavrenMemoryState& state) {
    must(vz::voice::save_reflection(state, kOwner, {.version = 1, .enabled = true, .receipts = {}}).has_value(),
         "document");
  });
  return memory;
}

ReviewStartRequest call_of_128_turns() {
  ReviewStartRequest request{.call_id = vz::core::Uuid::v4(), .turns = {}};
  for (int i = 0; i < 128; ++i) {
    std::string text = "Turn " + std::to_string(i) + " about the release plan and the login tests ";
    text.resize(144, 'w');
    request.turns.push_back({i % 2 == 0 ? ReviewSpeaker::Builder : ReviewSpeaker::Tavren, std::move(text)});
  }
  return request;
}

std::string full_answer() {
  vz::core::Json answer{{"builder", vz::core::Json::array()},
                        {"notes", vz::core::Json::array()},
                        {"forget", vz::core::Json::array()}};
  for (int i = 0; i < 3; ++i) {
    answer["builder"].push_back(entry("Builder fact", i, 290, 'f'));
    answer["notes"].push_back(entry("Own note", i, 290, 'o'));
  }
  answer["forget"].push_back(entry("Note", 0, 47, 'n'));
  answer["forget"].push_back(entry("Note", 1, 47, 'n'));
  answer["forget"].push_back(entry("Fact", 0, 48, 'b'));
  return vz::core::write_json(answer);
}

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

void ClaimOf128Turns(benchmark::State& state) {
  vz::bench::BenchTempDir folder("tavren-review-bench");
  const TavrenMemoryService memory = ready(folder);
  std::vector<double> samples;
  for (auto _ : state) {
    const ReviewStartRequest request = call_of_128_turns();
    samples.push_back(timed_ms([&] {
      auto claimed = vz::voice::claim(memory, kOwner, request, kNow);
      must(claimed.has_value() && claimed->has_value(), "claim");
      benchmark::DoNotOptimize(claimed);
    }));
  }
  report(state, samples);
}
BENCHMARK(ClaimOf128Turns)->Unit(benchmark::kMillisecond)->Iterations(300);

void FinishOfAFullAnswer(benchmark::State& state) {
  vz::bench::BenchTempDir folder("tavren-review-bench");
  const TavrenMemoryService memory = ready(folder);
  const std::optional<std::string> answer = full_answer();
  std::vector<double> samples;
  for (auto _ : state) {
    state.PauseTiming();
    auto claimed = vz::voice::claim(memory, kOwner, call_of_128_turns(), kNow);
    must(claimed.has_value() && claimed->has_value(), "claim");
    const std::uint64_t generation = (*claimed)->generation;
    state.ResumeTiming();
    samples.push_back(timed_ms([&] {
      auto view = vz::voice::finish(memory, kOwner, generation, answer, kNow);
      must(view.has_value() && view->items.size() == 9, "finish");
      benchmark::DoNotOptimize(view);
    }));
  }
  report(state, samples);
}
BENCHMARK(FinishOfAFullAnswer)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
