/*
 * Builds the usage meter hub with its Codex pull settings, and shuts both down at the end. Pulls
 * find their process backend through a shared slot that starts empty: build hands the hub a
 * callback that reads the slot, and set_pull_backend fills it later. Both sides lock the slot's
 * mutex. The hub and the module also share one TaskSet, stopped last.
 */
#include "agents/usage/meter/usage_meter_module.hpp"

#include "platform/module_context.hpp"

namespace vz::agents::meter {

std::shared_ptr<UsageMeterModule> UsageMeterModule::build(const platform::ModuleContext& context, Options options) {
  auto module = std::make_shared<UsageMeterModule>();
  // Must exist before the hub is created, because the pull options copy this pointer.
  module->rpc_ends_ = std::make_shared<core::TaskSet>(context.executor);
  module->hub = UsageMeterHub::create({.executor = context.executor,
                                       .clock = context.clock,
                                       .blocking = context.blocking,
                                       .persistence = std::move(options.persistence),
                                       .claude_home = std::move(options.claude_home),
                                       .codex_home = std::move(options.codex_home),
                                       .codex_pull = {.accounts = std::move(options.codex_accounts),
                                                      .backend =
                                                          [slot = module->backend_] {
                                                            // Runs when called, not at build, so a backend set
                                                            // later is seen. The slot holds it weakly: unset or
                                                            // destroyed gives null.
                                                            std::lock_guard lock(slot->mutex);
                                                            return slot->backend.lock();
                                                          },
                                                      .clock = context.clock,
                                                      .ends = module->rpc_ends_},
                                       .claude_accounts = std::move(options.claude_accounts),
                                       .display = std::move(options.display)});
  module->hub->start_hydrate();
  return module;
}

void UsageMeterModule::set_pull_backend(std::weak_ptr<ProviderProcessBackend> backend) const {
  std::lock_guard lock(backend_->mutex);
  backend_->backend = std::move(backend);
}

boost::asio::awaitable<void> UsageMeterModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  if (stage != platform::QuitStage::Last) co_return;
  // The hub stops before the TaskSet its pulls were given.
  co_await hub->stop();
  co_await rpc_ends_->stop();
}

}  // namespace vz::agents::meter
