// Agent pane continuity records at the cap, on a real main database file.
//
// EditStoredRecordAmong2048: `edit_agent_pane_continuity` assigning a new
// conversation to one of 2,048 stored panes (read, merged, validated,
// written back in one IMMEDIATE transaction), p50 and p99 in milliseconds.
// NewPaneAtTheCap: the same edit for a pane without a record while 2,048
// saved records exist, so each edit also evicts the oldest saved one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_temp_dir.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/database.hpp"
#include "persistence/transaction.hpp"

namespace {

using vz::domain::AgentEngine;
using vz::persistence::AgentConversation;
using vz::persistence::AgentPaneAccount;
using vz::persistence::AgentPaneContinuity;
using vz::persistence::AgentPaneOrigin;
using vz::persistence::Database;

using ContinuityBenchDir = vz::bench::BenchTempDir;

// The prefix holds the first four groups of a UUID and n becomes the last, zero-padded to 12
// digits: 23 + 1 + 12 = 36 characters, which fits the buffer with its terminator. The same prefix
// and n give the same id again, so a benchmark can address a seeded record without keeping a list.
vz::core::Uuid numbered(const char* prefix, long n) {
  char text[40];
  std::snprintf(text, sizeof text, "%s-%012ld", prefix, n);
  auto parsed = vz::core::Uuid::parse(text);
  if (!parsed) throw std::runtime_error("bad bench uuid");
  return *parsed;
}

// Shared by the seeded records and the edits, so an assignment names the same workspace and
// account as the record it meets. Both are built before main runs.
const vz::core::Uuid kWorkspace = numbered("6f1e2d3c-4b5a-4978-8a6b", 1);
const vz::core::Uuid kAccount = numbered("99999999-8888-4777-8666", 1);

// Panes and sessions use different prefixes, so equal numbers still give different ids.
vz::core::Uuid pane(long n) { return numbered("11111111-2222-4333-8444", n); }
std::string session(long n) { return numbered("0a1b2c3d-4e5f-4a6b-8c7d", n).to_string(); }

// A pane record as a long-lived pane leaves it: a confirmed conversation, a
// folder, a title and a full history.
AgentPaneContinuity lived_record(long n, bool saved) {
  AgentPaneContinuity record;
  record.workspace_id = kWorkspace;
  record.engine = AgentEngine::ClaudeCode;
  record.directory = {"src", "app"};
  record.account = AgentPaneAccount::managed(kAccount);
  record.title = "Pane number " + std::to_string(n);
  // Each pane gets a block of 16 session numbers and uses the first eight: pane 3 adopts 48 to 55,
  // one millisecond apart. No two panes share a conversation.
  for (long k = 0; k < 8; ++k) {
    record.adopt(AgentConversation::confirmed(session(n * 16 + k), 1'000 + k), 1'000 + k);
  }
  // Set last: taking a conversation clears it.
  record.saved = saved;
  // Gives every record its own age, with pane 0 the oldest.
  record.updated_at_unix_ms = 1'000 + n;
  return record;
}

Database seeded_database(const ContinuityBenchDir& dir, bool saved) {
  auto database = Database::open(dir.path() / "velmora-zenth.sqlite3");
  if (!database) throw std::runtime_error("open failed");
  auto writer = database->lock();
  if (!writer) throw std::runtime_error("lock failed");
  auto transaction = vz::persistence::Transaction::begin(**writer, vz::persistence::TransactionKind::Immediate);
  if (!transaction) throw std::runtime_error("begin failed");
  // Fills the table exactly to the cap, as panes 0 to kMaxRecords - 1, inside the one transaction,
  // so seeding pays for a single commit.
  for (long n = 0; n < static_cast<long>(vz::persistence::agent_pane_continuity::kMaxRecords); ++n) {
    if (!vz::persistence::agent_pane_continuity::write(**writer, pane(n), lived_record(n, saved), false)) {
      throw std::runtime_error("seeding failed");
    }
  }
  if (!transaction->commit()) throw std::runtime_error("commit failed");
  return std::move(*database);
}

// The conversation number sets both the session and the edit's time: 1,000,005 gives 3,000,005,
// later than any seeded record's time.
vz::persistence::continuity_edit::Assign assign(long conversation) {
  return {kWorkspace, AgentEngine::ClaudeCode, AgentPaneOrigin::Native, AgentPaneAccount::managed(kAccount),
          session(conversation), {"src", "app"}, false, 2'000'000 + conversation};
}

void report(benchmark::State& state, std::vector<double>& samples) {
  std::sort(samples.begin(), samples.end());
  // Picks the sample at q times the count: of 2,000 sorted samples, p50 is index 1,000 and p99
  // index 1,980. The clamp keeps a q of 1 inside the vector. At least one sample is needed,
  // because size() - 1 wraps on an empty one.
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

void EditStoredRecordAmong2048(benchmark::State& state) {
  ContinuityBenchDir dir("continuity-bench");
  const Database database = seeded_database(dir, false);
  std::vector<double> samples;
  long n = 0;
  for (auto _ : state) {
    // 7 and 2,048 share no factor, so the steps visit every pane once before repeating, and out of
    // order: n = 293 gives 2,051, which wraps to pane 3.
    const vz::core::Uuid target = pane((n * 7) % 2'048);
    // Seeded sessions end at 2,047 * 16 + 7 = 32,759, so numbers from 1,000,000 up are new to
    // every pane.
    const auto edit = assign(1'000'000 + n);
    const auto start = std::chrono::steady_clock::now();
    auto edited = vz::persistence::edit_agent_pane_continuity(database, target, edit);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!edited) throw std::runtime_error("edit failed: " + edited.error().to_string());
    // The benchmark library takes seconds here, while the samples are kept in milliseconds.
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1000.0);
    ++n;
  }
  report(state, samples);
}

void NewPaneAtTheCap(benchmark::State& state) {
  ContinuityBenchDir dir("continuity-bench");
  const Database database = seeded_database(dir, true);
  std::vector<double> samples;
  long n = 0;
  for (auto _ : state) {
    // Seeded panes end well below 100,000 and n only grows, so no target has a record yet.
    const vz::core::Uuid target = pane(100'000 + n);
    const auto edit = assign(1'000'000 + n);
    const auto start = std::chrono::steady_clock::now();
    auto edited = vz::persistence::edit_agent_pane_continuity(database, target, edit);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!edited) throw std::runtime_error("edit failed: " + edited.error().to_string());
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1000.0);
    ++n;
  }
  report(state, samples);
}

}  // namespace

// Manual time counts just what SetIterationTime receives, leaving out the building of ids and
// edits. 2,000 iterations stay below the 2,048 panes, so none is edited twice.
BENCHMARK(EditStoredRecordAmong2048)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2'000);
// Fewer edits than saved records, so every one evicts.
BENCHMARK(NewPaneAtTheCap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1'000);

BENCHMARK_MAIN();
