// Agent tools under load.
//
// MemoryAddThroughChannel: one memory_add request decoded by the tool
// channel and executed with its receipt (claim, compare-and-swap write
// flushed to disk, settle) on a real database and home; p50 and p99 in
// milliseconds and the share of the time spent in the home's fsync calls.
// MemorySearchFullHome: memory_search over a full MEMORY.md and USER.md in a
// home of 512 skills (each call refreshes the snapshot); p50 and p99 in
// milliseconds (aim: p99 under 5 ms).
// DecodeAndGuardLargestCall: decoding and guarding a 24,000-byte memory_add
// request (aim: under 1 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "agents/mind/agent_mind.hpp"
#include "agents/tools/agent_tool_broker.hpp"
#include "agents/tools/agent_tool_executor.hpp"
#include "bench/bench_checks.hpp"
#include "domain/agent/agent_profile.hpp"
#include "domain/chat/chat_thread.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "persistence/agents/agent_store.hpp"
#include "persistence/chat/chat_thread_store.hpp"
#include "persistence/database.hpp"
#include "persistence/persistence_service.hpp"
#include "tests/support/async_test.hpp"

namespace {

using vz::bench::must;
using vz::bench::percentile;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vz::core::Uuid;

// Replaces only fsync and forwards it to the base class, so the home's files are still flushed for
// real; the other calls are inherited unchanged.
class TimedSyscalls final : public vz::agents::HomeSyscalls {
 public:
  int fsync(int fd) const override {
    const auto start = Clock::now();
    const int r = vz::agents::HomeSyscalls::fsync(fd);
    fsync_time += Clock::now() - start;
    return r;
  }
  // Mutable because fsync is const in the interface. It is a running sum over all calls, so a user
  // of it has to reset or restore it around work that should not count.
  mutable Clock::duration fsync_time{};
};

// A database with one Agent and its chat, the Agent's home, an executor.
class ToolBench {
 public:
  // The profile and the chat are written straight to the database first, because the database is
  // then moved into the service. The capability's ids are already set here, as member initialisers
  // run before this body.
  ToolBench() {
    path_ = fs::temp_directory_path() / ("vz-tools-bench-" + Uuid::v4().to_string());
    fs::create_directories(path_);
    auto database = vz::persistence::Database::open(path_ / "main.sqlite3");
    must(database.has_value(), "database");
    auto profile = vz::domain::AgentProfile::create(capability.agent_id, "Bench", vz::domain::AgentEngine::Codex, "", 1);
    must(profile && vz::persistence::create_agent_profile(*database, *profile), "agent");
    vz::bench::store_greeting_chat(*database, capability.thread_id, capability.agent_id, vz::domain::AgentEngine::Codex,
                                   "Bench");
    service_.emplace(std::move(*database), pool_);
    // Handing over syscalls is what puts the home's fsync calls on the timer.
    auto minds = vz::agents::AgentMindService::open(path_, pool_, syscalls);
    must(minds.has_value(), "minds");
    minds_ = *minds;
    executor_.emplace(*service_, minds_);
  }
  ~ToolBench() {
    // Reset by hand, users before what they use, so that the database and the home are let go
    // before remove_all runs. Left to the members' own destruction, this would happen only after
    // the folder was deleted.
    executor_.reset();
    minds_.reset();
    service_.reset();
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  fs::path home() const { return minds_->disk().agents_path() / vz::agents::AgentMindDisk::home_name(capability.agent_id); }
  void prepare_home() { must(vz::testing::run_to_completion(io_, minds_->refresh(capability.agent_id)).has_value(), "home"); }

  // Decodes and then executes, so a caller's clock covers both. A request that does not decode to
  // an intent fails right here, while an execution error is returned for the caller to judge.
  vz::agents::AgentToolResult<vz::agents::AgentToolExecution> call(const std::string& request) {
    auto output = vz::agents::AgentToolBroker::dispatch_json(capability, request);
    must(output && std::holds_alternative<vz::agents::AgentToolIntent>(*output), "decode");
    return vz::testing::run_to_completion(
        io_, executor_->execute(std::get<vz::agents::AgentToolIntent>(*output), capability));
  }

  // The same ids are used for the stored profile, the stored chat and each request; changing one
  // after construction would point calls at rows that do not exist.
  vz::agents::AgentToolCapability capability{.reflection = false,
                                             .scheduling = false,
                                             .messaging = false,
                                             .capability_id = Uuid::v4(),
                                             .agent_id = Uuid::v4(),
                                             .thread_id = Uuid::v4()};
  TimedSyscalls syscalls;

 private:
  fs::path path_;
  // Declared before the service and the minds that receive it, so it is destroyed after them.
  vz::core::BlockingPool pool_{2};
  boost::asio::io_context io_;
  std::optional<vz::persistence::PersistenceService> service_;
  std::shared_ptr<vz::agents::AgentMindService> minds_;
  std::optional<vz::agents::AgentToolExecutor> executor_;
};

// Joins the text as it is, without escaping, so arguments must already be valid JSON and tool must
// need no escaping.
std::string request(const std::string& tool, const std::string& arguments, bool keyed = true) {
  std::string params = R"({"name":")" + tool + R"(","arguments":)" + arguments;
  // A fresh key for each request, so that no call passes for a repeat of an earlier one.
  if (keyed) params += R"(,"idempotency_key":")" + Uuid::v4().to_string() + "\"";
  // params is still open at this point: the first closing brace ends it and the second ends the
  // whole request.
  return R"({"schema_version":1,"jsonrpc":"2.0","id":")" + Uuid::v4().to_string() +
         R"(","method":"tools/call","params":)" + params + "}}";
}

void MemoryAddThroughChannel(benchmark::State& state) {
  ToolBench bench;
  bench.prepare_home();
  std::vector<double> samples;
  Clock::duration total{};
  // Drops the fsync time spent on preparing the home, so the share covers only the timed adds.
  bench.syscalls.fsync_time = {};
  int n = 0;
  for (auto _ : state) {
    const std::string note = "note " + std::to_string(n++);
    const auto start = Clock::now();
    // The request text is built after the clock starts, so its small cost is part of the sample.
    auto added = bench.call(request("memory_add", R"({"text":")" + note + "\"}"));
    const auto took = Clock::now() - start;
    if (!added) throw std::runtime_error("add: " + std::string(vz::agents::code(added.error())));
    samples.push_back(std::chrono::duration<double, std::milli>(took).count());
    total += took;
    state.PauseTiming();
    // The forget below flushes too. Saving the sum and putting it back keeps that out of
    // fsync_share, whose divisor holds only the adds. Forgetting each note also keeps the memory
    // from growing from one iteration to the next.
    const auto fsync_before = bench.syscalls.fsync_time;
    must(bench.call(request("memory_forget", R"({"match":")" + note + "\"}")).has_value(), "forget");
    bench.syscalls.fsync_time = fsync_before;
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  // Both counts are in the same clock's ticks, so they divide directly: 3 ms of fsync in 4 ms of
  // adds gives 0.75. The zero test avoids dividing by nothing.
  state.counters["fsync_share"] =
      total.count() == 0 ? 0.0 : static_cast<double>(bench.syscalls.fsync_time.count()) / static_cast<double>(total.count());
}
// Real time, because the call waits for the disk and for pool threads, which this thread's CPU
// time would not show.
BENCHMARK(MemoryAddThroughChannel)->Iterations(300)->UseRealTime();

void MemorySearchFullHome(benchmark::State& state) {
  ToolBench bench;
  bench.prepare_home();
  // The skills and both memory files are written straight to disk after the home was prepared, so
  // the search has to pick them up from there.
  for (int i = 0; i < 512; ++i) {
    const fs::path skill = bench.home() / "skills" / ("skill-" + std::to_string(i));
    fs::create_directories(skill);
    std::ofstream(skill / "SKILL.md") << "---\nname: Skill " << i << "\ndescription: Bench\n---\n"
                                      << std::string(1'000, 's') << "\n";
  }
  // Each entry ends in the length reached so far, which makes it unique: "tea note 0", then "tea
  // note 10". The separator takes 4 bytes, as the section sign is two in UTF-8. The loop stops at
  // the first length of 2,100 or more, and every entry contains the query word.
  std::string memory;
  while (memory.size() < 2'100) memory += (memory.empty() ? "" : "\n\u00a7\n") + std::string("tea note ") + std::to_string(memory.size());
  std::ofstream(bench.home() / "MEMORY.md") << memory;
  std::string user;
  while (user.size() < 1'300) user += (user.empty() ? "" : "\n\u00a7\n") + std::string("likes tea ") + std::to_string(user.size());
  std::ofstream(bench.home() / "USER.md") << user;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Sent without an idempotency key, unlike the calls that change the memory.
    auto found = bench.call(request("memory_search", R"({"query":"tea"})", false));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Checked after the sample is taken, so the check is not timed.
    must(found.has_value(), "search");
  }
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p99_ms"] = percentile(samples, 0.99);
}
BENCHMARK(MemorySearchFullHome)->Iterations(300)->UseRealTime();

void DecodeAndGuardLargestCall(benchmark::State& state) {
  vz::agents::AgentToolCapability capability{.reflection = false,
                                             .scheduling = false,
                                             .messaging = false,
                                             .capability_id = Uuid::v4(),
                                             .agent_id = Uuid::v4(),
                                             .thread_id = Uuid::v4()};
  std::string text;
  // The doubled backslash puts the six characters of a JSON escape into the text, so the decoder
  // has 3,950 escapes to resolve: 23,700 bytes in, 7,900 bytes of UTF-8 out.
  for (int i = 0; i < 3'950; ++i) text += "\\u00e9";
  std::string call = request("memory_add", R"({"text":")" + text + "\"}");
  // Pads with spaces, which JSON allows after the value, to reach exactly 24,000 bytes. The rest
  // of the request has to fit in the 300 bytes left over, because the unsigned subtraction would
  // wrap if the call were longer.
  call += std::string(24'000 - call.size(), ' ');
  must(call.size() == 24'000, "size");
  for (auto _ : state) {
    // Only decodes and never executes, so no database or home is needed and the same request, key
    // included, can be used in every pass.
    auto output = vz::agents::AgentToolBroker::dispatch_json(capability, call);
    must(output.has_value(), "decode");
    benchmark::DoNotOptimize(output);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 24'000);
}
BENCHMARK(DecodeAndGuardLargestCall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
