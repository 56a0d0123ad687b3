/*
 * Wires the Claude and Codex sign-ins to their accounts, the process backend and the follow-up
 * work, then offers both as module states. build has to run before register_states, since the two
 * pointers are null until then.
 */
#include "agents/provider_accounts/sign_in/account_sign_in_module.hpp"

#include "platform/module_context.hpp"
#include "platform/vault/secret_service_session.hpp"

namespace vz::agents::provider_accounts {

void AccountSignInModule::register_states(platform::ModuleStates& states) const {
  states.add(claude_sign_in);
  states.add(codex_sign_in);
}

std::shared_ptr<AccountSignInModule> AccountSignInModule::build(const platform::ModuleContext& context,
                                                                Options options) {
  auto module = std::make_shared<AccountSignInModule>();
  // This one copies backend and after_connected, because the Codex sign-in below moves them away;
  // in the other order it would get emptied functions.
  module->claude_sign_in =
      std::make_shared<ClaudeSignIn>(ClaudeSignIn::Options{.accounts = std::move(options.claude_accounts),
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
      .after_connected = std::move(options.after_connected),
      .keyring_answers = [&blocking = context.blocking, clock = context.clock]() -> boost::asio::awaitable<bool> {
        auto connecting = platform::SecretServiceSession::connect(blocking, *clock, platform::SecretServiceEndpoint{});
        auto connected = co_await std::move(connecting);
        co_return connected.has_value();
      }});
  return module;
}

}  // namespace vz::agents::provider_accounts
