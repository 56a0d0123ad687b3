#pragma once

// The task execution module, built after the chat module over the ticket
// storage folder that the tickets module holds: the live runtime (the
// user's home folder, the chat service, the main database, the front end's
// event sink and the account-scoped resources), the coordinator over the
// folder and that runtime, and the state the task commands take. Once built
// it starts one task that loads the stored attempts and logs a failure.
//
// Sign-out (its InterruptRequests stage, before the chats cancel their
// runs) ends every active attempt as interrupted; the quit's first stage,
// StopTasks (`stop`), closes the coordinator, stopping the runs of active
// attempts for at most five seconds on the program's clock.

#include <chrono>
#include <filesystem>
#include <memory>

#include "libs/core/async/task_set.hpp"
#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"
#include "platform/module_context.hpp"
#include "tasks/runtime/live_task_execution_runtime.hpp"

namespace vz::chat {
class ChatService;
}
namespace vz::account {
class AuthenticatedResources;
}
namespace vz::agents {
class AgentRunEventSink;
}
namespace vz::tasks::execution {
class TaskExecutionCoordinator;
}

namespace vz::tasks::commands {

class TaskExecutionState;

inline constexpr std::chrono::seconds kTaskQuitBound{5};

struct TaskExecutionModuleParts {
  std::filesystem::path home;
  std::filesystem::path tickets_folder;
  std::shared_ptr<chat::ChatService> chat;
  persistence::PersistenceService persistence;
  runtime::TaskEventSink events;
  std::shared_ptr<account::AuthenticatedResources> resources;
  // The notification centre, which the end of every attempt also reaches;
  // none: the end reaches only the front end ("task-execution-completed").
  std::shared_ptr<agents::AgentRunEventSink> notifications = nullptr;
  // The program's repository locks (none: a registry of the module's own).
  std::shared_ptr<terminals::worktrees::WorktreeLocks> worktree_locks = nullptr;
  // The program's grant fence (none: a fence of the module's own).
  std::shared_ptr<terminals::WorktreeGrantFence> grant_fence = nullptr;
};

struct TaskExecutionModule final : platform::AppModule {
  std::shared_ptr<execution::TaskExecutionCoordinator> coordinator;
  std::shared_ptr<TaskExecutionState> state;
  // Reads the stored attempts once, right after the build.
  std::shared_ptr<core::TaskSet> loading;

  void register_states(platform::ModuleStates& states) const override;
  boost::asio::awaitable<void> account_stage(platform::AccountStage stage) const override;
  // StopTasks, the quit's first step: no execution starts from now on, the
  // running ones are asked to stop (given 5 s on the clock) and the
  // coordinator's tasks end.
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;

  static std::shared_ptr<TaskExecutionModule> build(const platform::ModuleContext& context,
                                                    TaskExecutionModuleParts parts);
};

}  // namespace vz::tasks::commands
