/*
 * Joins a running agent session to the shell that takes over its terminal.
 * `start_handback_terminal` gives the library's `HandbackTerminal` the agent, an adapter that
 * spawns the shell through a program backend, and a callback that retires the agent's hooks. The
 * callback's session id is settled up front, because the agent pointer is moved into the terminal.
 */
#include "terminals/manager/agents/handback_shell.hpp"

#include "libs/core/log.hpp"

namespace vz::terminals {

boost::asio::awaitable<std::expected<std::shared_ptr<pty::TerminalSession>, core::PlatformError>>
AppShellBackend::spawn(pty::TerminalLaunch launch) {
  auto spawned = backend_->spawn(std::move(launch));
  co_return co_await std::move(spawned);
}

namespace {

// A plain coroutine with its arguments by value: it owns them while it runs.
boost::asio::awaitable<void> retire(std::shared_ptr<agents::TerminalHookTracking> hooks, core::Uuid session) {
  if (!hooks) {
    core::log_debug("terminal.hook_tracking_absent", {{"step", "retire_agent_hooks"}});
    co_return;
  }
  // The turn is marked before the session is forgotten, since afterwards the tracking has no
  // session to mark.
  auto interrupted = hooks->interrupted(session);
  co_await std::move(interrupted);
  auto forgotten = hooks->forget(session);
  co_await std::move(forgotten);
}

}  // namespace

pty::OnAgentExit retire_agent_hooks(std::shared_ptr<agents::TerminalHookTracking> hooks, core::Uuid session) {
  // The callback copies its pointer into each `retire` call, so the coroutine owns the tracking
  // even if the callback is destroyed meanwhile.
  return [hooks = std::move(hooks), session] { return retire(hooks, session); };
}

boost::asio::awaitable<std::expected<std::unique_ptr<pty::HandbackTerminal>, core::PlatformError>>
start_handback_terminal(pty::TerminalLaunch shell, std::shared_ptr<pty::TerminalSession> agent,
                        std::shared_ptr<platform::TerminalBackend> shell_backend,
                        std::shared_ptr<agents::TerminalHookTracking> hooks, pty::HandbackContext context,
                        std::optional<core::Uuid> hook_session) {
  // Must be read before `agent` is moved below. The argument of `value_or` is evaluated even when
  // `hook_session` is set, so `agent` must not be null in either case.
  const core::Uuid id = hook_session.value_or(agent->id());
  auto created = pty::HandbackTerminal::create(std::move(agent), std::move(shell),
                                               std::make_shared<AppShellBackend>(std::move(shell_backend)),
                                               retire_agent_hooks(std::move(hooks), id), context);
  co_return co_await std::move(created);
}

}  // namespace vz::terminals
