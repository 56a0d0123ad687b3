// Agent panes the terminal host holds across a restart get their provider
// accounts back: a running Claude Code pane of a managed account takes its
// lease again, a re-adopted Codex pane its account, through the real
// account registries and pseudo-terminals.

#include <mutex>

#include <gtest/gtest.h>

#include "agents/provider_accounts/account_attachments.hpp"
#include "agents/provider_accounts/account_test_support.hpp"
#include "libs/core/log.hpp"
#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/manager/terminal_manager_test_support.hpp"
#include "tests/support/platform_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

using namespace testing;
namespace provider_accounts = agents::provider_accounts;

// Joins the manager to a fake host, recording hooks and both account registries, which share one
// temporary data directory. Each test reaches them through the members below, and the constructor
// also gathers log lines that say an account step was not built, so a missing attachment shows up
// as a failure.
class TerminalAccountLeases : public ManagerFixture {
 protected:
  TerminalAccountLeases() {
    manager.set_persistent_backend(host);
    manager.set_hook_tracking(hooks);
    manager.set_program_attachments(std::make_shared<provider_accounts::ProviderAccountAttachments>(claude, codex));
    core::set_log_filter(core::LogFilter::Debug);
    // The lambda keeps `this`, so the sink must not outlive the fixture. Only lines with both
    // "terminal.step_not_built" and "_accounts" are collected; other log output is dropped while
    // the fixture lives.
    core::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      if (line.find("terminal.step_not_built") != std::string_view::npos &&
          (line.find("_accounts") != std::string_view::npos)) {
        unbuilt.emplace_back(line);
      }
    });
  }
  ~TerminalAccountLeases() override {
    // Runs before the members are destroyed, so no later log line can reach a dead mutex or
    // vector.
    core::set_log_sink({});
    core::set_log_filter(core::LogFilter::Info);
  }

  // A running program the host holds under `tag`, as after a restart.
  core::Uuid hold(std::string tag) {
    // The session is made at the host directly and the manager is not told, which leaves it to be
    // found or reattached as after a restart.
    const core::Uuid session = core::Uuid::v4();
    auto created = run(host->spawn_with_fallback(pty::CreateArgs{.session_id = session,
                                                                 .owner_tag = std::move(tag),
                                                                 .launch = pty::testing::shell_launch("sleep 30"),
                                                                 .fallback = {},
                                                                 .hook_secret = {}}));
    // An EXPECT, since gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(created.has_value());
    return session;
  }
  // Tries the account's gate without waiting; while a running program holds its lease the attempt
  // fails. The result is a temporary that ends with the expression, so nothing is kept from the
  // probe.
  bool sign_out_possible(const core::Uuid& account) { return claude->leases().gate(account)->try_lock().has_value(); }

  vz::testing::TempDir data_dir;
  // Must stay below `data_dir` and above the registries: members are initialised in declaration
  // order, and each one here is built from the one before.
  std::filesystem::path data = std::filesystem::canonical(data_dir.path());
  std::shared_ptr<provider_accounts::ClaudeAccounts> claude =
      std::make_shared<provider_accounts::ClaudeAccounts>(data, runtime.blocking());
  std::shared_ptr<provider_accounts::CodexAccounts> codex =
      std::make_shared<provider_accounts::CodexAccounts>(data, runtime.blocking());
  std::shared_ptr<vz::testing::FakePersistentTerminalBackend> host =
      std::make_shared<vz::testing::FakePersistentTerminalBackend>();
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::mutex log_mutex;
  std::vector<std::string> unbuilt;
};

// Goes through three panes in turn: one whose tag names its account, one whose account comes from
// its earlier resolution, and one with neither.
TEST_F(TerminalAccountLeases, AReattachedClaudePaneTakesItsLeaseAndAReadoptedCodexPaneItsAccount) {
  const core::Uuid claude_account = provider_accounts::testing::connect_new_account(*claude);
  const core::Uuid codex_account = provider_accounts::testing::connect_new_account(*codex);
  const domain::TerminalOwner claude_pane{
      domain::TerminalOwner::WorkspaceLaunch{id('1'), id('6'), domain::AgentEngine::ClaudeCode}};
  const domain::TerminalOwner codex_pane{
      domain::TerminalOwner::WorkspaceLaunch{id('1'), id('7'), domain::AgentEngine::Codex}};
  // Both panes were started under their accounts before the restart.
  ASSERT_TRUE(run(claude->resolve_account("terminal", id('6'), true)));
  // The ids '6' and '7' are those of the owners above, so these resolutions belong to the very
  // panes that come back later.
  ASSERT_TRUE(run(codex->resolve_account("terminal", id('7'), true)));

  const core::Uuid claude_session = hold(*host_owner_tag(claude_pane, claude_account));
  // Shows that neither the resolution nor the host's session takes the lease, so the refusal after
  // the reattach can only come from the reattach.
  ASSERT_TRUE(sign_out_possible(claude_account));
  auto reattached = run(manager.reattach_persistent(claude_session, std::nullopt, claude_pane, std::nullopt));
  ASSERT_TRUE(reattached.has_value() && reattached->has_value());
  EXPECT_FALSE(sign_out_possible(claude_account)) << "the running program holds its account";
  const std::optional<agents::PaneAccount> claude_hooks = hooks->readopted_account(claude_session);
  ASSERT_TRUE(claude_hooks);
  EXPECT_EQ(claude_hooks->account, claude_account);

  // Once the agent hands the pane back to its shell, the account is free.
  host->hand_back(claude_session, platform::HandbackReport{pty::TerminalExitStatus{.code = 0, .signal = std::nullopt}});
  // Polled, because the release may land after `hand_back` has returned.
  EXPECT_TRUE(pty::testing::eventually([&] { return sign_out_possible(claude_account); }));

  // The tag carries no account here, so the one expected below has to come from the resolution
  // stored for pane '7'.
  const core::Uuid codex_session = hold(*host_owner_tag(codex_pane, std::nullopt));
  // The count is 1 because only the new Codex session is adopted; the Claude session is not
  // counted again.
  EXPECT_EQ(run(manager.readopt_live_host_sessions()), 1u);
  const std::optional<agents::PaneAccount> codex_hooks = hooks->readopted_account(codex_session);
  ASSERT_TRUE(codex_hooks);
  EXPECT_EQ(codex_hooks->account, codex_account);
  EXPECT_EQ(codex_hooks->home, codex->store()->root() / "homes" / codex_account.to_string());

  // A pane that never resolved is not given the default on a reattach.
  const core::Uuid fresh = hold(*host_owner_tag(launch_owner(domain::AgentEngine::Codex), std::nullopt));
  EXPECT_EQ(run(manager.readopt_live_host_sessions()), 1u);
  EXPECT_EQ(hooks->readopted_account(fresh), std::nullopt);

  std::lock_guard lock(log_mutex);
  // `front()` is evaluated only when the expectation fails, that is when the vector has an
  // element.
  EXPECT_TRUE(unbuilt.empty()) << unbuilt.front();
}

}  // namespace
}  // namespace vz::terminals
