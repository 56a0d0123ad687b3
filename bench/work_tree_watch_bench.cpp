// The changes pane's watch of a work tree against the read it saves, on a
// clean repository of 50,000 committed files in 2,611 folders:
//
//   GitStatusOf50000Files: git's status of the tree by itself, for scale.
//   ReadChangesOf50000Files: one changes read, as the pane's refresh runs it.
//   WatchStartOf50000Files: a watch set up (its git runs and its walk) and
//     its first answer, then ended; paid once each time the pane opens.
//   WatchNewsOf50000Files: from a file written to the watch's answer.
//
// Each reports real time and, as "cpu_ms", the processor time of the whole
// process and of the git runs it waited for, per iteration. A watch that has
// no news costs nothing but a look once a second whether it is still waited
// on.

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "bench/bench_checks.hpp"
#include "bench/bench_git_repository.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/uuid.hpp"
#include "terminals/changes/work_tree_watch.hpp"
#include "terminals/changes/workspace_changes_service.hpp"
#include "tests/support/async_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace changes = vz::terminals::changes;
using namespace std::chrono_literals;
using vz::bench::must;
using vz::bench::RepositoryBench;

const vz::core::Uuid kWorkspace = vz::core::Uuid::v4();

// 10 × 10 × 25 folders of 20 files each, committed; made once, removed at
// the program's end.
RepositoryBench& large_repository() {
  static RepositoryBench bench(0);
  static const bool made = [] {
    for (int a = 0; a < 10; ++a) {
      for (int b = 0; b < 10; ++b) {
        for (int c = 0; c < 25; ++c) {
          const fs::path folder =
              bench.repo() / ("src" + std::to_string(a)) / ("mod" + std::to_string(b)) / ("pkg" + std::to_string(c));
          fs::create_directories(folder);
          for (int f = 0; f < 20; ++f) std::ofstream(folder / ("file" + std::to_string(f) + ".txt")) << f << "\n";
        }
      }
    }
    bench.shell("git add -A && git commit -q -m files && git status > /dev/null");
    return true;
  }();
  (void)made;
  return bench;
}

// Processor milliseconds of this process and of its reaped children so far.
double cpu_ms() {
  const auto ms = [](const rusage& usage) {
    return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0) +
           (static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0);
  };
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return ms(self) + ms(children);
}

// Times the loop's iterations in processor time as well.
class CpuCounter {
 public:
  explicit CpuCounter(benchmark::State& state) : state_(state), start_(cpu_ms()) {}
  ~CpuCounter() {
    state_.counters["cpu_ms"] =
        (cpu_ms() - start_) / static_cast<double>(std::max<benchmark::IterationCount>(1, state_.iterations()));
  }
  CpuCounter(const CpuCounter&) = delete;
  CpuCounter& operator=(const CpuCounter&) = delete;

 private:
  benchmark::State& state_;
  double start_;
};

// A watch's loop, clock and pool over the large repository.
struct Watching {
  // Outlives the pool, which may still hand it a walk's end.
  boost::asio::io_context io;
  vz::core::SystemClock clock;
  vz::core::BlockingPool blocking{2};
  changes::WorkspaceChangesService service = large_repository().service();

  changes::WorkTreeWatchView wait(changes::WorkTreeWatches& watches, std::uint64_t seen) {
    return vz::testing::run_to_completion(io, watches.wait(kWorkspace, large_repository().repo(), seen, 10s));
  }
};

void GitStatusOf50000Files(benchmark::State& state) {
  RepositoryBench& bench = large_repository();
  CpuCounter cpu(state);
  for (auto _ : state)
    bench.shell("git -c core.fsmonitor=false status --porcelain=v1 -z --untracked-files=all > /dev/null");
}
BENCHMARK(GitStatusOf50000Files)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReadChangesOf50000Files(benchmark::State& state) {
  RepositoryBench& bench = large_repository();
  CpuCounter cpu(state);
  for (auto _ : state) {
    auto view = bench.run(bench.service().read_changes(kWorkspace, bench.repo().string()));
    must(view.has_value() && view->files.empty(), "read_changes");
  }
}
BENCHMARK(ReadChangesOf50000Files)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void WatchStartOf50000Files(benchmark::State& state) {
  large_repository();
  Watching watching;
  CpuCounter cpu(state);
  for (auto _ : state) {
    changes::WorkTreeWatches watches(watching.io.get_executor(), watching.clock, watching.blocking, watching.service);
    must(watching.wait(watches, 0).watching, "the watch");
  }
}
BENCHMARK(WatchStartOf50000Files)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void WatchNewsOf50000Files(benchmark::State& state) {
  const fs::path written = large_repository().repo() / "src4" / "mod5" / "pkg6" / "written.txt";
  // Made before the watch, each round's write is one notice: its close.
  std::ofstream(written) << "0\n";
  Watching watching;
  changes::WorkTreeWatches watches(watching.io.get_executor(), watching.clock, watching.blocking, watching.service);
  std::uint64_t seen = watching.wait(watches, 0).generation;
  CpuCounter cpu(state);
  int round = 0;
  for (auto _ : state) {
    std::ofstream(written) << ++round << "\n";
    const changes::WorkTreeWatchView view = watching.wait(watches, seen);
    must(view.generation != seen, "news of the write");
    seen = view.generation;
  }
  fs::remove(written);
}
BENCHMARK(WatchNewsOf50000Files)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
