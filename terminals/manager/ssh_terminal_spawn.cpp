/*
 * Builds the launch for an SSH workspace and spawns it on the manager's native backend; a launch
 * that cannot be built returns its error before the backend is asked for.
 */
#include "terminals/manager/ssh_terminal_spawn.hpp"

#include <utility>

#include "terminals/manager/terminal_manager.hpp"

namespace vz::terminals {

boost::asio::awaitable<platform::SessionResult> spawn_ssh(TerminalManager& manager, agents::SshWorkspace workspace,
                                                          domain::AgentEngine engine,
                                                          std::optional<std::string> initial_text,
                                                          std::uint16_t columns, std::uint16_t rows,
                                                          agents::SshTerminalOptions options) {
  auto launch = agents::ssh_terminal_launch(workspace, engine, initial_text, columns, rows, options);
  if (!launch) co_return std::unexpected(launch.error());
  // Kept in the coroutine frame, so this handle lives until the awaited spawn has finished.
  auto backend = manager.native_backend();
  co_return co_await manager.bounded_spawn("terminal", backend->spawn(std::move(*launch)));
}

}  // namespace vz::terminals
