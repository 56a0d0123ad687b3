// The starts of terminals in SSH workspaces: ssh running a login shell,
// Claude Code or Codex in the remote folder, admitted like every other
// terminal but never held by the terminal host.

#include <utility>

#include "terminals/commands/workspace_terminals.hpp"
#include "terminals/manager/ssh_terminal_spawn.hpp"

namespace vz::terminals {

// Spawns first and admits second, so a failed spawn returns its own error and the manager is never
// asked to admit a terminal without a session.
boost::asio::awaitable<StartResult<terminals::TerminalStartResult>> WorkspaceTerminals::start_ssh_pane(
    core::Uuid session, domain::TerminalOwner owner, persistence::SshWorkspace workspace,
    terminals::TerminalSize size) {
  // Points into `owner`, so it must not be read after `owner` is moved into the admission below.
  // The engine is copied out here because it is needed again afterwards. An owner other than a
  // workspace launch counts as a plain terminal.
  const auto* pane = std::get_if<domain::TerminalOwner::WorkspaceLaunch>(&owner.value);
  const domain::AgentEngine engine = pane != nullptr ? pane->engine : domain::AgentEngine::Terminal;
  auto spawning = spawn_ssh_slot(std::move(workspace), engine, std::nullopt, size);
  auto spawned = co_await std::move(spawning);
  if (!spawned) {
    // No terminal will run under this session id, so what hook tracking holds for it is dropped
    // before the error is returned. This is done only for workspace launches, and only when
    // tracking exists.
    if (auto hooks = manager_.hook_tracking(); hooks && pane != nullptr) {
      auto forgetting = hooks->forget(session);
      co_await std::move(forgetting);
    }
    co_return std::unexpected(spawned.error());
  }
  auto admitting = manager_.admit(terminals::AdmitArguments{.session = std::move(spawned->session),
                                                            .session_id = session,
                                                            .owner = std::move(owner),
                                                            .wsl_distribution = std::nullopt,
                                                            .startup_input = std::nullopt,
                                                            .replay = std::nullopt,
                                                            .size = size,
                                                            .persistent = false});
  auto admitted = co_await std::move(admitting);
  // An agent over ssh never resumes a conversation.
  if (admitted && engine != domain::AgentEngine::Terminal) {
    // Set only on a successful admission of an agent. A plain shell has no conversation to report
    // on, so its result stays as the manager gave it.
    admitted->restore = terminals::TerminalRestoreOutcome{.kind = terminals::TerminalRestoreOutcome::Kind::StartedFresh,
                                                          .reason = terminals::FreshStartReason::Ssh};
  }
  co_return admitted;
}

// Wraps the ssh session in the general slot form. `start_ssh_pane` takes only the session out of
// it and spells out its own admission arguments, so a change to `persistent` here does not reach
// that path.
boost::asio::awaitable<StartResult<SlotStart>> WorkspaceTerminals::spawn_ssh_slot(
    persistence::SshWorkspace workspace, domain::AgentEngine engine, std::optional<std::string> initial_text,
    terminals::TerminalSize size) {
  // A copy, not a reference: it stays in the coroutine for the whole spawn, and default options
  // stand in when no client is configured.
  const agents::SshTerminalOptions client = ssh_client_ ? *ssh_client_ : agents::SshTerminalOptions{};
  auto spawning =
      spawn_ssh(manager_, std::move(workspace), engine, std::move(initial_text), size.columns, size.rows, client);
  platform::SessionResult spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(spawned.error());
  co_return SlotStart{.session = std::move(*spawned),
                      .persistent = false,
                      .wsl_distribution = std::nullopt,
                      .restore = std::nullopt,
                      .handback = nullptr};
}

}  // namespace vz::terminals
