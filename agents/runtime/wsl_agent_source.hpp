#pragma once

// The machine's WSL distributions as the availability probe reads them:
// through a WSL agent catalog over the native WSL backend, which on Linux
// lists no distributions.

#include <memory>

#include "agents/discovery/agent_availability.hpp"

namespace vz::agents {

std::shared_ptr<WslAgentSource> native_wsl_agent_source();

}  // namespace vz::agents
