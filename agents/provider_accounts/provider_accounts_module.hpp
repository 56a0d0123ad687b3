#pragma once

// The provider accounts module: the Codex and Claude Code account managers
// (Codex first), with their registries, program homes and the Claude Code
// lease gate, and the states the account commands take. Built after the
// account module and before the agent runtime, whose program attachments
// resolve launches and lease accounts through it (account_attachments.hpp).
// It starts no work of its own.
//
// A registry that cannot be opened leaves its manager failed
// (provider_accounts.hpp) and holds a recovery notice for the window's
// next first-screen load, so the user is told once; the rest of the
// program starts as usual.

#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "agents/provider_accounts/provider_accounts.hpp"
#include "platform/app_module.hpp"

namespace vz::persistence {
class HeldRecoveryNotices;
}
namespace vz::platform {
struct ModuleContext;
}

namespace vz::agents::provider_accounts {

struct ProviderAccountsModule final : platform::AppModule {
  std::shared_ptr<CodexAccounts> codex_accounts;
  std::shared_ptr<ClaudeAccounts> claude_accounts;

  // Every account's program home of both providers that exists on disk,
  // Codex first, each provider in registry order; a failed registry adds
  // none. Blocking: call it on the blocking pool.
  std::vector<ProgramHome> program_homes() const;

  // The two managers.
  void register_states(platform::ModuleStates& states) const override;

  // Blocking (files and SQLite), inside the setup step. Never fails.
  static std::shared_ptr<ProviderAccountsModule> build(const platform::ModuleContext& context,
                                                       const std::filesystem::path& app_data,
                                                       persistence::HeldRecoveryNotices& notices);
};

}  // namespace vz::agents::provider_accounts
