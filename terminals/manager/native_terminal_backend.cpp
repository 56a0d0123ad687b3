/*
 * Starts both kinds of launch through one `spawn`, which adds the background hint before the
 * launch is moved to the pseudo-terminal backend, so an agent launch gets the hint too.
 */
#include "terminals/manager/native_terminal_backend.hpp"

namespace vz::terminals {

boost::asio::awaitable<platform::SessionResult> NativeTerminalBackend::spawn(pty::TerminalLaunch launch) {
  platform::add_background_hint(launch, *background_);
  auto spawned = pty_->spawn(std::move(launch));
  co_return co_await std::move(spawned);
}

boost::asio::awaitable<platform::SessionResult> NativeTerminalBackend::spawn_agent(
    platform::AgentTerminalLaunch launch) {
  auto spawned = spawn(platform::into_terminal_launch(std::move(launch), agent_sources_));
  co_return co_await std::move(spawned);
}

}  // namespace vz::terminals
