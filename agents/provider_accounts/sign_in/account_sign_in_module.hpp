#pragma once

// The provider accounts' sign-ins: the Claude Code account sign-in and
// sign-out (claude_sign_in.hpp) and the Codex sign-in (codex_sign_in.hpp),
// as the connect and disconnect commands take them. Built once the programs
// they run can be found (the agent runtime), the work that follows a new
// connection exists (the routines) and the system browser is there, so it
// stands after all three. It starts no work of its own; the
// process-group ends of its runs stop with it.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "agents/provider_accounts/sign_in/claude_sign_in.hpp"
#include "agents/provider_accounts/sign_in/codex_sign_in.hpp"
#include "platform/app_module.hpp"

namespace vz::platform {
struct ModuleContext;
}

namespace vz::agents::provider_accounts {

struct AccountSignInModule final : platform::AppModule {
  std::shared_ptr<ClaudeSignIn> claude_sign_in;
  std::shared_ptr<CodexSignIn> codex_sign_in;

  struct Options {
    std::shared_ptr<ClaudeAccounts> claude_accounts;
    std::shared_ptr<CodexAccounts> codex_accounts;
    // Where the Codex sign-in page opens.
    std::shared_ptr<platform::SystemBrowser> browser;
    // The plain provider process backend, as it is at each run.
    std::function<std::shared_ptr<ProviderProcessBackend>()> backend;
    // What follows a newly recorded connection of either provider.
    std::function<boost::asio::awaitable<void>()> after_connected;
  };

  void register_states(platform::ModuleStates& states) const override;

  static std::shared_ptr<AccountSignInModule> build(const platform::ModuleContext& context, Options options);
};

}  // namespace vz::agents::provider_accounts
