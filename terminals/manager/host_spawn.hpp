#pragma once

// One start of a terminal held by the terminal host: the launch is prepared
// (background hint, then the launch rules) on the blocking pool and sent as
// the host's create request under the caller's session id, owner tag,
// hand-back shell and hook secret. The receiver of the host's hand-back
// report is kept for the caller to take once.
//
// Used for one spawn from one task; `take_handed_back` from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libs/core/uuid.hpp"
#include "platform/terminals/persistent_terminal_backend.hpp"
#include "platform/terminals/terminal_backend.hpp"
#include "platform/terminals/terminal_background.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::terminals {

struct HostSpawnRequest {
  std::string owner_tag;
  std::optional<pty::TerminalLaunch> handback_launch;
  std::optional<std::string> hook_secret;
  core::Uuid session_id;
};

class HostSpawn final : public platform::TerminalBackend {
 public:
  HostSpawn(HostSpawnRequest request, std::shared_ptr<platform::PersistentTerminalBackend> host,
            core::BlockingPool& blocking, std::shared_ptr<const platform::TerminalBackground> background,
            platform::AgentEnvironmentSources agent_sources = {})
      : request_(std::move(request)),
        host_(std::move(host)),
        blocking_(blocking),
        background_(std::move(background)),
        agent_sources_(std::move(agent_sources)) {}

  boost::asio::awaitable<platform::SessionResult> spawn(pty::TerminalLaunch launch) override;
  boost::asio::awaitable<platform::SessionResult> spawn_agent(platform::AgentTerminalLaunch launch) override;
  // Sends the create request with a prepared launch.
  boost::asio::awaitable<platform::SessionResult> create(pty::TerminalLaunch launch);

  // The hand-back receiver of the latest successful create, once.
  std::optional<platform::HandbackWatch> take_handed_back();

 private:
  HostSpawnRequest request_;
  std::shared_ptr<platform::PersistentTerminalBackend> host_;
  core::BlockingPool& blocking_;
  std::shared_ptr<const platform::TerminalBackground> background_;
  platform::AgentEnvironmentSources agent_sources_;
  std::mutex slot_mutex_;
  std::optional<platform::HandbackWatch> handed_back_;  // guarded by slot_mutex_
};

}  // namespace vz::terminals
