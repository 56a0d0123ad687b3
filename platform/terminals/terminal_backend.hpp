#pragma once

// How services start terminals: the `TerminalBackend` contract and the agent
// launch record it takes. Implementations: the native backend (in-process
// pseudo-terminals), the account-leasing wrapper, the WSL shell fallback.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/platform_error.hpp"
#include "libs/pty_host/terminal_session.hpp"

namespace vz::platform {

using SessionResult = std::expected<std::shared_ptr<pty::TerminalSession>, core::PlatformError>;

// What an agent program needs in order to run inside a terminal. Paths and
// `search_path` are the operating system's bytes; they need not be UTF-8.
struct AgentTerminalLaunch {
  std::string executable;
  std::optional<std::string> search_path;          // the PATH value to give the agent
  std::optional<std::string> executable_override;  // started instead of `executable`
  bool inherit_keyring_flags = false;              // only read when `codex_home` is absent
  std::vector<std::string> arguments;
  std::string working_directory;
  std::optional<std::string> codex_home;
  std::optional<std::string> claude_home;
  std::uint16_t columns = 80;
  std::uint16_t rows = 24;
};

// Where `into_terminal_launch` gets what it takes from this process. The
// native backend passes the provider launch helpers; tests pass fixed values
// so that they never depend on the environment of the test run.
struct AgentEnvironmentSources {
  // The filtered environment every agent program starts from.
  std::function<std::vector<pty::EnvironmentEntry>()> minimal_provider_environment;
  // "-c" and the keyring override when this process runs inside an
  // application-managed Codex account home; empty otherwise.
  std::function<std::vector<std::string>()> inherited_keyring_flags;
};

// The terminal launch of an agent: PATH from `search_path`; with a Codex or
// Claude Code home, the minimal provider environment with that home applied
// (PATH kept last); the keyring arguments in front of the caller's when a
// Codex home is given or inherited. Pairs that are not UTF-8 are dropped.
// Never fails.
pty::TerminalLaunch into_terminal_launch(AgentTerminalLaunch launch, const AgentEnvironmentSources& sources);

// Starts terminals. Shared between threads; operations run on the task runtime.
class TerminalBackend {
 public:
  virtual ~TerminalBackend() = default;

  virtual boost::asio::awaitable<SessionResult> spawn(pty::TerminalLaunch launch) = 0;
  // By default a backend cannot start agents: the launch is released and the
  // answer is Unavailable.
  virtual boost::asio::awaitable<SessionResult> spawn_agent(AgentTerminalLaunch launch);
};

}  // namespace vz::platform
