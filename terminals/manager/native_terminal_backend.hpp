#pragma once

// Terminals that run inside this program: the launch gets the terminal
// background hint and goes to the terminal library's pseudo-terminal
// backend, which validates it, applies the inherited-environment corrections
// and starts it. Agent launches are turned into terminal launches first.
// Any task; the blocking start runs on the library's blocking pool.

#include <memory>

#include "libs/pty_host/terminal_session.hpp"
#include "platform/terminals/terminal_backend.hpp"
#include "platform/terminals/terminal_background.hpp"

namespace vz::terminals {

class NativeTerminalBackend final : public platform::TerminalBackend {
 public:
  // `background` is the window's appearance as terminals are told it.
  NativeTerminalBackend(std::shared_ptr<pty::PtyBackend> pty,
                        std::shared_ptr<const platform::TerminalBackground> background,
                        platform::AgentEnvironmentSources agent_sources = {})
      : pty_(std::move(pty)), background_(std::move(background)), agent_sources_(std::move(agent_sources)) {}

  boost::asio::awaitable<platform::SessionResult> spawn(pty::TerminalLaunch launch) override;
  boost::asio::awaitable<platform::SessionResult> spawn_agent(platform::AgentTerminalLaunch launch) override;

 private:
  std::shared_ptr<pty::PtyBackend> pty_;
  std::shared_ptr<const platform::TerminalBackground> background_;
  platform::AgentEnvironmentSources agent_sources_;
};

}  // namespace vz::terminals
