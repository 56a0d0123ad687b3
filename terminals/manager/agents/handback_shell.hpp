#pragma once

// The hand-back terminal of an agent pane as the program builds it: the
// terminal library's hand-back session, whose shell starts through one of
// the program's terminal backends (`AppShellBackend`), and whose hand-back
// callback retires the agent's hook tracking.

#include <memory>
#include <optional>

#include "agents/hooks/terminal_hooks.hpp"
#include "libs/pty_host/handback_terminal.hpp"
#include "platform/terminals/terminal_backend.hpp"

namespace vz::terminals {

// Starts the hand-back shell through `backend`, unchanged: no timeout or
// retry of its own (the library bounds the whole start).
class AppShellBackend final : public pty::PtyBackend {
 public:
  explicit AppShellBackend(std::shared_ptr<platform::TerminalBackend> backend) : backend_(std::move(backend)) {}

  boost::asio::awaitable<std::expected<std::shared_ptr<pty::TerminalSession>, core::PlatformError>> spawn(
      pty::TerminalLaunch launch) override;

 private:
  std::shared_ptr<platform::TerminalBackend> backend_;
};

// Run once when the agent exits: marks its turn interrupted and forgets its
// hook session, so late hook calls no longer reach the pane. Does nothing
// for an agent without hook tracking.
pty::OnAgentExit retire_agent_hooks(std::shared_ptr<agents::TerminalHookTracking> hooks, core::Uuid session);

// The hand-back terminal over a running agent session; the agent's id stays
// the terminal's id. The agent's hooks are retired under `hook_session`
// (the id the pane's terminal is registered under), else under the agent's
// own id. Fails (after ending the agent) when the agent's output cannot be
// taken.
boost::asio::awaitable<std::expected<std::unique_ptr<pty::HandbackTerminal>, core::PlatformError>>
start_handback_terminal(pty::TerminalLaunch shell, std::shared_ptr<pty::TerminalSession> agent,
                        std::shared_ptr<platform::TerminalBackend> shell_backend,
                        std::shared_ptr<agents::TerminalHookTracking> hooks, pty::HandbackContext context,
                        std::optional<core::Uuid> hook_session = std::nullopt);

}  // namespace vz::terminals
