#include "agents/accounts/account_sign_in_module.hpp"

#include "platform/module_context.hpp"

namespace vz::agents::accounts {

void AccountSignInModule::register_states(platform::ModuleStates& states) const {
  states.add(claude_sign_in);
  states.add(codex_sign_in);
}

std::shared_ptr<AccountSignInModule> AccountSignInModule::build(const platform::ModuleContext& context,
                                                                Options options) {
  auto module = std::make_shared<AccountSignInModule>();
  module->claude_sign_in = std::make_shared<ClaudeSignIn>(ClaudeSignIn::Options{
      .accounts = std::move(options.claude_accounts),
      .backend = options.backend,
      .clock = context.clock,
      .executor = context.executor,
      .after_connected = options.after_connected});
  module->codex_sign_in = std::make_shared<CodexSignIn>(CodexSignIn::Options{
      .accounts = std::move(options.codex_accounts),
      .backend = std::move(options.backend),
      .clock = context.clock,
      .executor = context.executor,
      .browser = std::move(options.browser),
      .after_connected = std::move(options.after_connected)});
  return module;
}

}  // namespace vz::agents::accounts
