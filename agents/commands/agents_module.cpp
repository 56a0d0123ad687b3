/*
 * Assembles the state that agent commands share and winds drafting down when the application
 * quits. build must run before register_states, because the constructor sets up only the task set
 * and leaves the shared pointers empty.
 */
#include "agents/commands/agents_module.hpp"

#include <utility>

#include "account/sign_in/auth_service.hpp"
#include "agents/mind/agent_mind.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/deadline.hpp"

namespace vz::agent_commands {

namespace {
constexpr std::chrono::seconds kDraftingQuitWait{2};
}  // namespace

std::shared_ptr<AgentsModule> AgentsModule::build(const platform::ModuleContext& context,
                                                  persistence::PersistenceService persistence,
                                                  std::shared_ptr<agents::AgentMindService> minds,
                                                  std::function<platform::Dialogs*()> dialogs, Drafting drafting) {
  auto module = std::make_shared<AgentsModule>(context.executor);
  // Persistence is passed without a move here because the reconcile task below takes it by move.
  // With the two steps swapped, drafting would be built from a moved-from service.
  module->drafting = AgentDraftingService::native_adapters(std::move(drafting.auth), std::move(drafting.hosted),
                                                           persistence, std::move(drafting.working_directory),
                                                           context.clock, context.executor);
  module->tasks.start("agents.home_reconcile",
                      reconcile_pending_agent_home_deletions(std::move(persistence), std::move(minds)));
  module->deletion_confirmation = std::make_shared<AgentDeletionConfirmation>(
      AgentDeletionConfirmation{std::move(dialogs), std::make_shared<core::AsyncMutex>()});
  // The mutex sits behind a shared pointer made once per module, so edits exclude each other only
  // when they use this same lock object.
  module->launch_preset_lock =
      std::make_shared<LaunchPresetLock>(LaunchPresetLock{std::make_shared<core::AsyncMutex>()});
  return module;
}

boost::asio::awaitable<void> AgentsModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  // Earlier stages return at once, and so does a module that was constructed without build and has
  // no drafting service.
  if (stage != platform::QuitStage::Last || !drafting) co_return;
  // A draft whose hosted call is still in flight ends with that call (the
  // transport bounds it at 150 s); quitting waits for it only briefly.
  auto stopping = core::with_timeout(drafting->clock(), kDraftingQuitWait, drafting->stop());
  (void)co_await std::move(stopping);
}

}  // namespace vz::agent_commands
