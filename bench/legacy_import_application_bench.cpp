// Building the import application of a full profile folder: 4,096 chats
// (the archive's row bound) with their transcripts of 8 items each, owned by
// 64 Agents with a routine each. Beside the whole build, the parse of the
// chats text alone and the build without a chat archive show the shares of
// the archive's parse and of the transcript conversion.

#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "import/profile_folder/legacy_import_planner.hpp"
#include "import/profile_folder/legacy_import_service.hpp"

namespace {

namespace legacy = vz::import;

// Handed to the planner as now_unix_ms, so it is in milliseconds. It lies after the rows'
// createdAt dates in 2024 and before the routines' nextRunAt in 2030.
constexpr std::int64_t kNow = 1'735'689'600'000;
constexpr int kChats = 4'096;
constexpr int kAgents = 64;
constexpr int kItems = 8;

// The row number fills the first group and the kind the second: id(3, 10) is
// 0000000a-0003-4000-8000-000000000000. Rows of different kinds therefore never share an id, even
// with equal numbers.
std::string id(int kind, int n) { return fmt::format("{:08x}-{:04x}-4000-8000-000000000000", n, kind); }

struct ArchivedFolder {
  std::string agents = "[";
  std::string routines = "[";
  std::string chats = "[";  // the planner's view: rows with an item count
  std::string archive = "[";
  legacy::LegacyImportPlan plan;

  // The texts begin with their opening bracket and are closed only after the last row, so the plan
  // has to be made last; before that none of them is valid JSON.
  ArchivedFolder() {
    for (int n = 0; n < kAgents; ++n) {
      const std::string_view comma = n == 0 ? "" : ",";
      agents += fmt::format(R"({}{{"id":"{}","name":"Agent {}","engine":"codex","createdAt":"2024-01-02T00:00:00Z"}})",
                            comma, id(1, n), n);
      routines += fmt::format(
          R"({}{{"id":"{}","agentID":"{}","name":"Daily review","prompt":"Review the open pull requests.",)"
          R"("cadence":{{"kind":"clock","hour":9,"minute":30,"weekdays":[2,3,4,5,6]}},)"
          R"("createdAt":"2024-01-03T00:00:00Z","nextRunAt":"2030-01-01T09:30:00Z"}})",
          comma, id(2, n), id(1, n));
    }
    for (int n = 0; n < kChats; ++n) add_chat(n);
    agents += "]";
    routines += "]";
    chats += "]";
    archive += "]";
    // The archive text is left out here: the planner sees the chats view, and the archive goes to
    // application_from_plan later. value() throws if the plan was refused, so a folder never
    // exists without its plan.
    plan = legacy::plan_legacy_import({agents, std::nullopt, routines, chats}, {.now_unix_ms = kNow}).value();
  }

  // Writes chat `n` into both views under the same id and with the same items, which lets an
  // archive row be matched to its planned chat.
  void add_chat(int n) {
    const std::string_view comma = n == 0 ? "" : ",";
    std::string items;
    for (int i = 0; i < kItems; ++i) {
      items += fmt::format(
          R"({}{{"id":"item-{}","kind":"{}","text":"Line {} of the transcript, with some words in it to read.",)"
          R"("createdAt":"2024-01-04T09:30:{:02}.250Z"}})",
          i == 0 ? "" : ",", i, i % 2 == 0 ? "user" : "assistant", i, i);
    }
    // The remainder deals the chats out evenly: chat 70 goes to Agent 6, and each of the 64 Agents
    // gets 64 chats.
    chats += fmt::format(
        R"({}{{"id":"{}","profileID":"{}","provider":"codex","title":"Review {}","items":[{}],)"
        R"("createdAt":"2024-01-04T09:30:00Z","updatedAt":"2024-01-04T10:00:00Z"}})",
        comma, id(3, n), id(1, n % kAgents), n, items);
    archive += fmt::format(R"({}{{"id":"{}","titleOrigin":"manual","model":"gpt-5","items":[{}]}})", comma, id(3, n),
                           items);
  }
};

// Built on the first call and shared by both benchmarks. They call it ahead of their loops, so
// building the texts and the plan isn't timed.
const ArchivedFolder& folder() {
  static const ArchivedFolder built;
  return built;
}

void BuildApplication(benchmark::State& state) {
  const bool with_archive = state.range(0) != 0;
  const ArchivedFolder& f = folder();
  // Guards the comparison: if the planner had dropped chats, both variants would be measured on a
  // smaller folder than the constants say.
  if (f.plan.chats.size() != kChats) {
    state.SkipWithError("the folder was not planned whole");
    return;
  }
  for (auto _ : state) {
    auto application = legacy::application_from_plan(
        f.plan, kNow, with_archive ? std::optional<std::string_view>(f.archive) : std::nullopt);
    // Metadata is expected for all 4,096 chats in either variant, but transcripts only with the
    // archive: 4,096 with it and 0 without.
    if (!application || application->chat_metadata.size() != kChats ||
        application->chats.size() != (with_archive ? kChats : 0u)) {
      state.SkipWithError("the application was not built whole");
      return;
    }
    benchmark::DoNotOptimize(application);
  }
  // The throughput refers to archive bytes alone, so the variant without the archive reports zero
  // bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(with_archive ? f.archive.size() : 0));
}
BENCHMARK(BuildApplication)->ArgName("with_archive")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void ParseChatArchive(benchmark::State& state) {
  const ArchivedFolder& f = folder();
  for (auto _ : state) {
    // Parsed under the import's own bound for an archive file, not the parser's default limits.
    auto parsed = vz::core::parse_json(f.archive, vz::core::JsonLimits{.max_bytes = legacy::kMaxLegacyArchiveFileBytes});
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.archive.size()));
}
BENCHMARK(ParseChatArchive)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
