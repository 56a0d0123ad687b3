// The persona's workspace context on a real tree in a temporary folder: a
// git repository of 512 entries over four levels (3 folders of 10 source
// files each per folder, 32 more files at the top, and ".git") with a ".gitignore" in
// every folder and the repository's own exclude file.
//
// SearchOf512EntryTree: a "search" that matches nothing, so the whole tree
//   is walked (every entry through the path policy, every source file read,
//   redacted and searched); aim under 40 ms, a tenth of the walk's 400 ms.
// PolicyOf512EntryTree: `permitted` alone on every entry of the tree with
//   the cache of one walk (each folder's ignore file read once, matched for
//   every path below it): the policy's share of the search.
// IgnoreFileOfTheTree: one of the tree's ignore files applied to a path
//   four levels deep, the matching part of the policy's work.
// HostileIgnoreFileAtItsBudget: an ignore file of alternating stars
//   against a 400-byte name, refused when its 100,000 steps run out: the
//   most matching one ignore file can cost.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_checks.hpp"
#include "bench/bench_temp_dir.hpp"
#include "libs/core/clock.hpp"
#include "voice/persona/voice_context.hpp"
#include "voice/persona/voice_context_policy.hpp"

namespace {

namespace fs = std::filesystem;
namespace context = vz::voice::voice_context;
using vz::bench::BenchTempDir;
using vz::bench::must;

constexpr std::string_view kIgnoreFile =
    "# build output\n*.log\n/out\ntmp/\n**/cache/*.bin\nnode-*.txt\ndocs/**/draft.md\n!keep.rs\n";

// (Built with append: g++ 12 warns falsely about "d" + std::to_string.)
std::string numbered(std::string_view prefix, int number, std::string_view suffix) {
  std::string name(prefix);
  name.append(std::to_string(number)).append(suffix);
  return name;
}

void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::string source_text(int number) {
  std::string text;
  for (int line = 0; line < 12; ++line) {
    text.append("fn step_").append(std::to_string(number * 100 + line)).append("() { run(); }\n");
  }
  return text;
}

// A folder at `depth` (0 the root) with its ignore file, ten source files
// and, above the last level, three folders more.
void make_folder(const fs::path& folder, int depth, int& files) {
  fs::create_directories(folder);
  write(folder / ".gitignore", kIgnoreFile);
  for (int i = 0; i < 10; ++i) write(folder / numbered("unit_", i, ".rs"), source_text(files++));
  if (depth == 3) return;
  for (int i = 0; i < 3; ++i) make_folder(folder / numbered("part", i, ""), depth + 1, files);
}

struct ContextTree {
  BenchTempDir dir{"voice-context"};
  fs::path root = fs::canonical(dir.path()) / "work";
  std::vector<fs::path> entries;

  ContextTree() {
    int files = 0;
    make_folder(root, 0, files);
    for (int i = 0; i < 32; ++i) write(root / numbered("top_", i, ".md"), source_text(files++));
    must(std::system(("git init -q '" + root.string() + "'").c_str()) == 0, "git init");
    write(root / ".git" / "info" / "exclude", kIgnoreFile);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == root / ".git") {
        it.disable_recursion_pending();
        continue;
      }
      entries.push_back(it->path());
    }
    // 40 folders' ignore files, 432 source files and 39 folders: with
    // ".git", the walk examines 512 entries.
    must(entries.size() == 40 + 432 + 39, "the tree");
  }
};

void SearchOf512EntryTree(benchmark::State& state) {
  ContextTree tree;
  const vz::core::SystemClock clock;
  context::VoiceContextRequest request;
  request.operation = "search";
  request.query = "no such text";
  for (auto _ : state) {
    auto answer = context::retrieve(tree.root, request, clock);
    must(answer.has_value() && (*answer)["matches"].empty() && !(*answer)["partial"].get<bool>(), "search");
  }
}

void PolicyOf512EntryTree(benchmark::State& state) {
  ContextTree tree;
  std::size_t admitted = 0;
  for (auto _ : state) {
    admitted = 0;
    context::PolicyCache cache;  // as one walk keeps it
    for (const fs::path& entry : tree.entries) admitted += context::permitted(tree.root, entry, &cache);
  }
  must(admitted == 432 + 39, "every file and folder but the hidden ignore files");
}

void IgnoreFileOfTheTree(benchmark::State& state) {
  const std::vector<std::string> below = {"part1", "part2", "part0", "unit_7.rs"};
  for (auto _ : state) {
    must(!context::ignore::refuses(kIgnoreFile, below), "admitted");
  }
}

void HostileIgnoreFileAtItsBudget(benchmark::State& state) {
  std::string hostile;
  for (int i = 0; i < 40; ++i) hostile += "*a*b*a*b*a*b*a*b*c\n";
  const std::vector<std::string> below = {std::string(200, 'a') + std::string(200, 'b')};
  for (auto _ : state) {
    must(context::ignore::refuses(hostile, below), "refused at the budget");
  }
}

}  // namespace

BENCHMARK(SearchOf512EntryTree)->Unit(benchmark::kMillisecond);
BENCHMARK(PolicyOf512EntryTree)->Unit(benchmark::kMillisecond);
BENCHMARK(IgnoreFileOfTheTree)->Unit(benchmark::kMicrosecond);
BENCHMARK(HostileIgnoreFileAtItsBudget)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
