#pragma once

// The coordinator's tests: a real task board and executions file in a
// temporary folder (made by the tickets library), the scripted runtime, a
// manual clock for the runtime's waits, and everything run on an io_context
// that the test thread drives, so a test stops the world between any two
// steps. The real `velmora-tickets` program edits the board as an agent would.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/tickets/ticket_store.hpp"
#include "tasks/execution/task_execution_coordinator.hpp"
#include "tasks/execution/task_execution_test_support.hpp"
#include "tasks/execution/task_projection.hpp"
#include "tasks/execution/test_support/scripted_task_runtime.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::tasks::execution::testing {

namespace fs = std::filesystem;
using vz::tickets::Json;

inline const core::Uuid kReviewer = *core::Uuid::parse("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9");

// A reply whose result block reports a complete stage with one passed check.
inline std::string accepted_reply(std::string_view summary) {
  return "Done.\n<task-result>{\"status\":\"complete\",\"summary\":\"" + std::string(summary) +
         "\",\"checks\":[{\"name\":\"tests\",\"passed\":true,\"evidence\":\"ctest: 12 passed\"}]}</task-result>";
}

// `velmora-tickets` on the folder, driven over its standard input; it ends
// when its input closes.
class TicketsProgram {
 public:
  TicketsProgram(const fs::path& folder, const std::string& connection)
      : program_(vz::testing::ChildCommand{
            .program = VZ_TICKETS_PROGRAM,
            .arguments = {"mcp", "--directory", folder.string(), "--connection", connection}}) {
    request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{},"clientInfo":{"name":"test agent","version":"1"}}})");
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~TicketsProgram() {
    program_.close_input();
    program_.wait();
  }

  // The tool's structured answer; an `{"error": code}` object when it failed.
  Json call(std::string_view tool, const Json& arguments) {
    Json message = {{"jsonrpc", "2.0"},
                    {"id", ++next_id_},
                    {"method", "tools/call"},
                    {"params", {{"name", tool}, {"arguments", arguments}}}};
    Json answer = Json::parse(request(message.dump()));
    return answer["result"]["structuredContent"];
  }

 private:
  void send(const std::string& line) {
    if (!program_.write_line(line)) throw std::runtime_error("velmora-tickets stopped reading");
  }
  std::string request(const std::string& line) {
    send(line);
    return program_.read_line().value_or("");
  }

  vz::testing::ChildProcess program_;
  int next_id_ = 0;
};

struct AttemptOptions {
  std::optional<core::Uuid> reviewer = std::nullopt;
  std::optional<std::string> title = std::nullopt;  // instead of the task's
  bool launch = true;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  explicit CoordinatorTest(std::size_t event_capacity = 1024, const core::Clock* coordinator_clock = nullptr)
      : folder_(temp_ / "Tickets"),
        runtime_(std::make_shared<ScriptedTaskRuntime>(clock_, event_capacity)),
        board_(folder_) {
    fs::create_directories(folder_);
    ::chmod(folder_.c_str(), 0700);
    coordinator_ = std::make_unique<TaskExecutionCoordinator>(
        folder_, runtime_, io_.get_executor(), pool_,
        TaskExecutionCoordinatorOptions{.clock = coordinator_clock != nullptr ? coordinator_clock : &clock_,
                                        .lock_timeout = std::chrono::milliseconds(200)});
  }
  ~CoordinatorTest() override {
    if (coordinator_) run(coordinator_->close(std::chrono::seconds(5)));
  }

  // The program ends: the coordinator closes and lets go of its files, for
  // a test that starts again on them.
  void end_coordinator() {
    run(coordinator_->close(std::chrono::seconds(5)));
    coordinator_.reset();
  }
  CoordinatorInner& inner() { return *coordinator_->inner(); }
  TaskExecutionCoordinator& coordinator() { return *coordinator_; }
  core::BlockingPool& pool() { return pool_; }
  ScriptedTaskRuntime& runtime() { return *runtime_; }
  const std::shared_ptr<ScriptedTaskRuntime>& runtime_handle() const { return runtime_; }
  const fs::path& folder() const { return folder_; }

  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_to_completion(io_, std::move(operation));
  }
  void run(boost::asio::awaitable<void> operation) { vz::testing::run_to_completion(io_, std::move(operation)); }

  // Runs the coordinator's tasks one step at a time until `done` holds;
  // false when it never did (a hang guard, not a deadline of the behaviour).
  // Before each check the blocking pool (one thread) has finished what it
  // was given, so a check that reads only the board sees it as the
  // coordinator's last step left it, and the step that follows has not
  // begun (a check that asks the coordinator runs it on).
  bool run_until(const std::function<bool()>& done) {
    io_.restart();
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      drain_pool();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > guard) return false;
      io_.run_one_for(std::chrono::milliseconds(50));
    }
  }
  // Runs until nothing is left to do right now: every task waits and the
  // pool is idle.
  void settle() {
    for (;;) {
      drain_pool();
      io_.restart();
      if (io_.poll() == 0) return;
    }
  }
  void advance(std::chrono::milliseconds by) { clock_.advance(by); }
  // Waits until the pool has run every body given to it so far.
  void drain_pool() {
    std::promise<void> drained;
    auto done = drained.get_future();
    boost::asio::post(pool_.executor(), [&drained] { drained.set_value(); });
    done.wait();
  }
  boost::asio::awaitable<void> sign_out() { return coordinator_->interrupt_for_auth_loss(); }

  // --- The board -----------------------------------------------------------
  // A call of the test's own, once the coordinator's call under way (if
  // any) has finished.
  Json board(std::string_view tool, const Json& arguments) {
    drain_pool();
    auto answer = board_.call(tool, arguments, vz::tickets::TicketActor::local());
    EXPECT_TRUE(answer.has_value()) << tool << " " << arguments.dump() << ": "
                                    << (answer ? std::string_view() : vz::tickets::code(answer.error()));
    return answer.value_or(Json());
  }
  Json new_task(const std::string& title, const std::string& description) {
    return board(
        "save_issue",
        {{"title", title}, {"description", description}, {"idempotencyKey", "test-" + core::Uuid::v4().to_string()}});
  }
  Json task(const std::string& id) { return board("get_issue", {{"id", id}}); }
  std::string state_of(const std::string& id) { return task(id).value("state", ""); }
  std::vector<std::string> comments(const std::string& task_uuid) {
    std::vector<std::string> bodies;
    const Json listed = board("list_comments", {{"issueId", task_uuid}});
    for (const Json& comment : listed["comments"]) {
      bodies.push_back(comment.value("body", ""));
    }
    return bodies;
  }
  TicketsProgram agent_tools() {
    auto connection = board_.create_connection("Test agent", false);
    EXPECT_TRUE(connection.has_value());
    return TicketsProgram(folder_, connection.value_or(Json())["id"].get<std::string>());
  }

  // --- Attempts ------------------------------------------------------------
  // An admitted attempt of the task, stored and (unless told otherwise)
  // handed to its job.
  TaskExecution admit(const Json& task, AttemptOptions options = {}) {
    const core::Uuid id = core::Uuid::v4();
    TaskExecution attempt = TaskExecution::create({.id = id,
                                                   .task_id = task["id"].get<std::string>(),
                                                   .task_uuid = task["uuid"].get<std::string>(),
                                                   .title = options.title.value_or(task["title"].get<std::string>()),
                                                   .request = task_text(task),
                                                   .source_workspace = std::string(kSourceWorkspace),
                                                   .agent_id = kAgent,
                                                   .reviewer_id = options.reviewer,
                                                   .receipt = "receipt-" + id.to_string(),
                                                   .attempt = 1},
                                                  clock_);
    attempt.workspace_owner_id = id;
    attempt.initial_task_revision = task["revision"].get<std::uint64_t>();
    run(admitting(coordinator_->inner(), attempt, options.launch));
    return record(id).value_or(attempt);
  }
  // Stores an attempt made by the test and holds it in memory, as if
  // admitted, without a job.
  void keep(const TaskExecution& attempt) { run(admitting(coordinator_->inner(), attempt, false)); }
  std::optional<TaskExecution> record(const core::Uuid& id) { return run(inner().record(id)); }
  TaskRunState state(const core::Uuid& id) { return record(id).value_or(TaskExecution()).state; }
  // Runs until the runtime has started `count` runs and answers the last.
  TaskExecution started(std::size_t count) {
    EXPECT_TRUE(run_until([&] { return runtime().started().size() >= count; })) << "run " << count << " never started";
    auto runs = runtime().started();
    return runs.size() >= count ? runs[count - 1] : TaskExecution();
  }
  bool finished(const core::Uuid& id) {
    return run_until([&] {
      auto held = run(inner().record(id));
      return held && is_finished(held->state) && !held->projection_pending;
    });
  }
  // A start request of the test's Agent in the source workspace.
  static AdmissionRequest start_request(const Json& task, std::string receipt) {
    return {.task = task["id"].get<std::string>(),
            .source_workspace = std::string(kSourceWorkspace),
            .agent = kAgent,
            .receipt = std::move(receipt)};
  }
  RuntimeResult<TaskExecution> execute(AdmissionRequest request) { return run(inner().execute(std::move(request))); }
  RuntimeResult<TaskExecution> control(const std::string& task, const std::string& action, const std::string& receipt) {
    return run(inner().control(task, action, receipt));
  }
  // Starts `operation` on the coordinator's executor; it runs as the test
  // drives the context.
  void spawn(boost::asio::awaitable<void> operation) {
    boost::asio::co_spawn(io_, std::move(operation), boost::asio::detached);
  }
  std::optional<std::string> last_error() { return run(inner().snapshot()).last_error; }
  TaskExecutionSnapshot refresh() { return run(inner().refresh()); }

 private:
  static boost::asio::awaitable<void> admitting(std::shared_ptr<CoordinatorInner> inner, TaskExecution attempt,
                                                bool launch) {
    auto readying = inner->ready();
    auto ready = co_await std::move(readying);
    EXPECT_TRUE(ready.has_value());
    auto inserting = inner->repository().insert(attempt);
    auto stored = co_await std::move(inserting);
    EXPECT_TRUE(stored.has_value());
    if (!stored) co_return;
    auto state = co_await inner->lock_state();
    state->executions = merge_runs(state->executions, *stored);
    if (launch) inner->launch(*state, attempt.id);
  }

  vz::testing::TempDir temp_;
  fs::path folder_;
  core::ManualClock clock_;
  boost::asio::io_context io_;
  core::BlockingPool pool_{1};
  std::shared_ptr<ScriptedTaskRuntime> runtime_;
  vz::tickets::TicketStore board_;
  std::unique_ptr<TaskExecutionCoordinator> coordinator_;
};

}  // namespace vz::tasks::execution::testing
