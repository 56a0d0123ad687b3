#pragma once

// The conversions of service failures into command failures, shared by every
// feature's command bodies: sign-in, chat, routines, "Create with AI" drafting
// and the start of a workspace terminal's shell. Each is a total function
// over fixed tables: every failure kind has exactly one outcome and the
// conversion never fails. They are pure: a failure that crash telemetry is
// to learn about carries its report in the result, and the dispatcher sends
// it once. Any thread.

#include <optional>
#include <string_view>

#include "domain/agent/agent_drafting_error.hpp"
#include "domain/app_error.hpp"
#include "domain/chat/chat_application_error.hpp"
#include "domain/routine/routine_application_error.hpp"
#include "domain/shell/auth_service_error.hpp"
#include "domain/shell/terminal_shell_failure.hpp"

namespace vz::domain {

domain::CommandFailure auth_command_error(domain::AuthServiceError error);
domain::CommandFailure chat_command_error(const domain::ChatApplicationError& error);
domain::CommandFailure routine_command_error(const domain::RoutineApplicationError& error);
// One routine model failure as a command answers it (static text).
domain::CommandError routine_error_reply(domain::RoutineError error);
domain::CommandError agent_drafting_command_error(const domain::AgentDraftingServiceError& error);
// `program` is the shell program's file name when it is known.
domain::CommandError workspace_shell_command_error(domain::ShellDiscoveryFailure discovery,
                                                   std::optional<std::string_view> program,
                                                   domain::TerminalShellFailureKind kind);

}  // namespace vz::domain
