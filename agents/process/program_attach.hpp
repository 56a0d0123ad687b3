#pragma once

// The one way the owners of a program's life (program_run.hpp,
// terminal_program.hpp) attach their program: a launch given to place is
// placed under the account its chat resolves to and attached there
// (`ProgramAttachments::attach_launch`); any other program is attached
// under `start.account` (`ProgramAttachments::attach`).
//
// Any task of the runtime.

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agents/process/program_attachments.hpp"
#include "agents/process/provider_launch.hpp"
#include "agents/process/provider_process_error.hpp"
#include "libs/core/uuid.hpp"

namespace vz::agents {

struct AttachedProgram {
  ProgramLife life;
  // The account it runs under; none: its own configuration.
  std::optional<core::Uuid> account;
  // The launch as placed, when one was given to place.
  std::optional<ProviderProcessLaunch> launch;
};

boost::asio::awaitable<std::expected<AttachedProgram, ProviderProcessError>> attach_program(
    std::shared_ptr<ProgramAttachments> attachments, ProgramStart start,
    std::optional<ProviderProcessLaunch> placing = std::nullopt);

}  // namespace vz::agents
