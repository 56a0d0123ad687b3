#pragma once

// What the routine benchmarks share: a temporary folder for the main
// database, routines and Agents numbered into their ids, the Agents written
// to the store, and p50/p99 counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent/agent_profile.hpp"
#include "domain/routine/routine_book.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/database.hpp"

namespace vz::bench {

inline constexpr std::int64_t kRoutineCreated = 1'600'000'000'000;
inline constexpr std::string_view kShortRoutinePrompt = "Summarise the inbox and list what needs an answer today.";

// A fresh folder under the system's temporary one, removed with the object.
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
  RoutineBenchDir(const RoutineBenchDir&) = delete;
  RoutineBenchDir& operator=(const RoutineBenchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline core::Uuid numbered(const char* prefix, int n) {
  char text[37];
  std::snprintf(text, sizeof text, "%s-0000-4000-8000-%012d", prefix, n);
  return *core::Uuid::parse(text);
}

inline core::Uuid bench_agent_id(int agent) { return numbered("a0000000", agent); }

// Routine `n` of Agent `agent`: an hourly cadence, due an hour after it was
// made.
inline domain::Routine bench_routine(int agent, int n, std::string_view prompt = kShortRoutinePrompt) {
  domain::Routine routine;
  routine.id = numbered("b0000000", n);
  routine.agent_id = bench_agent_id(agent);
  routine.name = "Routine " + std::to_string(n);
  routine.prompt = std::string(prompt);
  routine.cadence = domain::RoutineCadence::interval(3'600);
  routine.created_at_unix_ms = kRoutineCreated + n;
  routine.next_run_at_unix_ms = kRoutineCreated + n + 3'600'000;
  return routine;
}

// Agents 1 to `agents`, Codex Agents named "Agent n".
inline void add_bench_agents(const persistence::Database& database, int agents) {
  for (int agent = 1; agent <= agents; ++agent) {
    auto profile = domain::AgentProfile::create(bench_agent_id(agent), "Agent " + std::to_string(agent),
                                                domain::AgentEngine::Codex, "", kRoutineCreated);
    if (!profile || !persistence::create_agent_profile(database, *profile)) throw std::runtime_error("agent failed");
  }
}

inline void report_percentiles(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}

}  // namespace vz::bench
