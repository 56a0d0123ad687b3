// Pinning a reopened agent pane to its provider account against real Claude
// Code and Codex account registries in a temporary folder: a signed-in, a
// signed-out and an unknown (never carried, or removed) account of each.

#include "terminals/commands/resume/pane_account_pin.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/provider_accounts/account_bindings.hpp"
#include "agents/provider_accounts/account_test_support.hpp"
#include "agents/provider_accounts/provider_accounts.hpp"
#include "libs/core/async/runtime.hpp"
#include "libs/pty_host/pty_test_support.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals::pane_account_pin_test {
namespace {

using agents::provider_accounts::ClaudeAccounts;
using agents::provider_accounts::CodexAccounts;
using agents::provider_accounts::ProviderAccounts;
using domain::AgentEngine;
using pty::testing::block_on;

using Pinned = std::expected<std::optional<std::filesystem::path>, domain::CommandError>;

// Gives each test both registries over one temporary folder, with two accounts per provider: one
// connected and one that is known but signed out. Tests go through `pin`, which supplies both
// services, and compare the result with the home path the registry's own store reports.
class PaneAccountPin : public ::testing::Test {
 protected:
  void SetUp() override {
    claude_ = std::make_shared<ClaudeAccounts>(dir_.path(), runtime_.blocking());
    codex_ = std::make_shared<CodexAccounts>(dir_.path(), runtime_.blocking());
    // A fatal check, because the accounts set up below would mean nothing on a registry that
    // failed to open.
    ASSERT_FALSE(claude_->failed());
    ASSERT_FALSE(codex_->failed());
    claude_in_ = agents::provider_accounts::testing::connect_new_account(*claude_);
    codex_in_ = agents::provider_accounts::testing::connect_new_account(*codex_);
    claude_out_ = signed_out(*claude_);
    codex_out_ = signed_out(*codex_);
  }

  // Known here, with its home, but never signed in.
  static core::Uuid signed_out(ProviderAccounts& accounts) {
    const core::Uuid id = core::Uuid::v4();
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns one.
    EXPECT_TRUE(accounts.store()->import_legacy({id, "Old", std::nullopt}));
    EXPECT_TRUE(accounts.store()->home(id, true));
    return id;
  }

  std::filesystem::path home_of(ProviderAccounts& accounts, const core::Uuid& id) {
    auto home = accounts.store()->home(id, false);
    EXPECT_TRUE(home.has_value());
    // Falls back to an empty path, so a missing home shows up as a failed expectation instead of
    // reading an empty result.
    return home ? home->path() : std::filesystem::path();
  }

  // Blocks the test thread until the coroutine ends, while its work runs on the fixture's runtime.
  Pinned pin(core::Uuid pane, AgentEngine engine, std::optional<core::Uuid> account, bool removed, bool settled) {
    return block_on(runtime_.executor(),
                    pin_pane_account(pane, {.claude = claude_, .codex = codex_, .managed_accounts_settled = settled},
                                     engine, account, removed));
  }

  // Members are destroyed in reverse order, so the registries go before the runtime whose blocking
  // executor they were given, and the folder goes last.
  vz::testing::TempDir dir_;
  core::Runtime runtime_{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<ClaudeAccounts> claude_;
  std::shared_ptr<CodexAccounts> codex_;
  core::Uuid claude_in_, codex_in_, claude_out_, codex_out_;
};

// One table row per outcome. Rows differ in engine, recorded account, removal hint and settled
// flag, and each expects either a home, an empty success or an exact refusal.
TEST_F(PaneAccountPin, RefusesWithTheCodeThatSaysWhy) {
  const core::Uuid unknown = core::Uuid::v4();
  // Codes and messages are written out in the rows and not taken from `pane_account_refusal`, so a
  // changed wording fails here.
  const auto refusal = [](std::string_view code, std::string_view message) {
    return Pinned(std::unexpected(domain::CommandError{code, message}));
  };
  // The expected result for a pane that may start without a managed account: a success with no
  // path in it.
  const Pinned nothing{std::optional<std::filesystem::path>()};
  struct Case {
    std::string name;
    AgentEngine engine;
    std::optional<core::Uuid> account;
    bool removed;
    bool settled;
    Pinned expected;
  };
  // Some rows set a flag that must make no difference. The signed-out Claude account carries the
  // removal hint and is still reported as signed out, because the registry knows it and the import
  // succeeds. The signed-in Codex account is pinned although the migration is not settled. The
  // removed Claude account is reported as removed with the flag at false, which shows the hint
  // being checked first.
  const std::vector<Case> cases = {
      {"a gemini pane with an account", AgentEngine::Gemini, unknown, false, true,
       refusal("terminal_resume_unavailable",
               "This pane's saved conversation couldn't be read. Close the pane to start fresh.")},
      {"a gemini pane without one", AgentEngine::Gemini, std::nullopt, false, true, nothing},
      {"a claude pane without an account", AgentEngine::ClaudeCode, std::nullopt, false, true, nothing},
      {"a signed-in claude account", AgentEngine::ClaudeCode, claude_in_, false, true,
       Pinned(home_of(*claude_, claude_in_))},
      {"a signed-in codex account", AgentEngine::Codex, codex_in_, false, false, Pinned(home_of(*codex_, codex_in_))},
      {"a signed-out claude account", AgentEngine::ClaudeCode, claude_out_, true, true,
       refusal("terminal_account_signed_out",
               "This pane's Claude account isn't signed in here. Sign it in under Settings → Agents, then Retry — "
               "the conversation only runs on that account.")},
      {"a signed-out codex account", AgentEngine::Codex, codex_out_, false, true,
       refusal("terminal_account_signed_out",
               "This pane's Codex account isn't signed in here. Sign it in under Settings → Agents, then Retry — "
               "the conversation only runs on that account.")},
      {"a codex account that never carried over", AgentEngine::Codex, unknown, false, true,
       refusal("terminal_account_not_carried",
               "This pane's Codex account didn't carry over from the Mac app, so its conversation can't reopen "
               "here. Start fresh to begin a new one.")},
      {"a claude account that never carried over", AgentEngine::ClaudeCode, unknown, false, true,
       refusal("terminal_account_not_carried",
               "This pane's Claude account didn't carry over from the Mac app, so its conversation can't reopen "
               "here. Start fresh to begin a new one.")},
      {"an unknown codex account before the accounts settled", AgentEngine::Codex, unknown, false, false,
       refusal("terminal_account_signed_out",
               "This pane's Codex account isn't signed in here. Sign it in under Settings → Agents, then Retry — "
               "the conversation only runs on that account.")},
      {"a removed claude account", AgentEngine::ClaudeCode, unknown, true, false,
       refusal("terminal_account_removed",
               "The Claude account this pane ran on was removed, so its conversation can't reopen here. Start "
               "fresh to begin a new one.")},
      {"a removed codex account", AgentEngine::Codex, unknown, true, true,
       refusal("terminal_account_removed",
               "The Codex account this pane ran on was removed, so its conversation can't reopen here. Start fresh "
               "to begin a new one.")},
  };
  for (const Case& c : cases) {
    // A new pane id per row keeps a binding made by one row from deciding the result of the next.
    EXPECT_EQ(pin(core::Uuid::v4(), c.engine, c.account, c.removed, c.settled), c.expected) << c.name;
  }
}

// Checks the binding from both sides: a pin leaves one behind that later lookups find, and a pin
// does not overwrite one that is already there.
TEST_F(PaneAccountPin, KeepsThePaneOnTheAccountItsSessionIsBoundTo) {
  // The first pin binds the pane's launch session, so the launch that
  // follows resolves the same account.
  const core::Uuid pane = core::Uuid::v4();
  ASSERT_EQ(pin(pane, AgentEngine::ClaudeCode, claude_in_, false, true), Pinned(home_of(*claude_, claude_in_)));
  auto resolved = block_on(runtime_.executor(), claude_->resolve_account("terminal", pane, true));
  // Two layers are checked before the dereference below: the lookup succeeded, and it found an
  // account.
  ASSERT_TRUE(resolved.has_value() && resolved->has_value());
  EXPECT_EQ((*resolved)->account, claude_in_);

  // A session bound to another account is not taken over by the pane's.
  const core::Uuid other = agents::provider_accounts::testing::connect_new_account(*claude_, false);
  const core::Uuid bound = core::Uuid::v4();
  ASSERT_TRUE(
      claude_->store()->import_legacy_binding(agents::provider_accounts::session_key("terminal", bound), other));
  // The import leaves the existing binding alone, so the session resolves to `other`, which is not
  // `claude_in_`, and the comparison in the pin refuses it.
  EXPECT_EQ(pin(bound, AgentEngine::ClaudeCode, claude_in_, false, true).error().code, "terminal_account_signed_out");
  // Here the import has no account to bind, yet the session still resolves to `other`, so the pane
  // is refused and not started unpinned.
  EXPECT_EQ(pin(bound, AgentEngine::ClaudeCode, std::nullopt, false, true).error().code, "terminal_account_signed_out")
      << "a pane without an account does not run on one";

  // Without the accounts service nothing is known.
  auto without =
      block_on(runtime_.executor(), pin_pane_account(core::Uuid::v4(), {}, AgentEngine::Codex, codex_in_, false));
  // The empty context holds null services and a settled flag of true. The missing service is
  // noticed before the registry is asked, so the answer is "signed out" and not "not carried",
  // even for an account that is connected in the fixture.
  EXPECT_EQ(without.error().code, "terminal_account_signed_out");
}

}  // namespace
}  // namespace vz::terminals::pane_account_pin_test
