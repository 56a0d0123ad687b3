// The task execution coordinator's two busy paths. One projection of a
// finished attempt onto a board of 2,000 tasks: three `get_issue`, three
// `save_issue` and one `save_comment`, each a whole-document transaction,
// then the attempt's own two saves (its result written, its end announced),
// in a folder in memory (tmpfs) when the machine has one. And the event pump
// working through 10,000 run events of other chats while four attempts run.
// The allocator is set up as the desktop program sets it, since its
// thresholds decide much of what freeing and copying a large board costs.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/task_bench_support.hpp"
#include "bench/tickets_board.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "tasks/execution/task_execution_coordinator.hpp"
#include "tasks/execution/task_projection.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vz::tasks::execution;
using vz::tickets::Json;
using vz::tasks::bench::finish;
using vz::tasks::bench::QuietRuntime;
using vz::tickets::bench::uuid_for;

constexpr int kBoardTasks = 2'000;
constexpr int kRunEvents = 10'000;

fs::path memory_folder(std::string_view name) {
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path folder = base / ("vz-coordinator-bench-" + std::to_string(::getpid()) + "-" + std::string(name));
  fs::remove_all(folder);
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  return folder;
}

// The board of 2,000 tasks, written into `folder`.
Json seeded_board(const fs::path& folder) {
  Json document = vz::tickets::bench::board(kBoardTasks);
  if (!vz::tickets::disk::write_file(folder, vz::tickets::encode(document).value(), "workspace.json")) {
    throw std::runtime_error("seed");
  }
  return document;
}

// The numbers of the tasks in "In Progress" and not archived; a projection
// moves three of them.
std::vector<int> in_progress(const Json& document) {
  std::vector<int> numbers;
  for (int n = 1; n <= kBoardTasks; ++n) {
    const Json& task = document["issues"][n - 1];
    if (task["state"] == "In Progress" && task["archivedAt"].is_null()) numbers.push_back(n);
  }
  return numbers;
}

// Everything a coordinator on a fresh folder needs, loaded.
struct Bench {
  explicit Bench(const fs::path& place) : folder(place) {
    coordinator = std::make_unique<TaskExecutionCoordinator>(folder, runtime, io.get_executor(), pool);
    if (!finish(io, coordinator->inner()->ready())) throw std::runtime_error("ready");
  }
  ~Bench() {
    finish(io, coordinator->close(std::chrono::seconds(5)));
    coordinator.reset();
    fs::remove_all(folder);
  }

  // Stores the attempt and holds it in memory, as admission would.
  void keep(const TaskExecution& attempt) {
    auto stored = finish(io, coordinator->inner()->repository().insert(attempt));
    if (!stored) throw std::runtime_error("insert");
    auto state = finish(io, coordinator->inner()->lock_state());
    state->merge(std::move(*stored));
  }

  fs::path folder;
  asio::io_context io;
  vz::core::BlockingPool pool{1};
  std::shared_ptr<QuietRuntime> runtime = std::make_shared<QuietRuntime>(kRunEvents + 1);
  std::unique_ptr<TaskExecutionCoordinator> coordinator;
};

TaskExecution attempt_on(const Json& main, int implementation, int review, TaskRunState state) {
  TaskExecution attempt;
  attempt.id = vz::core::Uuid::v4();
  attempt.task_id = main["id"].get<std::string>();
  attempt.task_uuid = main["uuid"].get<std::string>();
  attempt.title = main["title"].get<std::string>();
  attempt.request = task_text(main);
  attempt.source_workspace = "ws";
  attempt.agent_id = vz::core::Uuid::v4();
  attempt.receipt = attempt.id.to_string();
  attempt.attempt = 1;
  attempt.state = state;
  attempt.reviewing = true;
  attempt.implementation_task_uuid = uuid_for(1, implementation);
  attempt.review_task_uuid = uuid_for(1, review);
  attempt.thread_id = vz::core::Uuid::v4();
  attempt.engine_run_id = vz::core::Uuid::v4();
  attempt.summary = "Implementation:\nDone.\n\nIndependent review completed. Reported checks:\nChecked.";
  attempt.projection_pending = is_finished(state);
  attempt.created_at = "2024-05-01T09:30:00.000Z";
  attempt.updated_at = attempt.created_at;
  return attempt;
}

void BM_ProjectFinishedAttempt(benchmark::State& state) {
  const fs::path folder = memory_folder("projection");
  const Json document = seeded_board(folder);
  const std::vector<int> moving = in_progress(document);
  Bench bench(folder);
  vz::tickets::bench::Percentiles percentiles;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next + 3 > moving.size()) {
      state.SkipWithError("out of tasks in progress");
      break;
    }
    const Json& main = document["issues"][moving[next] - 1];
    TaskExecution attempt = attempt_on(main, moving[next + 1], moving[next + 2], TaskRunState::Succeeded);
    next += 3;
    bench.keep(attempt);
    percentiles.time(state, [&] { finish(bench.io, bench.coordinator->inner()->project(attempt)); });
    auto projected = finish(bench.io, bench.coordinator->inner()->record(attempt.id));
    if (!projected || projected->projection_pending || !projected->announced) {
      state.SkipWithError("the projection did not finish");
      break;
    }
  }
  percentiles.report_times(state);
  state.counters["board_MB"] = static_cast<double>(fs::file_size(folder / "workspace.json")) / 1e6;
}
BENCHMARK(BM_ProjectFinishedAttempt)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

// The seven board transactions of one projection alone, as the local user
// sends them, for the share of the board in the figure above.
void BM_BoardCallsOfOneProjection(benchmark::State& state) {
  const fs::path folder = memory_folder("board");
  const std::vector<int> moving = in_progress(seeded_board(folder));
  const vz::tickets::TicketStore store(folder);
  const auto local = vz::tickets::TicketActor::local();
  auto call = [&](std::string_view tool, const Json& arguments) {
    auto answer = store.call(tool, arguments, local);
    if (!answer) throw std::runtime_error(std::string(tool));
    return *answer;
  };
  vz::tickets::bench::Percentiles percentiles;
  std::size_t next = 0;
  for (auto _ : state) {
    if (next + 3 > moving.size()) {
      state.SkipWithError("out of tasks in progress");
      break;
    }
    const std::string key = vz::core::Uuid::v4().to_string();
    percentiles.time(state, [&] {
      for (std::size_t i = 0; i < 3; ++i) {
        const std::string uuid = uuid_for(1, moving[next + (i + 1) % 3]);
        const Json read = call("get_issue", {{"id", uuid}});
        call("save_issue", {{"id", uuid},
                            {"expectedRevision", read["revision"]},
                            {"state", "Done"},
                            {"idempotencyKey", key + "-" + std::to_string(i)}});
      }
      call("save_comment", {{"issueId", uuid_for(1, moving[next])},
                            {"body", "Attempt 1 \u00b7 succeeded\n\nDone."},
                            {"idempotencyKey", key + "-result"}});
    });
    next += 3;
  }
  percentiles.report_times(state);
  fs::remove_all(folder);
}
BENCHMARK(BM_BoardCallsOfOneProjection)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_PumpOverUnrelatedRunEvents(benchmark::State& state) {
  Bench bench(memory_folder("pump"));
  const Json none = Json::object({{"id", "ZTH-1"}, {"uuid", uuid_for(1, 1)}, {"title", "T"}});
  for (int i = 0; i < 4; ++i) {
    Json main = none;
    main["uuid"] = uuid_for(1, i + 1);
    bench.keep(attempt_on(main, 100 + i, 200 + i, TaskRunState::Running));
  }
  std::vector<vz::domain::AgentRunEvent> events(kRunEvents);
  for (auto& event : events) {
    event.agent_name = "Scout";
    event.run_id = vz::core::Uuid::v4();
    event.target = {.source = vz::domain::AgentRunSource::AgentChat, .id = vz::core::Uuid::v4()};
    event.kind = vz::domain::AgentRunEvent::InputAnswered{};
  }
  bench.io.restart();
  bench.io.poll();
  vz::tickets::bench::Percentiles percentiles;
  for (auto _ : state) {
    percentiles.time(state, [&] {
      for (const auto& event : events) bench.runtime->events.send(event);
      // The pump works until it waits for the next event.
      bench.io.restart();
      while (bench.io.poll() > 0) {
      }
    });
  }
  percentiles.report_times(state);
}
BENCHMARK(BM_PumpOverUnrelatedRunEvents)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) { return vz::tasks::bench::run_with_the_programs_allocator(argc, argv); }
