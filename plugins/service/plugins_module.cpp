#include "plugins/service/plugins_module.hpp"

#include <utility>

namespace vz::plugins {

void PluginsModule::register_states(platform::ModuleStates& states) const { states.add(service); }

boost::asio::awaitable<void> PluginsModule::account_stage(platform::AccountStage stage) const {
  if (stage == platform::AccountStage::CancelWork) co_await service->stop();
}

boost::asio::awaitable<void> PluginsModule::quit_stage(platform::QuitStage stage, core::BlockingPool&) const {
  if (stage == platform::QuitStage::Early) co_await service->stop();
}

std::shared_ptr<PluginsModule> PluginsModule::build(const platform::ModuleContext& context, PluginsModuleParts parts) {
  auto module = std::make_shared<PluginsModule>();
  module->service =
      PluginService::create({.sign_in = std::move(parts.sign_in),
                             .persistence = std::move(parts.persistence),
                             .dialogs = std::move(parts.dialogs),
                             .vault = open_connection_vault(parts.app_data, context.clock, context.blocking),
                             .home = std::move(parts.home)});
  return module;
}

}  // namespace vz::plugins
