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

#include "bench/routine_bench_support.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/chat/chat_thread.hpp"
#include "domain/routine/routine_book.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/database.hpp"
#include "persistence/routines/agent_routine_store.hpp"
#include "persistence/routines/routine_run_receipts.hpp"

namespace {

using vz::core::Uuid;
using vz::domain::Routine;
using vz::domain::RoutineBook;
using vz::persistence::Database;

using vz::bench::add_bench_agents;
using vz::bench::bench_routine;
using vz::bench::numbered;
using vz::bench::report_percentiles;
using vz::bench::RoutineBenchDir;

// 4,096 is 20 × 200 + 96, so DueScan's spread gives 96 Agents 21 routines and the others 20.
constexpr int kAgents = 200;
constexpr int kRoutines = 4'096;
constexpr std::int64_t kCreated = vz::bench::kRoutineCreated;

Database open_with_agents(const std::filesystem::path& folder) {
  auto database = Database::open(folder / "velmora-zenth.sqlite3");
  if (!database) throw std::runtime_error("open failed");
  add_bench_agents(*database, kAgents);
  // The dereferenced result is an lvalue, so a plain return would ask for a copy; the move hands
  // the open database to the caller.
  return std::move(*database);
}

// Every connection opened from here on reports how long each of its
// statements ran; the commits of the claims being timed are summed.
bool g_timing_commits = false;
double g_commit_ms = 0;

// For a profile event SQLite passes the prepared statement and a pointer to its run time in
// nanoseconds, so the casts hold only once the type is checked. The SQL text must equal "COMMIT"
// exactly, or the time goes uncounted. A commit of 2,500,000 ns adds 2.5 ms.
int profile_statement(unsigned type, void*, void* statement, void* nanoseconds) {
  if (type == SQLITE_TRACE_PROFILE && g_timing_commits &&
      std::string_view(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))) == "COMMIT") {
    g_commit_ms += static_cast<double>(*static_cast<sqlite3_int64*>(nanoseconds)) / 1e6;
  }
  return 0;
}

// SQLite calls this as each connection opens; a result other than SQLITE_OK would make that open
// fail.
int profile_each_connection(sqlite3* connection, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(connection, SQLITE_TRACE_PROFILE, profile_statement, nullptr);
  return SQLITE_OK;
}

void DueScan(benchmark::State& state) {
  RoutineBenchDir dir;
  // Declared after the folder, so the database is destroyed before it.
  Database database = open_with_agents(dir.path());
  {
    // Rows written straight in: 4,096 routines spread over the 200 Agents.
    auto writer = database.lock();
    // One explicit transaction covers all the inserts; without it each row would commit by itself.
    // The enclosing block drops the statement and then the writer before the scan starts.
    if (!writer || !(*writer)->execute("BEGIN")) throw std::runtime_error("begin failed");
    auto insert = (*writer)->prepare(
        "INSERT INTO agent_routines(id, agent_id, schema_version, created_at_unix_ms, next_run_at_unix_ms, enabled, "
        "payload) VALUES (?1, ?2, 1, ?3, ?4, 1, ?5)");
    for (int n = 1; n <= kRoutines; ++n) {
      // The remainder wraps the Agent number: n = 199 goes to Agent 200, n = 200 to Agent 1.
      const Routine routine = bench_routine(1 + n % kAgents, n);
      const std::string payload = *vz::persistence::encode_routine_payload(routine);
      if (!insert->bind_all(routine.id, routine.agent_id, routine.created_at_unix_ms, routine.next_run_at_unix_ms,
                            vz::persistence::Blob{payload}) ||
          !insert->run()) {
        throw std::runtime_error("insert failed");
      }
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      insert->reset();
    }
    if (!(*writer)->execute("COMMIT")) throw std::runtime_error("commit failed");
  }
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The scan time lies 10,000,000 ms (2 h 46 min 40 s) after creation, and the size check below,
    // outside the sample, demands that every routine is due by then.
    auto due = vz::persistence::list_due_routine_occurrences(database, kCreated + 10'000'000);
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!due || due->size() != kRoutines) throw std::runtime_error("due scan failed");
    benchmark::DoNotOptimize(due);
  }
  report_percentiles(state, std::move(samples));
}

void ClaimRun(benchmark::State& state) {
  // Must come before the database is opened, because SQLite runs automatic extensions only while
  // opening a connection.
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(profile_each_connection));
  RoutineBenchDir dir;
  Database database = open_with_agents(dir.path());
  // Every Agent with 20 routines; each claim runs the next Agent's first one.
  std::vector<RoutineBook> books;
  for (int agent = 1; agent <= kAgents; ++agent) {
    std::vector<Routine> routines;
    // Routine numbers step by 100 per Agent, so 20 each cannot collide: Agent 1 has 100 to 119,
    // Agent 2 has 200 to 219.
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
    // A reference, so that the book written back below is the one the Agent's next claim starts
    // from. Claim 1 takes books[1], claim 200 wraps to books[0].
    RoutineBook& book = books[static_cast<std::size_t>(claim % kAgents)];
    Routine advanced = book.routines().front();
    const std::int64_t scheduled = advanced.next_run_at_unix_ms;
    const Uuid thread = numbered("d0000000", claim);
    advanced.last_run_thread_id = thread;
    advanced.last_run_at_unix_ms = scheduled;
    // One hour on, so the Agent's next claim is for a new occurrence.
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
    // Built before the clock starts, which keeps the book's validation out of the sample.
    RoutineBook next_book = *RoutineBook::from_routines(1, next);

    // Raised only around the claim, so commits from the setup and from settling are not summed.
    g_timing_commits = true;
    const auto start = std::chrono::steady_clock::now();
    auto claimed = vz::persistence::claim_routine_run(
        database, {numbered("c1000000", claim), advanced.agent_id, advanced.id, scheduled, book, next_book, chat});
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    g_timing_commits = false;
    if (!claimed) throw std::runtime_error("claim failed");
    state.PauseTiming();
    if (!vz::persistence::settle_routine_run_for_thread(database, thread, true)) throw std::runtime_error("settle");
    // Without this, the Agent's next claim, 200 claims later, would present the outdated book and
    // the same occurrence again.
    book = std::move(next_book);
    state.ResumeTiming();
  }
  double claims_ms = 0;
  for (double sample : samples) claims_ms += sample;
  // For example, 500 ms of commits in 2,000 ms of claims gives 0.25. This has to precede the move
  // of the samples below.
  state.counters["commit_share"] = claims_ms > 0 ? g_commit_ms / claims_ms : 0;
  // Later connections open without the hook; it must be the same pointer that was registered.
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(profile_each_connection));
  report_percentiles(state, std::move(samples));
}

}  // namespace

// Registered first, so by default it runs before ClaimRun installs its hook. With 500 samples, the
// slowest five lie above p99.
BENCHMARK(DueScan)->Unit(benchmark::kMillisecond)->Iterations(500);
// 2,000 claims over 200 Agents make ten per Agent.
BENCHMARK(ClaimRun)->Unit(benchmark::kMillisecond)->Iterations(2'000);

BENCHMARK_MAIN();
