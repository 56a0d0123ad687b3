// Planning a full profile folder of the older Mac application: 4,096 Agents,
// 4,096 routines and 4,096 chats (each source at its row bound), against an
// empty target and against one that already holds every source id, so that
// every id is derived. Beside the whole plan, the pre-scan of the three row
// sources and the two hashing steps (the fingerprint, and deriving the ids
// of 12,288 rows) are measured alone, to show their shares.

#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include <fmt/format.h>

#include "import/profile_folder/legacy_import_planner.hpp"

namespace {

namespace legacy = vz::import;

constexpr std::int64_t kNow = 1'735'689'600'000;
constexpr int kRows = 4'096;

// Agents, routines and chats use kinds 1, 2 and 3. The function is pure, so target() and
// DeriveTwelveThousandIds can rebuild exactly the ids in the folder's texts without reading them
// back.
std::string id(int kind, int n) { return fmt::format("{:08x}-{:04x}-4000-8000-000000000000", n, kind); }

struct Folder {
  std::string agents = "[";
  std::string routines = "[";
  std::string chats = "[";

  // Row `n` of the three sources belongs together: routine `n` names Agent `n`, and chat `n` names
  // both. Every reference therefore resolves within the folder.
  Folder() {
    for (int n = 0; n < kRows; ++n) {
      const std::string_view comma = n == 0 ? "" : ",";
      // The project number wraps at 64, so Agents 0 and 64 share the place project-0. There are 64
      // distinct places over the 4,096 Agents.
      agents += fmt::format(
          R"({}{{"id":"{}","name":"Agent {}","brief":"Reviews pull requests and keeps the notes tidy.",)"
          R"("engine":"codex","createdAt":"2024-01-02T00:00:00Z","defaultMode":"readOnly",)"
          R"("disabledPluginIDs":["github"],"places":["/Users/ana/code/project-{}"]}})",
          comma, id(1, n), n, n % 64);
      routines += fmt::format(
          R"({}{{"id":"{}","agentID":"{}","name":"Daily review","prompt":"Review the open pull requests.",)"
          R"("cadence":{{"kind":"clock","hour":9,"minute":30,"weekdays":[2,3,4,5,6]}},)"
          R"("createdAt":"2024-01-03T00:00:00Z","nextRunAt":"2030-01-01T09:30:00Z"}})",
          comma, id(2, n), id(1, n));
      // The doubled braces come out as three empty objects, so a chat has three items but no
      // transcript text to scan.
      chats += fmt::format(
          R"({}{{"id":"{}","profileID":"{}","routineID":"{}","provider":"codex","mode":"fullAccess",)"
          R"("title":"Review {}","items":[{{}},{{}},{{}}],"createdAt":"2024-01-04T09:30:00Z",)"
          R"("updatedAt":"2024-01-04T10:00:00Z"}})",
          comma, id(3, n), id(1, n), id(2, n), n);
    }
    agents += "]";
    routines += "]";
    chats += "]";
  }

  legacy::LegacyImportSources sources() const {
    return {.agents = agents, .workspaces = std::nullopt, .routines = routines, .chats = chats};
  }
};

const Folder& folder() {
  static const Folder built;
  return built;
}

// With `every_id_taken` false the target holds only the time. Otherwise it holds the ids that the
// folder uses, so no row can keep its own and each needs a new one.
legacy::LegacyImportTarget target(bool every_id_taken) {
  legacy::LegacyImportTarget out{.now_unix_ms = kNow};
  if (!every_id_taken) return out;
  for (int n = 0; n < kRows; ++n) {
    out.agent_ids.insert(vz::core::Uuid::parse(id(1, n)).value());
    out.routine_ids.insert(vz::core::Uuid::parse(id(2, n)).value());
    out.chat_ids.insert(vz::core::Uuid::parse(id(3, n)).value());
  }
  return out;
}

// Called after the timing loop, when the iteration count is final. The sum covers the three row
// texts, so the plan, the pre-scan and the fingerprint report throughput over the same bytes and
// can be compared.
void set_bytes(benchmark::State& state) {
  const Folder& f = folder();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(f.agents.size() + f.routines.size() + f.chats.size()));
}

void PlanFullFolder(benchmark::State& state) {
  const bool taken = state.range(0) != 0;
  // Made once before the loop: parsing and inserting 12,288 ids would otherwise be part of the
  // measured time.
  const legacy::LegacyImportTarget base = target(taken);
  for (auto _ : state) {
    auto plan = legacy::plan_legacy_import(folder().sources(), base);
    // The counts must be full in both variants, since a taken id has to lead to a renamed row, not
    // a missing one.
    if (!plan || plan->agents.size() != kRows || plan->routines.size() != kRows || plan->chats.size() != kRows) {
      state.SkipWithError("the folder was not planned whole");
      return;
    }
    benchmark::DoNotOptimize(plan);
  }
  set_bytes(state);
}
BENCHMARK(PlanFullFolder)->ArgName("every_id_taken")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void PrescanThreeSources(benchmark::State& state) {
  const Folder& f = folder();
  for (auto _ : state) {
    for (const std::string* text : {&f.agents, &f.routines, &f.chats}) {
      auto count = legacy::prescan_legacy_rows(*text);
      benchmark::DoNotOptimize(count);
    }
  }
  set_bytes(state);
}
BENCHMARK(PrescanThreeSources)->Unit(benchmark::kMillisecond);

void Fingerprint(benchmark::State& state) {
  for (auto _ : state) {
    auto fingerprint = legacy::legacy_import_fingerprint(folder().sources());
    benchmark::DoNotOptimize(fingerprint);
  }
  set_bytes(state);
}
BENCHMARK(Fingerprint)->Unit(benchmark::kMillisecond);

// 12,288 ids whose preferred id is taken: one derived candidate each.
void DeriveTwelveThousandIds(benchmark::State& state) {
  // A fixed text, so no fingerprint is computed here and its cost stays in the Fingerprint
  // benchmark.
  const std::string fingerprint(64, 'a');
  for (auto _ : state) {
    // Starts empty in each iteration, so lookups run against a set that grows in the same way each
    // time.
    std::set<vz::core::Uuid> taken;
    for (int n = 0; n < 3 * kRows; ++n) {
      // One counter walks all three kinds: the quotient gives the kind and the remainder the row.
      // n = 5,000 gives 5,000 / 4,096 + 1 = 2 and row 904, so routine 904.
      const auto preferred = vz::core::Uuid::parse(id(n / kRows + 1, n % kRows)).value();
      // Must come before allocate_id: the preferred id has to be in the set already for a derived
      // one to be needed.
      taken.insert(preferred);
      // The name is the 16 raw bytes, not the text form. The length is given because the bytes
      // contain zeros, and a C string would end at the first.
      const std::string name(reinterpret_cast<const char*>(preferred.bytes().data()), 16);
      auto derived = legacy::allocate_id("agent", name, preferred, fingerprint, taken);
      benchmark::DoNotOptimize(derived);
    }
  }
}
BENCHMARK(DeriveTwelveThousandIds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
