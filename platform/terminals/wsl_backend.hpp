#pragma once

// WSL distributions. On Linux there are none: the native adapter answers
// every operation with Unavailable.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/platform_error.hpp"
#include "libs/pty_host/terminal_session.hpp"
#include "platform/terminals/terminal_backend.hpp"

namespace vz::platform {

// A terminal inside a WSL distribution.
struct WslLaunch {
  std::string distribution;
  std::vector<std::string> arguments;
  std::string working_directory;  // on this machine
  std::vector<pty::EnvironmentEntry> environment;
  std::optional<std::string> program;                 // absent: the distribution's default shell
  std::optional<std::string> distribution_directory;  // inside the distribution
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
};

class WslBackend {
 public:
  virtual ~WslBackend() = default;

  virtual boost::asio::awaitable<std::expected<std::vector<std::string>, core::PlatformError>> distributions() = 0;
  virtual boost::asio::awaitable<SessionResult> launch(WslLaunch launch) = 0;
  // The agent programs found; by default Unavailable.
  virtual boost::asio::awaitable<std::expected<std::vector<std::string>, core::PlatformError>> probe_agents();
};

// The Linux adapter: no distributions, no launches (the launch is released
// unused), and the default agent probe.
class NativeWslBackend final : public WslBackend {
 public:
  boost::asio::awaitable<std::expected<std::vector<std::string>, core::PlatformError>> distributions() override;
  boost::asio::awaitable<SessionResult> launch(WslLaunch launch) override;
};

}  // namespace vz::platform
