// The executions file at its largest: 10,000 attempts of about 2.5 KB each
// (some 25 MB). Measured on the blocking pool, as the coordinator calls
// them: `load` with the runs kept from the last write and with a repository
// that decodes the whole file; `save` of one changed attempt, once in a
// folder on the disk and once in a folder in memory (tmpfs), where the
// flushes of its two file writes cost nothing, so that the difference is
// what flushing takes. And the parse of the result block of a
// 20,000-character reply.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/task_bench_support.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/uuid.hpp"
#include "tasks/execution/task_execution.hpp"
#include "tasks/execution/task_execution_repository.hpp"
#include "tasks/execution/task_execution_result.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vz::tasks::execution;
using vz::tasks::bench::finished_attempt;
using vz::tasks::bench::text_of_length;

constexpr std::size_t kRuns = 10'000;

const std::string& document() {
  static const std::string text = [] {
    std::string out = R"({"schemaVersion":1,"runs":[)";
    for (std::size_t i = 0; i < kRuns; ++i) {
      if (i > 0) out += ',';
      out += to_text(finished_attempt(i + 1));
    }
    return out + "]}";
  }();
  return text;
}

// A fresh storage folder under `base` holding the document.
fs::path seeded_folder(const fs::path& base, const std::string& name) {
  const fs::path folder = base / ("vz-task-execution-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(folder);
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  std::ofstream(folder / kExecutionsFile, std::ios::binary) << document();
  ::chmod((folder / kExecutionsFile).c_str(), 0600);
  return folder;
}

StoredRuns awaited(boost::asio::io_context& io, boost::asio::awaitable<vz::tickets::Result<StoredRuns>> operation) {
  auto future = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
  io.restart();
  io.run();
  auto runs = future.get();
  if (!runs) throw std::runtime_error(std::string(vz::tickets::code(runs.error())));
  return std::move(*runs);
}

// Argument 1: one repository for the run, which keeps the runs it last
// wrote or read; 0: a new repository for every call, which decodes the
// whole file (and takes the ownership anew).
void LoadExecutions(benchmark::State& state) {
  const bool kept = state.range(0) != 0;
  const fs::path folder = seeded_folder(fs::temp_directory_path(), "load");
  vz::core::BlockingPool pool(2);
  boost::asio::io_context io;
  std::optional<TaskExecutionRepository> one;
  if (kept) {
    one.emplace(folder, pool);
    awaited(io, one->load());
  }
  for (auto _ : state) {
    if (kept) {
      benchmark::DoNotOptimize(awaited(io, one->load()));
    } else {
      TaskExecutionRepository fresh(folder, pool);
      benchmark::DoNotOptimize(awaited(io, fresh.load()));
    }
  }
  state.counters["file_MB"] = static_cast<double>(document().size()) / 1e6;
  one.reset();
  fs::remove_all(folder);
}

// Argument 1: the folder is on the disk (the temporary folder); 0: in
// memory (/dev/shm), where flushing is free.
void SaveExecution(benchmark::State& state) {
  const bool on_disk = state.range(0) != 0;
  const fs::path folder = seeded_folder(on_disk ? fs::temp_directory_path() : fs::path("/dev/shm"), "save");
  vz::core::BlockingPool pool(2);
  boost::asio::io_context io;
  TaskExecutionRepository repository(folder, pool);
  TaskExecution changed = awaited(io, repository.load())[kRuns / 2];
  int round = 0;
  for (auto _ : state) {
    changed.summary = "Saved again, round " + std::to_string(round++);
    changed = awaited(io, repository.save(changed))[kRuns / 2];
  }
  fs::remove_all(folder);
}

// A reply of 20,000 characters that ends in a block of `block_bytes` bytes
// of JSON: checks whose evidence fills most of it, then blanks.
std::string reply_with_block(std::size_t block_bytes) {
  const std::size_t count = block_bytes > 4'000 ? kCheckLimit : 8;
  const std::size_t evidence = (block_bytes - 120) / count - 60;
  std::string block = R"({"status":"complete","summary":"Done: the sign-in flow works again.","checks":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) block += ',';
    block += R"({"name":"check )" + std::to_string(i) + R"(","passed":true,"evidence":")" +
             text_of_length(evidence, 'e') + R"("})";
  }
  block += "]}";
  if (block.size() > block_bytes) throw std::runtime_error("the block is too long");
  block.append(block_bytes - block.size(), ' ');
  const std::string tail = "\n" + std::string(kResultOpening) + block + std::string(kResultClosing) + "\n";
  return text_of_length(20'000 - tail.size(), 'p') + tail;
}

void ParseResultBlock(benchmark::State& state) {
  const std::string reply = reply_with_block(static_cast<std::size_t>(state.range(0)));
  if (!TaskExecutionResult::parse(reply)) throw std::runtime_error("the block does not parse");
  for (auto _ : state) benchmark::DoNotOptimize(TaskExecutionResult::parse(reply));
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}

// The work runs on the pool's threads: wall time is the figure.
BENCHMARK(LoadExecutions)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(SaveExecution)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(ParseResultBlock)->Arg(2'000)->Arg(15'900)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
