/*
 * Builds the two account managers and presents them as one module. build must run first, because
 * the other methods dereference or hand on the manager pointers it fills. A manager whose registry
 * did not open is still installed, so the pointers stay usable and its failure shows in a held
 * notice and in its own answers.
 */
#include "agents/provider_accounts/provider_accounts_module.hpp"

#include "persistence/recovery_notice.hpp"
#include "platform/module_context.hpp"

namespace vz::agents::provider_accounts {
namespace {

constexpr persistence::RecoveryNotice kClaudeUnavailable{
    "claude_accounts_unavailable", "Claude account settings are unavailable. Check local storage."};
constexpr persistence::RecoveryNotice kCodexUnavailable{
    "codex_accounts_unavailable", "Codex account settings are unavailable. Check local storage."};

// Drops the error of a failed manager and adds nothing for it, so one unreadable registry does not
// hide the homes of the other provider.
void append_homes(std::vector<ProgramHome>& all, const ProviderAccounts& accounts) {
  auto homes = accounts.program_homes();
  if (homes) all.insert(all.end(), homes->begin(), homes->end());
}

}  // namespace

std::vector<ProgramHome> ProviderAccountsModule::program_homes() const {
  std::vector<ProgramHome> all;
  append_homes(all, *codex_accounts);
  append_homes(all, *claude_accounts);
  return all;
}

void ProviderAccountsModule::register_states(platform::ModuleStates& states) const {
  states.add(codex_accounts);
  states.add(claude_accounts);
}

std::shared_ptr<ProviderAccountsModule> ProviderAccountsModule::build(const platform::ModuleContext& context,
                                                                      const std::filesystem::path& app_data,
                                                                      persistence::HeldRecoveryNotices& notices) {
  auto module = std::make_shared<ProviderAccountsModule>();
  module->codex_accounts = std::make_shared<CodexAccounts>(app_data, context.blocking);
  module->claude_accounts = std::make_shared<ClaudeAccounts>(app_data, context.blocking);
  // The two checks are independent: when both registries fail, both notices are held.
  if (module->codex_accounts->failed()) notices.hold(kCodexUnavailable);
  if (module->claude_accounts->failed()) notices.hold(kClaudeUnavailable);
  return module;
}

}  // namespace vz::agents::provider_accounts
