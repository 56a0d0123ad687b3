#pragma once

// The routines module, built after the chat and Agents modules: the routine
// service over the main database, the system's local calendar (looked up
// once, here), the program's clock and the chat service that runs routine
// turns. It owns the service that the routine commands take, hands the
// Agents' tool executor the runner of their schedule tool, and starts no
// task; it has no quit step.

#include <filesystem>
#include <memory>
#include <optional>

#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"
#include "platform/module_context.hpp"

namespace vz::agents {
class AgentScheduleRunner;
class AgentToolExecutor;
}
namespace vz::chat {
class ChatService;
}
namespace vz::domain {
class RoutineCalendar;
}
namespace vz::terminals {
class WorkspaceAdmission;
}

namespace vz::routines {

class RoutineService;

struct RoutinesModuleParts {
  persistence::PersistenceService persistence;
  std::optional<std::filesystem::path> home;
  std::shared_ptr<chat::ChatService> chat_runtime;
  // The data folder, which routine chats' places may not lie in.
  std::optional<std::filesystem::path> app_data{};
  // Holds a pinned workspace while its routine starts.
  std::shared_ptr<terminals::WorkspaceAdmission> workspace_admission{};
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
std::shared_ptr<const agents::AgentScheduleRunner> routine_schedule_runner(std::weak_ptr<const RoutineService> routines);

struct RoutinesModule final : platform::AppModule {
  std::shared_ptr<RoutineService> routines;

  // The routine service that the routine commands take.
  void register_states(platform::ModuleStates& states) const override;

  static std::shared_ptr<RoutinesModule> build(const platform::ModuleContext& context, RoutinesModuleParts parts);
};

}  // namespace vz::routines
