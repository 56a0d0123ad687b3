/*
 * Builds the module's parts around one live runtime and then drives them through the program's
 * sign-out and quit stages. The coordinator and the command state share that runtime, and the
 * state and the background load both work on the coordinator's inner object. Each stage handler
 * acts on a single stage and returns at once for the others.
 */
#include "tasks/commands/task_execution_module.hpp"

#include <utility>

#include "libs/core/log.hpp"
#include "tasks/commands/task_execution_commands.hpp"
#include "tasks/execution/task_execution_coordinator.hpp"

namespace vz::tasks::commands {
namespace {

namespace asio = boost::asio;

// The pointer is taken by value, so the coroutine keeps the inner object alive until the load
// ends. A failure is only logged here, because execute awaits ready() itself and answers its
// caller with the error.
asio::awaitable<void> load_attempts(std::shared_ptr<execution::CoordinatorInner> coordinator) {
  auto readying = coordinator->ready();
  auto loaded = co_await std::move(readying);
  if (!loaded) core::log_warn("task_execution.load_failed", {{"error", loaded.error().message()}});
}

}  // namespace

void TaskExecutionModule::register_states(platform::ModuleStates& states) const { states.add(state); }

asio::awaitable<void> TaskExecutionModule::account_stage(platform::AccountStage stage) const {
  if (stage != platform::AccountStage::InterruptRequests) co_return;
  auto interrupting = coordinator->interrupt_for_auth_loss();
  co_await std::move(interrupting);
}

asio::awaitable<void> TaskExecutionModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  if (stage != platform::QuitStage::StopTasks) co_return;
  auto closing = coordinator->close(kTaskQuitBound);
  co_await std::move(closing);
  // A module put together without build, as in the tests, has no load to stop.
  if (!loading) co_return;
  auto ending = loading->stop();
  co_await std::move(ending);
}

std::shared_ptr<TaskExecutionModule> TaskExecutionModule::build(const platform::ModuleContext& context,
                                                                TaskExecutionModuleParts parts) {
  auto runtime = std::make_shared<runtime::LiveTaskExecutionRuntime>(runtime::LiveTaskExecutionServices{
      .home = std::move(parts.home),
      .chat = std::move(parts.chat),
      .persistence = std::move(parts.persistence),
      .notifications = std::move(parts.notifications),
      .events = std::move(parts.events),
      .resources = std::move(parts.resources),
      .reaper = context.reaper,
      .blocking = &context.blocking,
      .clock = context.clock,
      .worktree_locks = parts.worktree_locks ? std::move(parts.worktree_locks)
                                             : std::make_shared<terminals::worktrees::WorktreeLocks>(),
      .grant_fence =
          parts.grant_fence ? std::move(parts.grant_fence) : std::make_shared<terminals::WorktreeGrantFence>()});
  auto module = std::make_shared<TaskExecutionModule>();
  module->coordinator = std::make_shared<execution::TaskExecutionCoordinator>(
      std::move(parts.tickets_folder), runtime, context.executor, context.blocking,
      execution::TaskExecutionCoordinatorOptions{.clock = context.clock.get()});
  module->state = std::make_shared<TaskExecutionState>(module->coordinator->inner(), std::move(runtime));
  module->loading = std::make_shared<core::TaskSet>(context.executor);
  // Started last, once the coordinator exists. The task holds the coordinator's inner object and
  // not the module, so the module does not keep itself alive through its own task set.
  module->loading->start(load_attempts(module->coordinator->inner()), "task_execution.load_attempts");
  return module;
}

}  // namespace vz::tasks::commands
