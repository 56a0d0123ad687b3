/*
 * Builds the updater's state from the process-wide context, hands it to the module registry, and
 * drops its staged release as the last job at quit.
 */
#include "updates/updates_module.hpp"

#include "platform/desktop/update_target.hpp"
#include "platform/module_context.hpp"
#include "updates/app_update_state.hpp"
#include "updates/update_installer.hpp"

namespace vz::updates {

void UpdatesModule::register_states(platform::ModuleStates& states) const { states.add(state); }

void UpdatesModule::quit_last_job() const {
  if (state) state->drop_staged();
}

std::shared_ptr<UpdatesModule> UpdatesModule::build(const platform::ModuleContext& context, std::string app_version) {
  // The state and the native installer both get this same lookup, so they agree on the target; a
  // test release target, when there is one, wins over the native one.
  auto target = [] {
    if (auto tested = test_release_target()) return tested;
    return platform::native_update_target(platform::kApplicationIdentifier);
  };
  auto module = std::make_shared<UpdatesModule>();
  module->state = make_app_update_state(built_update_settings(std::move(app_version)), context.executor, context.clock,
                                        context.blocking, target, make_native_installer(target, context.reaper));
  if (module->state) module->state->remove_earlier_downloads();
  return module;
}

}  // namespace vz::updates
