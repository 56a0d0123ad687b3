/*
 * Answers each WSL operation defined here with Unavailable, without looking at the system.
 */
#include "platform/terminals/wsl_backend.hpp"

namespace vz::platform {

boost::asio::awaitable<std::expected<std::vector<std::string>, core::PlatformError>> WslBackend::probe_agents() {
  // Being a coroutine, it hands over the error when awaited, so callers treat it like a real probe
  // that failed.
  co_return std::unexpected(core::PlatformError::Unavailable);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, core::PlatformError>> NativeWslBackend::distributions() {
  co_return std::unexpected(core::PlatformError::Unavailable);
}

// The launch is released with the coroutine's frame, unused.
boost::asio::awaitable<SessionResult> NativeWslBackend::launch(WslLaunch) {
  co_return std::unexpected(core::PlatformError::Unavailable);
}

}  // namespace vz::platform
