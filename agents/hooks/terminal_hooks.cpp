/*
 * Gives the optional calls of the interface their defaults: launches are unavailable, nothing
 * counts as registered, and continuity is ignored.
 */
#include "agents/hooks/terminal_hooks.hpp"

namespace vz::agents {

boost::asio::awaitable<std::expected<AgentHookLaunch, core::PlatformError>> TerminalHookTracking::prepare_agent(
    AgentHookRequest) {
  co_return std::unexpected(core::PlatformError::Unavailable);
}

boost::asio::awaitable<void> TerminalHookTracking::strip(core::Uuid session) {
  // Calls the subclass's own forget, so a tracker that does not tell the two apart simply drops
  // the session.
  auto forgetting = forget(session);
  co_await std::move(forgetting);
}

bool TerminalHookTracking::is_registered(core::Uuid) const { return false; }

boost::asio::awaitable<void> TerminalHookTracking::track_continuity(core::Uuid, ContinuityContext) { co_return; }

bool TerminalHookTracking::has_continuity(core::Uuid) const { return false; }

}  // namespace vz::agents
