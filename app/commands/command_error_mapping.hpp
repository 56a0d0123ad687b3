#pragma once

// The conversions of service failures into command failures live with the
// domain's failures (domain/command_error_mapping.hpp), where the feature
// modules' command bodies reach them too.

#include "domain/command_error_mapping.hpp"

namespace vz::app::commands {

using domain::agent_drafting_command_error;
using domain::auth_command_error;
using domain::chat_command_error;
using domain::routine_command_error;
using domain::workspace_shell_command_error;

}  // namespace vz::app::commands
