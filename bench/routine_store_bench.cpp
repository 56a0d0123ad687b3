// The routine store under load, on a real main database file.
//
// DueScan: `list_due_routine_occurrences` over 4,096 due routines of 200
// Agents, p50 and p99 in milliseconds (aim: p99 under 10 ms).
// ClaimRun: one routine run claim (the Agent's book, the new chat and the
// receipt written in one transaction and read back), p50 and p99 in
// milliseconds, and the share of the claims' time that their commits took
// (commit_share; SQLite's own timing of each "COMMIT" statement); the run
// is settled between claims, untimed.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent/agent_profile.hpp"
#include "domain/chat/chat_thread.hpp"
#include "domain/routine/routine_book.hpp"
#include "persistence/agent_routine_store.hpp"
#include "persistence/agent_store.hpp"
#include "persistence/database.hpp"
#include "persistence/routine_run_receipts.hpp"

namespace {

using vz::core::Uuid;
using vz::domain::Routine;
using vz::domain::RoutineBook;
using vz::persistence::Database;

constexpr int kAgents = 200;
constexpr int kRoutines = 4'096;
constexpr std::int64_t kCreated = 1'600'000'000'000;

class RoutineBenchDir {
 public:
  RoutineBenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-routine-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~RoutineBenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

Uuid numbered(const char* prefix, int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%s-0000-4000-8000-%012d", prefix, n);
  return *Uuid::parse(text);
}

Routine bench_routine(int agent, int n) {
  Routine routine;
  routine.id = numbered("b0000000", n);
  routine.agent_id = numbered("a0000000", agent);
  routine.name = "Routine " + std::to_string(n);
  routine.prompt = "Summarise the inbox and list what needs an answer today.";
  routine.cadence = vz::domain::RoutineCadence::interval(3'600);
  routine.created_at_unix_ms = kCreated + n;
  routine.next_run_at_unix_ms = kCreated + n + 3'600'000;
  return routine;
}

Database open_with_agents(const std::filesystem::path& folder) {
  auto database = Database::open(folder / "velmora-zenth.sqlite3");
  if (!database) throw std::runtime_error("open failed");
  for (int agent = 1; agent <= kAgents; ++agent) {
    auto profile = vz::domain::AgentProfile::create(numbered("a0000000", agent), "Agent " + std::to_string(agent),
                                                    vz::domain::AgentEngine::Codex, "", kCreated);
    if (!profile || !vz::persistence::create_agent_profile(*database, *profile)) {
      throw std::runtime_error("agent failed");
    }
  }
  return std::move(*database);
}

// Every connection opened from here on reports how long each of its
// statements ran; the commits of the claims being timed are summed.
bool g_timing_commits = false;
double g_commit_ms = 0;

int profile_statement(unsigned type, void*, void* statement, void* nanoseconds) {
  if (type == SQLITE_TRACE_PROFILE && g_timing_commits &&
      std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))) == "COMMIT") {
    g_commit_ms += static_cast<double>(*static_cast<sqlite3_int64*>(nanoseconds)) / 1e6;
  }
  return 0;
}

int profile_each_connection(sqlite3* connection, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(connection, SQLITE_TRACE_PROFILE, profile_statement, nullptr);
  return SQLITE_OK;
}

void report(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

void DueScan(benchmark::State& state) {
  RoutineBenchDir dir;
  Database database = open_with_agents(dir.path());
  {
    // Rows written straight in: 4,096 routines spread over the 200 Agents.
    auto writer = database.lock();
    if (!writer || !(*writer)->execute("BEGIN")) throw std::runtime_error("begin failed");
    auto insert = (*writer)->prepare(
        "INSERT INTO agent_routines(id, agent_id, schema_version, created_at_unix_ms, next_run_at_unix_ms, enabled, "
        "payload) VALUES (?1, ?2, 1, ?3, ?4, 1, ?5)");
    for (int n = 1; n <= kRoutines; ++n) {
      const Routine routine = bench_routine(1 + n % kAgents, n);
      const std::string payload = *vz::persistence::encode_routine_payload(routine);
      if (!insert->bind_all(routine.id, routine.agent_id, routine.created_at_unix_ms, routine.next_run_at_unix_ms,
                            vz::persistence::Blob{payload}) ||
          !insert->run()) {
        throw std::runtime_error("insert failed");
      }
      insert->reset();
    }
    if (!(*writer)->execute("COMMIT")) throw std::runtime_error("commit failed");
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto due = vz::persistence::list_due_routine_occurrences(database, kCreated + 10'000'000);
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!due || due->size() != kRoutines) throw std::runtime_error("due scan failed");
    benchmark::DoNotOptimize(due);
  }
  report(state, std::move(samples));
}

void ClaimRun(benchmark::State& state) {
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(profile_each_connection));
  RoutineBenchDir dir;
  Database database = open_with_agents(dir.path());
  // Every Agent with 20 routines; each claim runs the next Agent's first one.
  std::vector<RoutineBook> books;
  for (int agent = 1; agent <= kAgents; ++agent) {
    std::vector<Routine> routines;
    for (int k = 0; k < 20; ++k) routines.push_back(bench_routine(agent, agent * 100 + k));
    books.push_back(*RoutineBook::from_routines(1, routines));
    if (!vz::persistence::replace_agent_routine_book_with_intent(
            database, books.back().routines().front().agent_id, RoutineBook{}, books.back(),
            vz::persistence::legacy_routine_waits::NoWaitChange{})) {
      throw std::runtime_error("book failed");
    }
  }
  std::vector<double> samples;
  int claim = 0;
  for (auto _ : state) {
    ++claim;
    RoutineBook& book = books[static_cast<std::size_t>(claim % kAgents)];
    Routine advanced = book.routines().front();
    const std::int64_t scheduled = advanced.next_run_at_unix_ms;
    const Uuid thread = numbered("d0000000", claim);
    advanced.last_run_thread_id = thread;
    advanced.last_run_at_unix_ms = scheduled;
    advanced.next_run_at_unix_ms = scheduled + 3'600'000;
    std::vector<Routine> next = book.routines();
    next.front() = advanced;
    vz::domain::ChatThread chat;
    chat.id = thread;
    chat.profile_id = advanced.agent_id;
    chat.routine_id = advanced.id;
    chat.provider = vz::domain::AgentEngine::Codex;
    chat.title = advanced.name;
    vz::domain::ChatItem item;
    item.id = "user-00000000";
    item.kind = vz::domain::ChatItemKind::User;
    item.text = advanced.prompt;
    item.created_at_unix_ms = kCreated;
    chat.items.push_back(item);
    chat.status = vz::domain::ChatThreadStatus::Running;
    chat.created_at_unix_ms = kCreated;
    chat.updated_at_unix_ms = kCreated;
    RoutineBook next_book = *RoutineBook::from_routines(1, next);

    g_timing_commits = true;
    const auto start = std::chrono::steady_clock::now();
    auto claimed = vz::persistence::claim_routine_run(
        database, {numbered("c1000000", claim), advanced.agent_id, advanced.id, scheduled, book, next_book, chat});
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    g_timing_commits = false;
    if (!claimed) throw std::runtime_error("claim failed");
    state.PauseTiming();
    if (!vz::persistence::settle_routine_run_for_thread(database, thread, true)) throw std::runtime_error("settle");
    book = std::move(next_book);
    state.ResumeTiming();
  }
  double claims_ms = 0;
  for (double sample : samples) claims_ms += sample;
  state.counters["commit_share"] = claims_ms > 0 ? g_commit_ms / claims_ms : 0;
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(profile_each_connection));
  report(state, std::move(samples));
}

}  // namespace

BENCHMARK(DueScan)->Unit(benchmark::kMillisecond)->Iterations(500);
BENCHMARK(ClaimRun)->Unit(benchmark::kMillisecond)->Iterations(2'000);

BENCHMARK_MAIN();
