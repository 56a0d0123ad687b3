#pragma once

// Where a workspace lives as seen from WSL, and the catalog of WSL
// distributions and their agent programs. Linux has no WSL: the native WSL
// backend answers every call with Unavailable, so the catalog's lookups fail
// and only the pure path rules take effect; the logic stays whole so that a
// backend that answers can run it. Nothing here shows text to the user.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/platform_error.hpp"
#include "platform/terminals/wsl_backend.hpp"

namespace vz::agents {

// A folder inside a distribution, named from this machine by a share path
// (\\wsl$\<distribution>\... or \\wsl.localhost\...).
struct WslLocation {
  std::string distribution;
  std::string linux_path;  // absolute, "/"-separated
  friend bool operator==(const WslLocation&, const WslLocation&) = default;
};

// 1 to 256 bytes of ASCII letters, digits, ".", "_" and "-", not starting
// with "-".
bool valid_distribution_name(std::string_view name);

// The location a share path names (either slash direction, the long UNC
// prefix in any case); none for any other path, a "." or ".." component, a
// control character or a Linux path over 4,096 bytes.
std::optional<WslLocation> wsl_location(std::string_view path);

// What was found in one distribution.
struct WslAgentReport {
  std::string distribution;
  std::string path;  // PATH inside the distribution; empty when unknown
  std::vector<std::pair<domain::AgentEngine, std::string>> agents;
  std::optional<std::string> claude_home;

  // "\\wsl$\<distribution>\..." for an absolute Linux path without control
  // characters or backslashes; none otherwise.
  std::optional<std::string> share_path(std::string_view linux_path) const;
  // "/usr/bin/env" [PATH=<path>] <program> <extra...>; none when the engine
  // was not found.
  std::optional<std::pair<std::string, std::vector<std::string>>> agent_command(
      domain::AgentEngine engine, std::vector<std::string> extra = {}) const;
  // Claude Code behind a small sh wrapper that adds "--settings <file>" when
  // VELMORA_AGENT_SETTINGS names a readable file (and unsets it).
  std::optional<std::pair<std::string, std::vector<std::string>>> claude_command_with_settings() const;
};

// Caches the distributions and their reports until `invalidate`. Shared;
// coroutines on any executor.
class WslAgentCatalog {
 public:
  explicit WslAgentCatalog(std::shared_ptr<platform::WslBackend> backend) : backend_(std::move(backend)) {}

  boost::asio::awaitable<std::expected<std::shared_ptr<const std::vector<std::string>>, core::PlatformError>>
  distributions();
  // The installed spelling of `name` (compared ignoring ASCII case);
  // InvalidRequest for an invalid or unknown name.
  boost::asio::awaitable<std::expected<std::string, core::PlatformError>> installed_name(std::string name);
  // The report of an installed distribution; a failed probe gives an empty
  // report (logged), which stays cached.
  boost::asio::awaitable<std::expected<std::shared_ptr<const WslAgentReport>, core::PlatformError>> report(
      std::string name);
  boost::asio::awaitable<void> invalidate();

 private:
  std::shared_ptr<platform::WslBackend> backend_;
  core::AsyncMutex cache_lock_;
  core::AsyncMutex probe_lock_;
  std::shared_ptr<const std::vector<std::string>> distributions_;         // guarded by cache_lock_
  std::map<std::string, std::shared_ptr<const WslAgentReport>> reports_;  // guarded by cache_lock_
};

// Where a WSL terminal of a workspace runs.
struct WslPlacement {
  std::string distribution;
  std::filesystem::path host_directory;      // working folder on this machine
  std::optional<std::string> wsl_directory;  // folder inside the distribution
  friend bool operator==(const WslPlacement&, const WslPlacement&) = default;

  // A share-path root: its distribution, TMPDIR (or /tmp) here and the
  // folder inside; another root with a distribution: that distribution and
  // the root itself; else none.
  static std::optional<WslPlacement> for_root(const std::filesystem::path& root,
                                              const std::optional<std::string>& distribution);
  static WslPlacement drive(std::string distribution, std::filesystem::path root);
};

// Starts the distribution's default shell for `placement` through the
// backend: InvalidRequest for an invalid or unknown distribution, else the
// backend's answer (Unavailable on Linux).
boost::asio::awaitable<platform::SessionResult> spawn_wsl_shell(WslAgentCatalog& catalog, platform::WslBackend& backend,
                                                                WslPlacement placement, std::uint16_t columns,
                                                                std::uint16_t rows);

}  // namespace vz::agents
