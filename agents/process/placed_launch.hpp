#pragma once

// A provider launch placed under its account, with the life of its program
// (program_attachments.hpp).

#include <optional>

#include "agents/process/program_attachments.hpp"
#include "agents/process/provider_launch.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

struct PlacedLaunch {
  ProviderProcessLaunch launch;
  ProgramLife life;
  std::optional<core::Uuid> account;
};

}  // namespace vz::agents
