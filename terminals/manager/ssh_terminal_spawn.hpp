#pragma once

// Terminals of SSH workspaces started through the terminal manager: the
// launch that agents/ssh builds, spawned with the manager's in-process
// backend inside its bounded spawn (step "terminal"). The session is not
// admitted here.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/ssh/ssh_terminal.hpp"
#include "domain/agent/agent_engine.hpp"
#include "platform/terminals/terminal_backend.hpp"

namespace vz::terminals {

class TerminalManager;

boost::asio::awaitable<platform::SessionResult> spawn_ssh(TerminalManager& manager, agents::SshWorkspace workspace,
                                                          domain::AgentEngine engine,
                                                          std::optional<std::string> initial_text,
                                                          std::uint16_t columns, std::uint16_t rows,
                                                          agents::SshTerminalOptions options = {});

}  // namespace vz::terminals
