// Agent homes under load.
//
// RefreshFullHome: one snapshot refresh of a home holding 512 skills with
// 8 MiB of skill text in all (16 KiB each) plus full memory files, the
// previous snapshot given, as every turn start does it; p50 and p99 in
// milliseconds (aim: under 50 ms).
// WriteMemory: one compare-and-swap write of a 2,000-character MEMORY.md,
// flushed to disk; p50 and p99 in milliseconds and the share of the time
// spent in fsync.
// TombstoneOverBudget: tombstoning a folder of 262,145 entries, one more
// than a removal may spend, so the tombstone stays for a later sweep (the
// size the test suite cannot afford); then the sweep that finishes it.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_checks.hpp"
#include "agents/mind/agent_home_files.hpp"
#include "agents/mind/agent_mind_disk.hpp"
#include "libs/core/uuid.hpp"

namespace {

using vz::bench::percentile;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Folder {
 public:
  Folder() {
    path_ = fs::temp_directory_path() / ("vz-mind-bench-" + vz::core::Uuid::v4().to_string());
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Counts the time spent in fsync.
class TimedSyscalls final : public vz::agents::HomeSyscalls {
 public:
  int fsync(int fd) const override {
    const auto start = Clock::now();
    const int r = vz::agents::HomeSyscalls::fsync(fd);
    fsync_time += Clock::now() - start;
    return r;
  }
  mutable Clock::duration fsync_time{};
};

void RefreshFullHome(benchmark::State& state) {
  Folder folder;
  auto disk = vz::agents::AgentMindDisk::open(folder.path());
  if (!disk) throw std::runtime_error("open");
  const vz::core::Uuid agent = vz::core::Uuid::v4();
  auto home = (*disk)->ensure_home(agent);
  if (!home) throw std::runtime_error("home");
  for (int i = 0; i < 512; ++i) {
    const std::string id = "skill-" + std::to_string(i);
    fs::create_directories(home->skills / id);
    std::string text = "---\nname: Skill " + std::to_string(i) + "\ndescription: Bench\n---\n";
    text.resize(16'384, 'x');
    std::ofstream(home->skills / id / "SKILL.md", std::ios::binary) << text;
  }
  std::ofstream(home->memory, std::ios::binary) << std::string(200'000, 'm');
  std::ofstream(home->user, std::ios::binary) << std::string(5'000, 'u');
  auto previous = (*disk)->refresh(agent, nullptr);
  if (!previous || previous->skills.size() != 512) throw std::runtime_error("refresh");
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto snapshot = (*disk)->refresh(agent, &*previous);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(RefreshFullHome)->Unit(benchmark::kMillisecond)->Iterations(200);

void WriteMemory(benchmark::State& state) {
  Folder folder;
  TimedSyscalls sys;
  auto disk = vz::agents::AgentMindDisk::open(folder.path(), sys);
  if (!disk) throw std::runtime_error("open");
  const vz::core::Uuid agent = vz::core::Uuid::v4();
  std::string revision = vz::agents::sha256_revision("");
  std::vector<double> samples;
  Clock::duration total{};
  sys.fsync_time = {};
  int round = 0;
  for (auto _ : state) {
    std::string text = std::to_string(round++) + " " + std::string(1'990, 'm');
    const auto start = Clock::now();
    auto stored = (*disk)->write_memory(agent, vz::domain::MemoryTarget::Memory, text, revision, false, 2'200);
    const auto took = Clock::now() - start;
    if (!stored) throw std::runtime_error("write");
    total += took;
    samples.push_back(std::chrono::duration<double, std::milli>(took).count());
    revision = vz::agents::sha256_revision(*stored);
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["fsync_share"] =
      total.count() == 0 ? 0 : static_cast<double>(sys.fsync_time.count()) / static_cast<double>(total.count());
}
BENCHMARK(WriteMemory)->Unit(benchmark::kMillisecond)->Iterations(300);

void TombstoneOverBudget(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    fs::create_directories(folder.path() / "big");
    const int big = ::open((folder.path() / "big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::size_t i = 0; i <= vz::agents::kTreeRemovalBudget; ++i) {
      const int fd = ::openat(big, std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("create");
      ::close(fd);
    }
    ::close(big);
    const int root = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    ::fstat(root, &st);
    const vz::agents::DirectoryGuard parent{vz::core::UniqueFd(root), st.st_dev, st.st_ino};
    const vz::agents::HomeFiles files;
    state.ResumeTiming();
    auto cleaned = files.tombstone_directory("big", parent, nullptr);
    if (!cleaned || *cleaned) throw std::runtime_error("the tombstone should wait for a sweep");
    auto swept = files.sweep_component_tombstones(parent, "big");
    if (!swept || !*swept) throw std::runtime_error("sweep");
  }
}
BENCHMARK(TombstoneOverBudget)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
