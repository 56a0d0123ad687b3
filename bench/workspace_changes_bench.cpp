// The changes pane's parsing and masking on the largest outputs a read can
// take, and a changes read, a stage and a rejection against real git.
//
//   StatusParse: parse_porcelain_z on 4 MiB of status records (aim: < 20 ms).
//   DiffParseAndMask: parse_unified_diff plus masking, 4,000 lines (< 5 ms).
//   Rejection: GitWrite's message from 4 MiB of standard error, four
//     spellings of the repository top (< 10 ms).
//   ReadChangesOf10000Untracked: read_changes of a real repository holding
//     10,000 untracked files (git's own time dominates).
//   GitStatusAlone: git's status of that repository by itself, for scale.
//   Stage512Paths: one stage of 512 paths in a real repository.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "bench/bench_checks.hpp"
#include "bench/bench_git_repository.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "libs/process/child_reaper.hpp"
#include "terminals/changes/file_diff.hpp"
#include "terminals/changes/git_write.hpp"
#include "terminals/changes/workspace_changes_service.hpp"
#include "tests/support/async_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace changes = vz::terminals::changes;
using vz::bench::must;
using vz::bench::RepositoryBench;

void StatusParse(benchmark::State& state) {
  std::string output;
  for (int i = 0; output.size() < 4'194'304 - 64; ++i) {
    output += (i % 7 == 0 ? "R  src/renamed/file" : "?? src/untracked/some/deeper/folder/file");
    output += std::to_string(i) + ".txt";
    output.push_back('\0');
    if (i % 7 == 0) output += "src/old/file" + std::to_string(i) + ".txt" + std::string(1, '\0');
  }
  for (auto _ : state) benchmark::DoNotOptimize(changes::parse_porcelain_z(output));
}
BENCHMARK(StatusParse)->Unit(benchmark::kMillisecond);

void DiffParseAndMask(benchmark::State& state) {
  std::string text = "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -1,2000 +1,2000 @@\n";
  for (int i = 0; i < 3'995; ++i) {
    text += i % 3 == 0 ? "-" : i % 3 == 1 ? "+" : " ";
    text += "    const auto value = compute(argument_" + std::to_string(i) + ", \"https://host/path\"); // note\n";
  }
  for (auto _ : state) {
    changes::FileDiffView view = changes::parse_unified_diff(text);
    changes::redact_diff(view);
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(DiffParseAndMask)->Unit(benchmark::kMillisecond);

void Rejection(benchmark::State& state) {
  const std::vector<std::string> spellings = {"/home/builder/projects/velmora-repository",
                                              "/home/builder/projects/velmora", "/srv/mirror/velmora", "/tmp/velmora"};
  changes::GitOutput output;
  output.exit_code = 1;
  for (int i = 0; output.stderr_bytes.size() < 4'194'304 - 200; ++i) {
    output.stderr_bytes += "error: " + spellings[i % 4] + "/src/file" + std::to_string(i) +
                           ".cpp: could not apply 'https://user:pw@host/x' token ghp_abcdefghijklmnop\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(changes::rejection_text(output, spellings));
}
BENCHMARK(Rejection)->Unit(benchmark::kMillisecond);

const vz::core::Uuid kWorkspace = vz::core::Uuid::v4();

void ReadChangesOf10000Untracked(benchmark::State& state) {
  RepositoryBench bench(10'000);
  for (auto _ : state) {
    auto view = bench.run(bench.service().read_changes(kWorkspace, bench.repo().string()));
    must(view.has_value() && view->files.size() == 10'000, "read_changes");
  }
}
BENCHMARK(ReadChangesOf10000Untracked)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void GitStatusAlone(benchmark::State& state) {
  RepositoryBench bench(10'000);
  for (auto _ : state) bench.shell("git status --porcelain=v1 -z --untracked-files=all > /dev/null");
}
BENCHMARK(GitStatusAlone)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void Stage512Paths(benchmark::State& state) {
  RepositoryBench bench(512);
  std::vector<std::string> paths;
  for (int i = 0; i < 512; ++i) paths.push_back("dir" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt");
  for (auto _ : state) {
    state.PauseTiming();
    bench.shell("git reset -q");
    state.ResumeTiming();
    auto view = bench.run(bench.service().stage(kWorkspace, bench.repo().string(), paths));
    must(view.has_value(), "stage");
  }
}
BENCHMARK(Stage512Paths)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
