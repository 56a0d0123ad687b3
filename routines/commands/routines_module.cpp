/*
 * Joins the routine service, its scheduler and the Agents' schedule tool over one clock. The
 * service is built first because the other two refer to it: the scheduler is given a shared
 * pointer, the tool's runner a weak one. The account and quit stages both come down to the
 * scheduler's `stop`, each reacting to a single stage and ignoring the others.
 */
#include "routines/commands/routines_module.hpp"

#include <utility>

#include "agents/tools/agent_tool_executor.hpp"
#include "domain/command_error_mapping.hpp"
#include "domain/routine/cadence_schedule.hpp"
#include "platform/routines/native_routine_time.hpp"
#include "routines/routine_scheduler.hpp"
#include "routines/routine_service.hpp"

namespace vz::routines {
namespace {

// The routine clock over the program's clock, which it keeps alive.
class SharedRoutineClock final : public domain::RoutineClock {
 public:
  explicit SharedRoutineClock(std::shared_ptr<const core::Clock> clock) : clock_(std::move(clock)) {}
  // A new adapter is made for each reading and only borrows the clock, so the shared pointer is
  // all that has to be kept. `clock_` must not be null, as it is dereferenced unchecked.
  std::int64_t now_unix_ms() const override { return domain::CoreRoutineClock(*clock_).now_unix_ms(); }

 private:
  std::shared_ptr<const core::Clock> clock_;
};

class RoutineScheduleRunner final : public agents::AgentScheduleRunner {
 public:
  explicit RoutineScheduleRunner(std::weak_ptr<const RoutineService> routines) : routines_(std::move(routines)) {}

  boost::asio::awaitable<std::expected<core::Json, domain::CommandError>> run_schedule_call(
      core::Uuid agent, agents::AgentToolCall call, std::optional<core::Uuid> receipt_id) const override {
    // The locked pointer stays in the coroutine's frame, so a call that has started keeps the
    // service alive until its answer is in, even if the module is released meanwhile.
    auto routines = routines_.lock();
    if (!routines) co_return std::unexpected(domain::CommandError{"invalid_request", kAgentSchedulingUnavailable});
    auto executing = routines->execute_agent_tool({agent, std::move(call), receipt_id});
    auto answer = co_await std::move(executing);
    // The mapping yields a whole command failure, but a tool call answers with the plain error, so
    // only that part is passed on.
    if (!answer) co_return std::unexpected(domain::routine_command_error(answer.error()).error);
    co_return std::move(*answer);
  }

 private:
  std::weak_ptr<const RoutineService> routines_;
};

}  // namespace

std::shared_ptr<const agents::AgentScheduleRunner> routine_schedule_runner(
    std::weak_ptr<const RoutineService> routines) {
  return std::make_shared<RoutineScheduleRunner>(std::move(routines));
}

std::shared_ptr<RoutinesModule> RoutinesModule::build(const platform::ModuleContext& context,
                                                      RoutinesModuleParts parts) {
  auto module = std::make_shared<RoutinesModule>();
  std::shared_ptr<const domain::RoutineCalendar> calendar = std::move(parts.calendar);
  if (!calendar)
    calendar = std::make_shared<platform::NativeRoutineCalendar>(platform::NativeRoutineCalendar::native());
  // Routine times come from the program's clock (a manual one in tests),
  // which reads the same real-time clock as the native routine clock.
  auto routine_clock = std::make_shared<SharedRoutineClock>(context.clock);
  // `routine_clock` is copied and not moved, because the scheduler below takes the same object.
  module->routines = std::make_shared<RoutineService>(RoutineServiceParts{
      .persistence = std::move(parts.persistence),
      .calendar = std::move(calendar),
      .clock = routine_clock,
      .home_folder = std::move(parts.home),
      .chat_runtime = std::move(parts.chat_runtime),
      .app_data = std::move(parts.app_data),
      .workspace_admission = std::move(parts.workspace_admission),
      .grant_fence =
          parts.grant_fence ? std::move(parts.grant_fence) : std::make_shared<terminals::WorktreeGrantFence>(),
  });
  // Must follow the creation of the service: a weak pointer taken from an empty `routines` would
  // never lock, and every schedule call would be refused.
  if (parts.agent_tools) {
    parts.agent_tools->set_schedule_runner(routine_schedule_runner(module->routines));
  }
  // Both clocks given here rest on `context.clock`, so moving a manual clock moves routine times
  // and the scheduler's own clock together.
  module->scheduler = std::make_shared<RoutineScheduler>(RoutineScheduler::Parts{.service = module->routines,
                                                                                 .routine_clock = routine_clock,
                                                                                 .clock = context.clock,
                                                                                 .executor = context.executor});
  // Started by the signed-in session's bootstrap (account/sign_in/auth_session_commands.hpp).
  return module;
}

void RoutinesModule::register_states(platform::ModuleStates& states) const {
  states.add(routines);
  states.add(scheduler);
  // The cast pointer shares ownership with `scheduler`, so both entries refer to one object.
  states.add(std::static_pointer_cast<platform::RoutineSchedulerStart>(scheduler));
}

// The stage completes only after `stop` has, so whoever awaits it knows the scheduler is done. A
// module without a scheduler has nothing to wait for.
boost::asio::awaitable<void> RoutinesModule::account_stage(platform::AccountStage stage) const {
  if (stage != platform::AccountStage::CancelWork || !scheduler) co_return;
  auto stopping = scheduler->stop();
  co_await std::move(stopping);
}

// A sign-out followed by a quit calls `stop` twice on the same scheduler, so `stop` has to accept
// being repeated.
boost::asio::awaitable<void> RoutinesModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  if (stage != platform::QuitStage::StopRoutineScheduler || !scheduler) co_return;
  auto stopping = scheduler->stop();
  co_await std::move(stopping);
}

}  // namespace vz::routines
