#pragma once

// The provider accounts' side of every engine program the application
// starts (agents/process/program_attachments.hpp):
//   - a chat launch of Claude Code or Codex on this machine that takes part
//     in account choice is resolved through its chat's session ("chat:" and
//     the thread id, with the launch's scope keys) and pointed at the
//     account's program home: CLAUDE_CONFIG_DIR, or CODEX_HOME with the
//     keyring override in front of its arguments;
//   - every Claude Code program under a managed account (chat turns and
//     agent terminals alike) holds a shared lease on the account until it
//     has ended, so the account cannot be signed out under it. Codex
//     programs hold none.
// A Claude Code chat waits for a shared lease on the account it would use
// before it resolves, so a launch that meets a sign-out waits for it and
// then finds the account gone; after resolving, the account must still own
// the home it was given. A run of a Claude Code sign-in holds its account's
// lease whether or not the account is connected yet. Every failure of
// account choice is OperationFailed, and nothing is held then.
//
// Any task of the runtime; the registry work runs on the blocking pool.

#include <memory>

#include "agents/process/placed_launch.hpp"
#include "agents/process/program_attachments.hpp"
#include "agents/provider_accounts/provider_accounts.hpp"

namespace vz::agents::provider_accounts {

class ProviderAccountAttachments final : public ProgramAttachments {
 public:
  // `inner`: what every program attaches besides its account (none:
  // nothing).
  ProviderAccountAttachments(std::shared_ptr<ClaudeAccounts> claude, std::shared_ptr<CodexAccounts> codex,
                             std::shared_ptr<ProgramAttachments> inner = {});

  boost::asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> attach(ProgramStart start) override;
  boost::asio::awaitable<std::expected<PlacedLaunch, ProviderProcessError>> attach_launch(
      ProviderProcessLaunch launch, ProgramStart start) override;
  boost::asio::awaitable<std::optional<ProgramAccount>> terminal_account(domain::AgentEngine engine, core::Uuid id,
                                                                         bool apply_defaults) override;

 private:
  ProgramAttachments& inner() const { return inner_ ? *inner_ : no_program_attachments(); }
  boost::asio::awaitable<std::expected<PlacedLaunch, ProviderProcessError>> place_claude(ProviderProcessLaunch launch,
                                                                                         ProgramStart start);
  boost::asio::awaitable<std::expected<PlacedLaunch, ProviderProcessError>> place_codex(ProviderProcessLaunch launch,
                                                                                        ProgramStart start);
  // The inner life of `start`, holding `lease` too.
  boost::asio::awaitable<std::expected<ProgramLife, ProviderProcessError>> attach_holding(
      ProgramStart start, std::optional<SharedLease> lease);

  std::shared_ptr<ClaudeAccounts> claude_;
  std::shared_ptr<CodexAccounts> codex_;
  std::shared_ptr<ProgramAttachments> inner_;
};

// Whether a launch takes part in account choice: Claude Code or Codex, on
// this machine, with an account selection.
bool takes_part_in_account_choice(const ProviderProcessLaunch& launch);

}  // namespace vz::agents::provider_accounts
