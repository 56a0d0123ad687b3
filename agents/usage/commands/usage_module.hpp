#pragma once

// The usage module: the local token-usage scan behind the usage snapshot
// command, with its lock, and the saving of the share card. It starts no
// work of its own and has no quit step: a scan runs only inside its
// command, on the blocking pool.

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "agents/usage/commands/agent_usage_commands.hpp"
#include "platform/app_module.hpp"
#include "platform/module_context.hpp"

namespace vz::agent_commands {

struct UsageModule final : platform::AppModule {
  std::shared_ptr<AgentUsageDesk> usage;

  void register_states(platform::ModuleStates& states) const override { states.add(usage); }

  // `account_homes` lists the provider accounts' program homes (the
  // accounts' folders in the data folder when none is given); `dialogs`
  // answers the shell's dialogs as they stand when a save dialog opens.
  static std::shared_ptr<UsageModule> build(const platform::ModuleContext& context, std::filesystem::path home,
                                            std::filesystem::path app_data,
                                            agents::agent_usage::AccountHomesSource account_homes,
                                            std::function<platform::Dialogs*()> dialogs) {
    auto module = std::make_shared<UsageModule>();
    module->usage = std::make_shared<AgentUsageDesk>(std::move(home), std::move(app_data), context.blocking,
                                                     context.clock, std::move(account_homes), std::move(dialogs));
    return module;
  }
};

}  // namespace vz::agent_commands
