// Starting a task run: `task_execute` from its command body to the stored
// attempt it answers, on a board of 2,000 tasks and an executions file that
// fills up to its limit of 10,000 stored attempts (about 25 MB) over the
// run. Each start names another unarchived task of the board, which holds
// earlier attempts of it, and the attempt it admits is stopped outside the
// figure so that the next one finds room among the four active ones. The
// two blocking steps are also timed alone on the same files: the board's
// "get_issue" transaction and the insert into the executions file. The
// folder is on the disk, where the program keeps it, so the flushes of the
// insert's two file writes count.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include "bench/bench_temp_dir.hpp"
#include "bench/task_bench_support.hpp"
#include "bench/tickets_board.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "tasks/commands/task_execution_commands.hpp"
#include "tasks/execution/task_execution_coordinator.hpp"
#include "tasks/execution/task_execution_repository.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vz::tasks::execution;
using vz::tasks::bench::finish;
using vz::tickets::Json;
using vz::tickets::bench::Percentiles;

constexpr int kBoardTasks = 2'000;
constexpr int kStarts = 50;
// Full once every start of the run is stored.
constexpr std::size_t kSeededRuns = kStoredRunLimit - kStarts;
const vz::core::Uuid kAgent = *vz::core::Uuid::parse("6f1c2a9e-3b4d-4e5f-8a6b-7c8d9e0f1a2b");
constexpr std::string_view kWorkspace = "0b0e7f3c-5d1e-4f9a-8a77-0d8a1f0c2b11";

// A ticket storage folder with the board and the executions file: the
// attempts are finished ones of the board's tasks in turn.
class SeededFolder {
 public:
  SeededFolder() : tickets_(temp_.path() / "Tickets") {
    fs::create_directories(tickets_);
    ::chmod(tickets_.c_str(), 0700);
    const Json board = vz::tickets::bench::board(kBoardTasks);
    if (!vz::tickets::disk::write_file(tickets_, vz::tickets::encode(board).value(), "workspace.json")) {
      throw std::runtime_error("seed the board");
    }
    std::string document = R"({"schemaVersion":1,"runs":[)";
    for (std::size_t i = 0; i < kSeededRuns; ++i) {
      TaskExecution run = vz::tasks::bench::finished_attempt(i + 1);
      const int number = static_cast<int>(i % kBoardTasks) + 1;
      run.task_id = "ZTH-" + std::to_string(number);
      run.task_uuid = vz::tickets::bench::uuid_for(1, number);
      if (i > 0) document += ',';
      document += to_text(run);
    }
    std::ofstream(tickets_ / kExecutionsFile, std::ios::binary) << document << "]}";
    ::chmod((tickets_ / kExecutionsFile).c_str(), 0600);
    for (int n = 1; n <= kBoardTasks && open_.size() < kStarts; n += 7) {
      if (n % 20 != 0) open_.push_back("ZTH-" + std::to_string(n));
    }
  }

  const fs::path& tickets() const { return tickets_; }
  // Unarchived tasks, one per start.
  const std::vector<std::string>& open_tasks() const { return open_; }

 private:
  vz::bench::BenchTempDir temp_{"task-execute"};
  fs::path tickets_;
  std::vector<std::string> open_;
};

// Waits until the coordinator runs nothing but its event pump.
void quiet_down(asio::io_context& io, const CoordinatorInner& coordinator) {
  io.restart();
  while (coordinator.running_tasks() > 1) io.run_one_for(std::chrono::milliseconds(10));
}

void BM_TaskExecute(benchmark::State& state) {
  const SeededFolder folder;
  asio::io_context io;
  vz::core::BlockingPool pool(2);
  auto runtime = std::make_shared<vz::tasks::bench::QuietRuntime>();
  TaskExecutionCoordinator coordinator(folder.tickets(), runtime, io.get_executor(), pool);
  if (!finish(io, coordinator.inner()->ready())) throw std::runtime_error("ready");
  auto commands = std::make_shared<vz::tasks::commands::TaskExecutionState>(coordinator.inner(), runtime);
  Percentiles percentiles;
  std::size_t next = 0;
  for (auto _ : state) {
    const vz::tasks::commands::TaskExecuteRequest request{.task_id = folder.open_tasks().at(next++),
                                                         .workspace_id = std::string(kWorkspace),
                                                         .agent_id = kAgent,
                                                         .reviewer_id = std::nullopt,
                                                         .receipt = vz::core::Uuid::v4().to_string()};
    std::expected<TaskExecution, vz::tasks::commands::TaskCommandError> answer;
    percentiles.time(state, [&] {
      answer = finish(io, vz::tasks::commands::task_execute(vz::domain::CommandCaller{"main"}, commands, request));
    });
    if (!answer) {
      state.SkipWithError(std::string(answer.error().message).c_str());
      break;
    }
    // Stopped before its agent started: cancelled at once.
    const vz::tasks::commands::TaskControlRequest stop{.task_id = request.task_id,
                                                      .action = vz::tasks::commands::TaskControlAction::Stop,
                                                      .receipt = vz::core::Uuid::v4().to_string()};
    if (!finish(io, vz::tasks::commands::task_control(vz::domain::CommandCaller{"main"}, commands, stop))) {
      state.SkipWithError("stop");
      break;
    }
    quiet_down(io, *coordinator.inner());
  }
  percentiles.report_times(state);
  state.counters["stored_runs"] = static_cast<double>(finish(io, coordinator.inner()->snapshot()).runs.size());
  finish(io, coordinator.close(std::chrono::seconds(5)));
}
// Fewer starts than the other two: ending each attempt and projecting it
// onto the board rewrites the executions file several times.
BENCHMARK(BM_TaskExecute)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(12);

void BM_GetIssueOfAStart(benchmark::State& state) {
  const SeededFolder folder;
  const vz::tickets::TicketStore store(folder.tickets());
  Percentiles percentiles;
  std::size_t next = 0;
  for (auto _ : state) {
    const Json arguments = {{"id", folder.open_tasks().at(next++)}};
    percentiles.time(state, [&] {
      if (!store.call("get_issue", arguments, vz::tickets::TicketActor::local())) {
        throw std::runtime_error("get_issue");
      }
    });
  }
  percentiles.report_times(state);
}
BENCHMARK(BM_GetIssueOfAStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kStarts);

// The attempts are stored as finished ones, so that four active ones never
// stand in the way; the insert does the same work for either.
void BM_InsertOfAStart(benchmark::State& state) {
  const SeededFolder folder;
  asio::io_context io;
  vz::core::BlockingPool pool(2);
  const TaskExecutionRepository repository(folder.tickets(), pool);
  if (!finish(io, repository.load())) throw std::runtime_error("load");
  Percentiles percentiles;
  int number = 0;
  for (auto _ : state) {
    TaskExecution attempt = vz::tasks::bench::finished_attempt(++number);
    attempt.implementation_reply.clear();
    attempt.summary = "Ended by the benchmark.";
    attempt.state = TaskRunState::Failed;
    vz::tickets::Result<StoredRuns> stored;
    percentiles.time(state, [&] { stored = finish(io, repository.insert(attempt)); });
    if (!stored) {
      state.SkipWithError(std::string(vz::tickets::code(stored.error())).c_str());
      break;
    }
  }
  percentiles.report_times(state);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(folder.tickets() / kExecutionsFile)) / 1e6;
}
BENCHMARK(BM_InsertOfAStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kStarts);

}  // namespace

int main(int argc, char** argv) { return vz::tasks::bench::run_with_the_programs_allocator(argc, argv); }
