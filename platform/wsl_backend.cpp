#include "platform/wsl_backend.hpp"

namespace vz::platform {

boost::asio::awaitable<std::expected<std::vector<std::string>, pty::PlatformError>> WslBackend::probe_agents() {
  co_return std::unexpected(pty::PlatformError::Unavailable);
}

}  // namespace vz::platform
