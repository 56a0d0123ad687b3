/*
 * Puts the lifecycle module together and runs its background work. `build` makes the keep-alive
 * service and the restore summary's source, and gives the resume prompt a callback that turns the
 * summary into the reason it shows. The start-up load, the memory watch and the board's read-ahead
 * are separate calls that put named tasks into one task set. That set is stopped at the last quit
 * stage, which ends all three.
 */
#include "app/lifecycle/lifecycle_module.hpp"

#include "app/lifecycle/memory_return.hpp"
#include "libs/core/log.hpp"
#include "platform/module_context.hpp"
#include "tasks/tickets/ticket_commands.hpp"
#include "terminals/commands/resume/resume_prompt.hpp"

namespace vz::app {
namespace {

// How the resume prompt names the summary's reason.
terminals::PromptReason prompt_reason(const RestoreSummary& summary) {
  switch (summary.reason.kind) {
    case RestoreReasonKind::Update:
      return terminals::PromptReason::Update;
    case RestoreReasonKind::Unclean:
    case RestoreReasonKind::Reboot:
      return terminals::PromptReason::Restart;
    case RestoreReasonKind::Quit:
      break;
  }
  // Only a plain quit gets here, and it is split by whether sessions ended with it.
  return summary.sessions_ended ? terminals::PromptReason::EndedSessions : terminals::PromptReason::Quit;
}

boost::asio::awaitable<void> load_and_log(std::shared_ptr<const RestoreSummarySource> source) {
  // The coroutine holds `source` by shared pointer, so the source lasts until the load is over.
  auto getting = source->get();
  const RestoreSummary summary = co_await std::move(getting);
  core::log_info("restore.reason", {{"reason", debug_text(summary.reason)}});
}

}  // namespace

void LifecycleModule::load_at_startup() { tasks->start(load_and_log(restore_summary), "restore.load"); }

void LifecycleModule::return_memory_when_quiet(std::function<std::uint64_t()> calls) {
  // The watch takes the clock by reference, so the module's `clock` has to outlive this task.
  tasks->start(app::return_memory_when_quiet(std::move(calls), persistence, *clock), "memory.return");
}

void LifecycleModule::read_board_ahead(std::shared_ptr<tasks::tickets::TicketState> tickets,
                                       std::shared_ptr<core::BlockingPool> pool,
                                       std::shared_ptr<core::Watch<bool>> answered) {
  tasks->start(tasks::tickets::keep_board_read(std::move(tickets), std::move(pool), clock, kBoardReadAheadDelay,
                                               std::move(answered)),
               "tickets.read_ahead");
}

boost::asio::awaitable<void> LifecycleModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  // Earlier stages leave the tasks running.
  if (stage != platform::QuitStage::Last) co_return;
  co_await tasks->stop();
}

std::shared_ptr<LifecycleModule> LifecycleModule::build(
    const platform::ModuleContext& context, persistence::PersistenceService persistence, std::string app_version,
    const std::shared_ptr<terminals::ResumePromptState>& resume_prompt) {
  auto module = std::make_shared<LifecycleModule>(context.executor, persistence, context.clock);
  module->keep_alive = KeepAliveService::create(persistence);
  // `persistence` is moved only here, after the module and keep-alive have taken theirs.
  auto source =
      std::make_shared<const RestoreSummarySource>(RestoreSummarySource{.cell = std::make_shared<RestoreSummaryState>(),
                                                                        .persistence = std::move(persistence),
                                                                        .app_version = std::move(app_version)});
  module->restore_summary = source;
  if (resume_prompt) {
    // Held weakly, so the prompt does not keep the summary's source alive. Once that is gone the
    // reason falls back to Restart; while it exists, `held` keeps it through the wait.
    resume_prompt->set_reason_source([weak = std::weak_ptr<const RestoreSummarySource>(
                                          source)]() -> boost::asio::awaitable<terminals::PromptReason> {
      auto held = weak.lock();
      if (!held) co_return terminals::PromptReason::Restart;
      auto getting = held->get();
      co_return prompt_reason(co_await std::move(getting));
    });
  }
  return module;
}

}  // namespace vz::app
