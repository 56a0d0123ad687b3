#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/command_caller.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "tasks/execution/task_execution_coordinator.hpp"
#include "tasks/execution/task_execution_runtime.hpp"
#include "tasks/execution/task_execution_snapshot.hpp"

// The front end's six task execution commands. Each checks that the main
// window calls, checks its request, asks the coordinator or the live
// runtime and answers JSON, or a {"code", "message"} error: access_denied,
// invalid_request or execution_failed with the coordinator's or the
// runtime's sentence cut to 500 characters. They keep no state of their own
// and emit no event; changes reach the front end from the coordinator.
namespace vz::tasks::commands {

// What setup registers once for the commands: the coordinator and the live
// runtime it drives. Never replaced; any thread may read it.
class TaskExecutionState {
 public:
  TaskExecutionState(std::shared_ptr<execution::CoordinatorInner> coordinator,
                     std::shared_ptr<execution::TaskExecutionRuntime> runtime)
      : coordinator_(std::move(coordinator)), runtime_(std::move(runtime)) {}

  execution::CoordinatorInner& coordinator() const { return *coordinator_; }
  execution::TaskExecutionRuntime& runtime() const { return *runtime_; }

 private:
  std::shared_ptr<execution::CoordinatorInner> coordinator_;
  std::shared_ptr<execution::TaskExecutionRuntime> runtime_;
};

enum class TaskControlAction : std::uint8_t { Stop, Resume, Retry };
std::string_view wire_name(TaskControlAction action);

// `task_validate_selection`.
struct TaskSelectionRequest {
  std::string workspace_id;
  core::Uuid agent_id;
  std::optional<core::Uuid> reviewer_id;
};

// `task_execute`.
struct TaskExecuteRequest {
  std::string task_id;
  std::string workspace_id;
  core::Uuid agent_id;
  std::optional<core::Uuid> reviewer_id;
  std::string receipt;
  bool new_project = false;
};

// `task_control`.
struct TaskControlRequest {
  std::string task_id;
  TaskControlAction action = TaskControlAction::Stop;
  std::string receipt;
};

// Every member by its camelCase name; no other member accepted.
VZ_DESCRIBED(TaskSelectionRequest);
VZ_DESCRIBED(TaskExecuteRequest);
VZ_DESCRIBED(TaskControlRequest);

using TaskCommandError = domain::CommandError;
template <typename T>
using TaskReply = boost::asio::awaitable<std::expected<T, TaskCommandError>>;
// The snapshot, every run in its stored text form.
using SnapshotAnswer = TaskReply<execution::TaskExecutionSnapshot>;
// One attempt in its stored text form.
using AttemptAnswer = TaskReply<execution::TaskExecution>;
// {"ok": true}.
using ValidationAnswer = TaskReply<core::Json>;

// The value trimmed of white space at both ends, or `message` as an
// invalid_request when the rest is empty, longer than 256 bytes or holds a
// control character.
std::expected<std::string, TaskCommandError> require_identifier(std::string_view value, domain::StaticSentence message);
// The coordinator's or the runtime's failure as the commands answer it.
TaskCommandError execution_failed(const execution::TaskExecutionError& error);

SnapshotAnswer task_execution_snapshot(domain::CommandCaller caller, std::shared_ptr<TaskExecutionState> state);
SnapshotAnswer task_execution_refresh(domain::CommandCaller caller, std::shared_ptr<TaskExecutionState> state);
SnapshotAnswer task_execution_clear_error(domain::CommandCaller caller, std::shared_ptr<TaskExecutionState> state);
ValidationAnswer task_validate_selection(domain::CommandCaller caller, std::shared_ptr<TaskExecutionState> state,
                                         TaskSelectionRequest request);
AttemptAnswer task_execute(domain::CommandCaller caller, std::shared_ptr<TaskExecutionState> state,
                           TaskExecuteRequest request);
AttemptAnswer task_control(domain::CommandCaller caller, std::shared_ptr<TaskExecutionState> state,
                           TaskControlRequest request);

}  // namespace vz::tasks::commands
