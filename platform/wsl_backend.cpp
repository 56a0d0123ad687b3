#include "platform/wsl_backend.hpp"

namespace vz::platform {

boost::asio::awaitable<std::expected<std::vector<std::string>, pty::PlatformError>> WslBackend::probe_agents() {
  co_return std::unexpected(pty::PlatformError::Unavailable);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, pty::PlatformError>> NativeWslBackend::distributions() {
  co_return std::unexpected(pty::PlatformError::Unavailable);
}

// The launch is released with the coroutine's frame, unused.
boost::asio::awaitable<SessionResult> NativeWslBackend::launch(WslLaunch) {
  co_return std::unexpected(pty::PlatformError::Unavailable);
}

}  // namespace vz::platform
