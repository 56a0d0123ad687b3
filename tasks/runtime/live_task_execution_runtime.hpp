#pragma once

// The task execution runtime of the running program: task attempts reach
// Agents and their chats through the chat service, enrolled workspaces
// through the workspace registry of the main database, git through the
// task git helpers, the front end through the task event sink and the
// notification centre through its run event port.
//
// It holds nothing that changes: every operation reads what it needs from
// the attempt and the services, so calls for different attempts run at
// once on any task of the runtime. What must not overlap is ordered by the
// services: the manual-worktree admission across `prepare` and `start`, the
// worktree grant fence across `start`, the chat service's locks within it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "libs/core/json/json.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/persistence_service.hpp"
#include "tasks/execution/task_execution_runtime.hpp"
#include "terminals/worktrees/worktree_lanes.hpp"

namespace vz::core {
class BlockingPool;
class Clock;
}  // namespace vz::core
namespace vz::chat {
class ChatService;
}
namespace vz::account {
class AuthenticatedResources;
}
namespace vz::agents {
class AgentRunEventSink;
}

namespace vz::tasks::runtime {

using execution::PreparedWorkspace;
using execution::RuntimeResult;
using execution::TaskExecution;
using execution::TaskPlan;

// Sends a named event with its payload to the front end; reports nothing.
using TaskEventSink = std::function<void(std::string_view name, const core::Json& payload)>;

inline constexpr std::string_view kTaskExecutionChangedEvent = "task-execution-changed";
inline constexpr std::string_view kTaskExecutionCompletedEvent = "task-execution-completed";

struct LiveTaskExecutionServices {
  // The user's home folder, for the workspace registry's folder checks.
  std::filesystem::path home;
  std::shared_ptr<chat::ChatService> chat;
  persistence::PersistenceService persistence;
  // The notification centre; none: the end of an attempt reaches only the
  // front end.
  std::shared_ptr<agents::AgentRunEventSink> notifications;
  TaskEventSink events;
  std::shared_ptr<account::AuthenticatedResources> resources;
  // Where git runs and task folders are made; each must outlive the runtime.
  pty::ReaperHandle reaper;
  core::BlockingPool* blocking = nullptr;
  std::shared_ptr<const core::Clock> clock;
  // The program's repository locks, which a preparation or start in a lane
  // holds; a registry of its own when none is given.
  std::shared_ptr<terminals::worktrees::WorktreeLocks> worktree_locks =
      std::make_shared<terminals::worktrees::WorktreeLocks>();
  // The program's grant fence, whose shared side a start holds; a fence of
  // its own when none is given.
  std::shared_ptr<terminals::WorktreeGrantFence> grant_fence = std::make_shared<terminals::WorktreeGrantFence>();
};

// "task-" and the attempt's owner (its `workspaceOwnerId`, else its `id`).
std::string slug_for(const TaskExecution& attempt);
// "zenth/" and the slug.
std::string worktree_branch(const TaskExecution& attempt);

class LiveTaskExecutionRuntime final : public execution::TaskExecutionRuntime {
 public:
  explicit LiveTaskExecutionRuntime(LiveTaskExecutionServices services) : services_(std::move(services)) {}
  const LiveTaskExecutionServices& services() const { return services_; }

  execution::RunEvents::Receiver subscribe() override;
  boost::asio::awaitable<std::string> agent_name(core::Uuid agent) override;
  boost::asio::awaitable<RuntimeResult<void>> validate(std::string source_workspace, core::Uuid agent,
                                                       std::optional<core::Uuid> reviewer) override;
  boost::asio::awaitable<RuntimeResult<TaskPlan>> plan(TaskExecution attempt) override;
  boost::asio::awaitable<RuntimeResult<PreparedWorkspace>> prepare(TaskExecution attempt) override;
  boost::asio::awaitable<RuntimeResult<void>> start(TaskExecution attempt) override;
  boost::asio::awaitable<void> stop(TaskExecution attempt) override;
  boost::asio::awaitable<std::string> reply(TaskExecution attempt) override;
  boost::asio::awaitable<void> completed(TaskExecution attempt) override;
  boost::asio::awaitable<void> changed(execution::TaskExecutionSnapshot snapshot) override;
  boost::asio::awaitable<std::optional<domain::AgentRunOutcome>> run_outcome(TaskExecution attempt) override;
  boost::asio::awaitable<std::optional<pty::RecordedSession>> engine_session(TaskExecution attempt) override;

  // The folder of an enrolled local workspace that exists and lies outside
  // WSL.
  boost::asio::awaitable<RuntimeResult<std::filesystem::path>> workspace_root(std::string workspace);
  // Enrols the folder and gives its workspace id; `failure` when it cannot.
  boost::asio::awaitable<RuntimeResult<std::string>> enroll(std::filesystem::path folder,
                                                            domain::StaticSentence failure);
  // The enrolled local workspace whose root is that folder, if any.
  boost::asio::awaitable<RuntimeResult<std::string>> enrolled_workspace_at(std::filesystem::path folder);

 private:
  boost::asio::awaitable<RuntimeResult<TaskPlan>> discover_plan(const TaskExecution& attempt);
  boost::asio::awaitable<RuntimeResult<PreparedWorkspace>> prepare_new(const TaskExecution& attempt,
                                                                       std::filesystem::path source);
  boost::asio::awaitable<RuntimeResult<PreparedWorkspace>> prepare_worktree(const TaskExecution& attempt);
  boost::asio::awaitable<RuntimeResult<PreparedWorkspace>> prepare_existing(const TaskExecution& attempt,
                                                                            std::filesystem::path source);
  boost::asio::awaitable<RuntimeResult<std::filesystem::path>> task_folder(std::filesystem::path source,
                                                                           core::Uuid owner);
  boost::asio::awaitable<RuntimeResult<void>> start_stage(const TaskExecution& attempt, core::Uuid workspace);

  LiveTaskExecutionServices services_;
};

}  // namespace vz::tasks::runtime
