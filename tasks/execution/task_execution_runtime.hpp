#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/notification/notification_event.hpp"
#include "libs/core/async/broadcast.hpp"
#include "libs/core/uuid.hpp"
#include "tasks/execution/task_execution.hpp"
#include "tasks/execution/task_execution_snapshot.hpp"

// The coordinator's only door to what lies outside the task board: Agents
// and their chats, enrolled workspaces, git, the front end and the
// notification centre. The live implementation works on those services; the
// tests script one. Workspaces are named by their identifiers, never by
// folder paths.
//
// Threads: every operation may be called from any coroutine of the task
// runtime, and calls for different attempts may run at once; an
// implementation serialises what it must itself. Failures are sentences for
// the user (`TaskExecutionError`); the operations said to never fail report
// nothing.
namespace vz::tasks::execution {

using RunEvents = core::Broadcast<domain::AgentRunEvent>;

// Where an attempt works from: the enrolled workspace of the repository's
// main checkout and the commit its worktree branch starts at; neither for a
// task folder.
struct TaskPlan {
  std::optional<std::string> repository_root;
  std::optional<std::string> base_commit;
};

// Where an attempt works: the enrolled workspace of its worktree or task
// folder, and the worktree's branch (none for a task folder).
struct PreparedWorkspace {
  std::string workspace;
  std::optional<std::string> branch;
};

template <typename T>
using RuntimeResult = std::expected<T, TaskExecutionError>;

class TaskExecutionRuntime {
 public:
  virtual ~TaskExecutionRuntime() = default;

  // A new receiver of the chat run events of every chat.
  virtual RunEvents::Receiver subscribe() = 0;
  // The Agent's name, or "Unavailable agent".
  virtual boost::asio::awaitable<std::string> agent_name(core::Uuid agent) = 0;
  virtual boost::asio::awaitable<RuntimeResult<void>> validate(std::string source_workspace, core::Uuid agent,
                                                               std::optional<core::Uuid> reviewer) = 0;
  virtual boost::asio::awaitable<RuntimeResult<TaskPlan>> plan(TaskExecution attempt) = 0;
  virtual boost::asio::awaitable<RuntimeResult<PreparedWorkspace>> prepare(TaskExecution attempt) = 0;
  // Starts the chat turn of the attempt's current stage under its
  // `threadId` and `engineRunId`.
  virtual boost::asio::awaitable<RuntimeResult<void>> start(TaskExecution attempt) = 0;
  // Cancels the attempt's current turn, if it still runs.
  virtual boost::asio::awaitable<void> stop(TaskExecution attempt) = 0;
  // The final reply text of the attempt's current run; empty when there is
  // none.
  virtual boost::asio::awaitable<std::string> reply(TaskExecution attempt) = 0;
  // Tells the front end and the notification centre that the attempt ended.
  virtual boost::asio::awaitable<void> completed(TaskExecution attempt) = 0;
  // Sends the coordinator's snapshot to the front end.
  virtual boost::asio::awaitable<void> changed(TaskExecutionSnapshot snapshot) = 0;
  // How the attempt's current run ended once it is no longer live (failed
  // when nothing recorded it); nothing while it runs. The coordinator asks
  // when it may have missed the run's end event.
  virtual boost::asio::awaitable<std::optional<domain::AgentRunOutcome>> run_outcome(TaskExecution attempt) = 0;
  // The session of the engine program of the attempt's current run, as a
  // record that outlives this program; none when that is not known (the
  // run is no longer held, its program is no process of this machine).
  virtual boost::asio::awaitable<std::optional<pty::RecordedSession>> engine_session(TaskExecution attempt) {
    (void)attempt;
    co_return std::nullopt;
  }
};

}  // namespace vz::tasks::execution
