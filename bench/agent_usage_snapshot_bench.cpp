// The usage snapshot over a home folder of 5,000 Claude Code session logs
// totalling 1 GiB, spread over 50 project folders, each log spanning two
// days (in UTC) of June 2025.
//
// ColdScan: no cache file; the scan parses until its 256 MiB byte budget is
// spent and writes the cache (the cache file is removed before each pass).
// WarmScan: every log already in the cache and nothing changed since: the
// walk, the cache read and the aggregation, with nothing parsed and nothing
// written (aim: under 100 ms). WarmCacheRead: the cache file's read alone.
// PlainRead: the reference of ColdScan, the same logs read in the same
// 256 MiB with nothing done with the bytes (aim: ColdScan within 3 times).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "agents/usage/parsers/open_code_usage.hpp"
#include "agents/usage/usage_cache.hpp"
#include "agents/usage/usage_snapshot.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vz::agents::agent_usage;

constexpr int kFiles = 5'000;
constexpr int kProjects = 50;
constexpr std::uint64_t kTotalBytes = 1'073'741'824;
constexpr UsageInstant kNow{.seconds = 1'749'902'400, .nanos = 0};

struct UsageHome {
  fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "vz-usage-snapshot-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  fs::path home = root / "home";
  fs::path data = root / "data";
  fs::path cache = data / kUsageCacheFileName;

  UsageHome() {
    fs::create_directories(data);
    const std::string filler = fmt::format(
        R"({{"type":"user","message":{{"role":"user","content":"{}"}},"timestamp":"2025-06-14T10:00:03.000Z"}})",
        std::string(900, 'x'));
    for (int file = 0; file < kFiles; ++file) {
      const fs::path folder = home / ".claude/projects" / fmt::format("project-{:02}", file % kProjects);
      fs::create_directories(folder);
      std::ofstream out(folder / fmt::format("session-{:04}.jsonl", file), std::ios::binary);
      std::uint64_t written = 0;
      for (int line = 0; written < kTotalBytes / kFiles; ++line) {
        const std::string text =
            line % 10 == 0
                ? fmt::format(
                      R"({{"type":"assistant","requestId":"req_{}_{}","message":{{"id":"msg_{}_{}","model":"claude-sonnet-4","usage":{{"input_tokens":12,"cache_read_input_tokens":4000,"output_tokens":300}}}},"timestamp":"2025-06-{:02}T10:00:00.000Z"}})",
                      file, line, file, line, 1 + file % 27 + line % 2) +
                      "\n"
                : filler + "\n";
        out << text;
        written += text.size();
      }
    }
  }
  ~UsageHome() { fs::remove_all(root); }

  AgentUsageSnapshot snapshot() const { return snapshot_from_disk(home, data, cache, kNow, UsageZone::utc()); }
};

const UsageHome& usage_home() {
  static const UsageHome instance;
  return instance;
}

void ColdScan(benchmark::State& state) {
  const UsageHome& home = usage_home();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(home.cache);
    state.ResumeTiming();
    benchmark::DoNotOptimize(home.snapshot());
  }
}
BENCHMARK(ColdScan)->Unit(benchmark::kMillisecond)->Iterations(3);

void WarmScan(benchmark::State& state) {
  const UsageHome& home = usage_home();
  // Each scan parses what its budget allows: a few passes fill the cache.
  for (int pass = 0; pass < 8 && home.snapshot().refresh_incomplete; ++pass) {
  }
  if (home.snapshot().refresh_incomplete) state.SkipWithError("the cache did not fill");
  for (auto _ : state) benchmark::DoNotOptimize(home.snapshot());
  state.counters["files"] = static_cast<double>(load_usage_cache(home.cache).files.size());
}
BENCHMARK(WarmScan)->Unit(benchmark::kMillisecond);

void PlainRead(benchmark::State& state) {
  const UsageHome& home = usage_home();
  std::vector<fs::path> logs;
  for (const auto& entry : fs::recursive_directory_iterator(home.home)) {
    if (entry.is_regular_file()) logs.push_back(entry.path());
  }
  std::vector<char> buffer(65'536);
  for (auto _ : state) {
    std::uint64_t read = 0;
    for (const fs::path& log : logs) {
      if (read >= kScanBudgetBytes) break;
      const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) read += static_cast<std::uint64_t>(got);
      ::close(fd);
    }
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(PlainRead)->Unit(benchmark::kMillisecond);

// The part of the warm scan that reads the cache file (after WarmScan).
void WarmCacheRead(benchmark::State& state) {
  const UsageHome& home = usage_home();
  for (auto _ : state) benchmark::DoNotOptimize(load_usage_cache(home.cache));
  state.counters["bytes"] = static_cast<double>(fs::file_size(home.cache));
}
BENCHMARK(WarmCacheRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
