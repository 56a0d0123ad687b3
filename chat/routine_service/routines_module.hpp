#pragma once

// The routines module, built after the chat and Agents modules: the routine
// service over the main database, the system's local calendar (looked up
// once, here), the program's clock and the chat service that runs routine
// turns. It owns the service that the routine commands take and starts no
// task; it has no quit step.

#include <filesystem>
#include <memory>
#include <optional>

#include "persistence/persistence_service.hpp"
#include "platform/app_module.hpp"
#include "platform/module_context.hpp"

namespace vz::chat {
class ChatService;
}
namespace vz::domain {
class RoutineCalendar;
}

namespace vz::routines {

class RoutineService;

struct RoutinesModuleParts {
  persistence::PersistenceService persistence;
  std::optional<std::filesystem::path> home;
  std::shared_ptr<chat::ChatService> chat_runtime;
  // The calendar to use; none: the system's local zone.
  std::shared_ptr<const domain::RoutineCalendar> calendar;
};

struct RoutinesModule final : platform::AppModule {
  std::shared_ptr<RoutineService> routines;

  // The routine service that the routine commands take.
  void register_states(platform::ModuleStates& states) const override;

  static std::shared_ptr<RoutinesModule> build(const platform::ModuleContext& context, RoutinesModuleParts parts);
};

}  // namespace vz::routines
