#include "chat/routine_service/routines_module.hpp"

#include <utility>

#include "chat/routine_service/routine_service.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "platform/native_routine_time.hpp"

namespace vz::routines {
namespace {

// The routine clock over the program's clock, which it keeps alive.
class SharedRoutineClock final : public domain::RoutineClock {
 public:
  explicit SharedRoutineClock(std::shared_ptr<const core::Clock> clock) : clock_(std::move(clock)) {}
  std::int64_t now_unix_ms() const override { return domain::CoreRoutineClock(*clock_).now_unix_ms(); }

 private:
  std::shared_ptr<const core::Clock> clock_;
};

}  // namespace

std::shared_ptr<RoutinesModule> RoutinesModule::build(const platform::ModuleContext& context,
                                                      RoutinesModuleParts parts) {
  auto module = std::make_shared<RoutinesModule>();
  std::shared_ptr<const domain::RoutineCalendar> calendar = std::move(parts.calendar);
  if (!calendar)
    calendar = std::make_shared<platform::NativeRoutineCalendar>(platform::NativeRoutineCalendar::native());
  // Routine times come from the program's clock (a manual one in tests),
  // which reads the same real-time clock as the native routine clock.
  module->routines = std::make_shared<RoutineService>(RoutineServiceParts{
      .persistence = std::move(parts.persistence),
      .calendar = std::move(calendar),
      .clock = std::make_shared<SharedRoutineClock>(context.clock),
      .home_folder = std::move(parts.home),
      .chat_runtime = std::move(parts.chat_runtime),
  });
  return module;
}

void RoutinesModule::register_states(platform::ModuleStates& states) const { states.add(routines); }

}  // namespace vz::routines
