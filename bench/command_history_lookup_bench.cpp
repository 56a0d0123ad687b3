// Suggestion lookup over a full command history (200,000 commands, the
// cap), as the lookup worker runs it on every typed key: the ranked lookup
// for a prefix in a folder of a project, in a new folder and without a
// folder, with the store's own statements. Reports p50 and p99 of single
// lookups per prefix, in wall time and in the thread's CPU time.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "persistence/history/command_history_service.hpp"
#include "persistence/transaction.hpp"

namespace {

using namespace vz;

constexpr std::int64_t kCommands = 200'000;

struct History {
  std::filesystem::path home;
  core::SystemClock clock;
  core::BlockingPool pool{1};
  std::optional<persistence::HistoryService> service;
  std::vector<std::string> folders;

  History() {
    char pattern[] = "/tmp/vz-history-bench-XXXXXX";
    home = ::mkdtemp(pattern);
    service.emplace(persistence::HistoryService::open(home, pool, clock));
    seed();
  }
  ~History() {
    service.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }

  // A builder's year: a few hundred distinct lines (git, make, cargo, npm,
  // docker, cd, editors) with numbered variants, spread over 40 folders of
  // 8 projects, run on many days.
  void seed() {
    static const char* kStems[] = {"git status",
                                   "git commit -m 'change ",
                                   "git checkout feature/",
                                   "git log --oneline -",
                                   "make test-",
                                   "make build TARGET=",
                                   "cargo build --bin tool",
                                   "cargo test module_",
                                   "npm run script:",
                                   "npm install package-",
                                   "docker compose up service",
                                   "docker build -t image:",
                                   "cd src/module",
                                   "vim src/file_",
                                   "ls -la dir",
                                   "python3 scripts/job_",
                                   "kubectl get pods -n ns",
                                   "ssh host-",
                                   "grep -rn symbol_",
                                   "curl -s https://example.com/api/"};
    std::mt19937_64 random(42);
    const std::int64_t now = clock.now_unix_ms();
    for (int p = 0; p < 8; ++p) {
      const std::filesystem::path project = home / "projects" / fmt::format("p{}", p);
      std::filesystem::create_directories(project / ".git");
      for (int f = 0; f < 5; ++f) {
        const std::filesystem::path folder = project / fmt::format("sub{}", f);
        std::filesystem::create_directories(folder);
        folders.push_back(folder.string());
      }
    }
    service->with_state([&](persistence::HistoryState& state) {
      auto& db = *state.connection;
      auto transaction = persistence::Transaction::begin(db, persistence::TransactionKind::Deferred);
      auto command = db.prepare(
          "INSERT INTO commands (command, cwd, cwd_project_root, shell, exit_code, ts_started, session_id) "
          "VALUES (?1, ?2, ?3, 'zsh', 0, ?4, 's')");
      auto stat = db.prepare(
          "INSERT INTO command_stats (cwd, command, cwd_project_root, total_count, success_count, distinct_days, "
          "last_day, first_used, last_used) VALUES (?1, ?2, ?3, 1, 1, 1, ?4 / 86400000, ?4, ?4) "
          "ON CONFLICT (cwd, command) DO UPDATE SET total_count = total_count + 1, success_count = success_count + 1, "
          "distinct_days = distinct_days + (excluded.last_day > last_day), last_day = max(last_day, "
          "excluded.last_day), "
          "last_used = max(last_used, excluded.last_used)");
      for (std::int64_t i = 0; i < kCommands; ++i) {
        const std::string& folder = folders[random() % folders.size()];
        const std::string root = folder.substr(0, folder.rfind('/'));
        std::string line = kStems[random() % std::size(kStems)];
        line += std::to_string(random() % 400);  // about 8,000 distinct lines
        const std::int64_t when = now - static_cast<std::int64_t>(random() % (180LL * 86'400'000));
        command->reset();
        (void)command->bind_all(line, folder, root, when);
        (void)command->run();
        stat->reset();
        (void)stat->bind_all(folder, line, root, when);
        (void)stat->run();
      }
      (void)transaction->commit();
      (void)db.execute("ANALYZE;");
    });
  }
};

History& history() {
  static History instance;
  return instance;
}

double thread_cpu_micros() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

struct CounterNames {
  const char* p50;
  const char* p99;
  const char* max;
};

void report_percentiles(benchmark::State& state, CounterNames names, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters[names.p50] = micros[micros.size() / 2];
  state.counters[names.p99] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  state.counters[names.max] = micros.back();
}

const char* kPrefixes[] = {"g", "gi", "git ", "git c", "make t", "d", "docker build", "c", "cd src", "zzz"};

// Times single lookups as the lookup worker's blocking task runs them (lock,
// canonical folder, denied-folder check, the reads, ranking, limit 5): wall
// time, and the thread's CPU time, which leaves out waits for a core on a
// busy machine.
void measure(benchmark::State& state, std::optional<std::string> folder) {
  History& h = history();
  const std::string prefix = kPrefixes[state.range(0)];
  std::vector<double> wall;
  std::vector<double> cpu;
  std::size_t found = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_micros();
    auto suggestions = h.service->with_state([&](persistence::HistoryState& s) {
      return persistence::lookup_sync(s, prefix, folder, h.clock.now_unix_ms(), persistence::kSuggestionLimit);
    });
    cpu.push_back(thread_cpu_micros() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    found = suggestions ? suggestions->size() : 0;
    benchmark::DoNotOptimize(suggestions);
  }
  state.SetLabel("prefix '" + prefix + "', " + std::to_string(found) + " suggestions");
  report_percentiles(state, {"p50_us", "p99_us", "max_us"}, wall);
  report_percentiles(state, {"cpu_p50_us", "cpu_p99_us", "cpu_max_us"}, cpu);
}

// In a folder of a project with a history of its own.
void LookupInAFolder(benchmark::State& state) { measure(state, history().folders[7]); }
BENCHMARK(LookupInAFolder)->DenseRange(0, std::size(kPrefixes) - 1)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A folder with no history of its own, outside every project: the
// suggestions come from every other folder.
void LookupInANewFolder(benchmark::State& state) {
  const std::filesystem::path folder = history().home / "fresh";
  std::filesystem::create_directories(folder);
  measure(state, folder.string());
}
BENCHMARK(LookupInANewFolder)->DenseRange(0, std::size(kPrefixes) - 1)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Without a folder only the other folders' sums are read, over every folder.
void LookupWithoutAFolder(benchmark::State& state) { measure(state, std::nullopt); }
BENCHMARK(LookupWithoutAFolder)
    ->DenseRange(0, std::size(kPrefixes) - 1)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
