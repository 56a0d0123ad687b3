#pragma once

// What the task execution benchmarks share: a stored attempt at its usual
// size, a runtime that answers at once, running one operation to its end on
// an io_context that the benchmark thread drives, and their main.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/core/files/large_blocks.hpp"

#include "libs/core/uuid.hpp"
#include "tasks/execution/task_execution.hpp"
#include "tasks/execution/task_execution_runtime.hpp"

namespace vz::tasks::bench {

inline std::string text_of_length(std::size_t length, char letter) {
  std::string text;
  while (text.size() < length) text += std::string("Check the ") + letter + " path and report. ";
  text.resize(length);
  return text;
}

// A finished attempt of about 2.5 KB, as a long history holds them.
inline execution::TaskExecution finished_attempt(std::size_t number) {
  execution::TaskExecution run;
  run.id = core::Uuid::v4();
  run.task_id = "ZTH-" + std::to_string(number);
  run.task_uuid = core::Uuid::v4().to_string();
  run.title = "Task number " + std::to_string(number);
  run.request = run.title + "\n\n" + text_of_length(650, 'r');
  run.source_workspace = core::Uuid::v4().to_string();
  run.agent_id = core::Uuid::v4();
  run.receipt = core::Uuid::v4().to_string();
  run.attempt = 1;
  run.revision = 6;
  run.repository_root = core::Uuid::v4().to_string();
  run.base_commit = std::string(40, 'a');
  run.state = execution::TaskRunState::Succeeded;
  run.workspace = core::Uuid::v4().to_string();
  run.branch = "zenth/task-" + run.id.to_string();
  run.thread_id = core::Uuid::v4();
  run.engine_run_id = core::Uuid::v4();
  run.implementation_reply = text_of_length(500, 'i');
  run.summary = text_of_length(250, 's');
  run.announced = true;
  run.stop_receipts = {core::Uuid::v4().to_string()};
  run.created_at = "2024-05-01T09:30:00.000Z";
  run.updated_at = "2024-05-01T10:30:00.000Z";
  return run;
}

// Answers at once and keeps nothing.
class QuietRuntime final : public execution::TaskExecutionRuntime {
 public:
  explicit QuietRuntime(std::size_t event_capacity = 16) : events(event_capacity) {}

  execution::RunEvents::Receiver subscribe() override { return events.subscribe(); }
  boost::asio::awaitable<std::string> agent_name(core::Uuid) override { co_return "Agent"; }
  boost::asio::awaitable<execution::RuntimeResult<void>> validate(std::string, core::Uuid,
                                                                  std::optional<core::Uuid>) override {
    co_return execution::RuntimeResult<void>();
  }
  boost::asio::awaitable<execution::RuntimeResult<execution::TaskPlan>> plan(execution::TaskExecution) override {
    co_return execution::TaskPlan{};
  }
  boost::asio::awaitable<execution::RuntimeResult<execution::PreparedWorkspace>> prepare(
      execution::TaskExecution) override {
    co_return execution::PreparedWorkspace{.workspace = "ws", .branch = std::nullopt};
  }
  boost::asio::awaitable<execution::RuntimeResult<void>> start(execution::TaskExecution) override {
    co_return execution::RuntimeResult<void>();
  }
  boost::asio::awaitable<void> stop(execution::TaskExecution) override { co_return; }
  boost::asio::awaitable<std::string> reply(execution::TaskExecution) override { co_return std::string(); }
  boost::asio::awaitable<void> completed(execution::TaskExecution) override { co_return; }
  boost::asio::awaitable<void> changed(execution::TaskExecutionSnapshot) override { co_return; }
  boost::asio::awaitable<std::optional<domain::AgentRunOutcome>> run_outcome(execution::TaskExecution) override {
    co_return std::nullopt;
  }

  execution::RunEvents events;
};

// Runs `operation` on `io` until it has finished; other work of the context
// runs only as far as it comes first.
template <typename T>
T finish(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr, T value) { result.emplace(std::move(value)); });
  io.restart();
  while (!result && io.run_one() > 0) {
  }
  if (!result) throw std::runtime_error("operation never finished");
  return std::move(*result);
}

inline void finish(boost::asio::io_context& io, boost::asio::awaitable<void> operation) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr) { done = true; });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (!done) throw std::runtime_error("operation never finished");
}

// The benchmarks' main, with the allocator set up as velmora-zenth-desktop
// sets it (two arenas, large blocks mapped apart): its thresholds decide
// much of what freeing and copying large documents costs.
inline int run_with_the_programs_allocator(int argc, char** argv) {
  core::keep_large_blocks_returnable();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace vz::tasks::bench
