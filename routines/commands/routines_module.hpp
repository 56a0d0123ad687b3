#pragma once

// The routines module, built after the chat and Agents modules: the routine
// service over the main database, the system's local calendar (looked up
// once, here), the program's clock and the chat service that runs routine
// turns. It owns the service that the routine commands take, hands the
// Agents' tool executor the runner of their schedule tool, and builds the
// routine scheduler over the service and the program's clock.
//
// The scheduler starts when the signed-in session's bootstrap or snapshot
// says so (its task runs on the task runtime); granted effects of the
// session start it again after a sign-out (platform/routines/routine_scheduler_start.hpp).
// The quit's StopRoutineScheduler stage and sign-out stop it.

#include <filesystem>
#include <memory>
#include <optional>

#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"
#include "platform/module_context.hpp"

namespace vz::agents {
class AgentScheduleRunner;
class AgentToolExecutor;
}  // namespace vz::agents
namespace vz::chat {
class ChatService;
}
namespace vz::domain {
class RoutineCalendar;
}
namespace vz::terminals {
class WorkspaceAdmission;
class WorktreeGrantFence;
}  // namespace vz::terminals

namespace vz::routines {

class RoutineScheduler;
class RoutineService;

struct RoutinesModuleParts {
  persistence::PersistenceService persistence;
  std::optional<std::filesystem::path> home;
  std::shared_ptr<chat::ChatService> chat_runtime;
  // The data folder, which routine chats' places may not lie in.
  std::optional<std::filesystem::path> app_data{};
  // Holds a pinned workspace while its routine starts.
  std::shared_ptr<terminals::WorkspaceAdmission> workspace_admission{};
  // The program's grant fence (the worktrees module's); none: the routine
  // service's own.
  std::shared_ptr<terminals::WorktreeGrantFence> grant_fence{};
  // The calendar to use; none: the system's local zone.
  std::shared_ptr<const domain::RoutineCalendar> calendar{};
  // Given the schedule runner over the routine service; none: the schedule
  // tool stays unavailable to running Agents.
  std::shared_ptr<agents::AgentToolExecutor> agent_tools{};
};

// The schedule tool of running Agents over `routines`, which it holds
// weakly: the executor it is handed to outlives the module, and the routine
// service reaches the executor through the chats. A call after the service
// is gone is refused as scheduling unavailable.
std::shared_ptr<const agents::AgentScheduleRunner> routine_schedule_runner(
    std::weak_ptr<const RoutineService> routines);

struct RoutinesModule final : platform::AppModule {
  std::shared_ptr<RoutineService> routines;
  // Owns its task; stopped by the stages below.
  std::shared_ptr<RoutineScheduler> scheduler;

  // The routine service that the routine commands take, and the scheduler
  // (also as the start that granted effects call).
  void register_states(platform::ModuleStates& states) const override;
  // CancelWork: the scheduler stops with the account.
  boost::asio::awaitable<void> account_stage(platform::AccountStage stage) const override;
  // StopRoutineScheduler: the scheduler stops.
  boost::asio::awaitable<void> quit_stage(platform::QuitStage stage, core::BlockingPool& blocking) const override;

  static std::shared_ptr<RoutinesModule> build(const platform::ModuleContext& context, RoutinesModuleParts parts);
};

}  // namespace vz::routines
