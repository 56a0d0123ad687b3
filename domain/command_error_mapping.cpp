#include "domain/command_error_mapping.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace vz::domain {
namespace {

using domain::CommandError;
using domain::CommandFailure;

struct AuthRow {
  domain::AuthServiceError kind;
  CommandError reply;
  std::string_view tag;  // empty: nothing is reported
};

constexpr CommandError kAuthConflict{"auth_conflict", "Authentication state changed. Try again."};
constexpr CommandError kAuthUnavailable{"auth_unavailable", "Authentication is unavailable. Restart Velmora."};
constexpr CommandError kAuthResponseInvalid{"auth_response_invalid",
                                            "Velmora returned an invalid authentication response."};

// In declaration order of the kinds. A lost lease means the session it was
// issued for is gone or replaced: the state changed under the command.
constexpr std::array<AuthRow, domain::kAuthServiceErrorCount> kAuthRows = {{
    {domain::AuthServiceError::Conflict, kAuthConflict, ""},
    {domain::AuthServiceError::AuthenticationRequired, {"auth_required", "Sign in to continue."}, ""},
    {domain::AuthServiceError::LeaseLost, kAuthConflict, ""},
    {domain::AuthServiceError::Stale, kAuthConflict, ""},
    {domain::AuthServiceError::RuntimeUnavailable, kAuthUnavailable, "auth_runtime_unavailable"},
    {domain::AuthServiceError::InvalidValue, kAuthResponseInvalid, "auth_response_invalid"},
    {domain::AuthServiceError::PersistenceUnavailable,
     {"auth_persistence_unavailable", "Velmora could not securely save this session."},
     "auth_persistence_unavailable"},
    {domain::AuthServiceError::SignInUnavailable,
     {"sign_in_unavailable", "Velmora could not start sign-in."},
     "auth_sign_in_unavailable"},
    {domain::AuthServiceError::BrowserUnavailable,
     {"auth_browser_unavailable", "Velmora could not open the account page."},
     "auth_browser_unavailable"},
    {domain::AuthServiceError::SessionUnavailable,
     {"auth_session_unavailable", "Velmora could not use this session."},
     ""},
    {domain::AuthServiceError::ServiceUnavailable,
     {"auth_service_unavailable", "Velmora is temporarily unavailable."},
     "auth_service_unavailable"},
    {domain::AuthServiceError::InvalidResponse, kAuthResponseInvalid, "auth_response_invalid"},
    {domain::AuthServiceError::ClockUnavailable, kAuthUnavailable, "auth_runtime_unavailable"},
}};

struct ChatRow {
  domain::ChatApplicationErrorKind kind;
  CommandError reply;
};

constexpr std::array<ChatRow, 5> kChatRows = {{
    {domain::ChatApplicationErrorKind::Conflict,
     {"chat_conflict", "This chat changed. Reload it before trying again."}},
    {domain::ChatApplicationErrorKind::NotFound, {"chat_not_found", "That chat no longer exists."}},
    {domain::ChatApplicationErrorKind::ReadOnly,
     {"chat_read_only", "Chat history is read-only in this Velmora build."}},
    {domain::ChatApplicationErrorKind::ProviderUnavailable,
     {"chat_provider_unavailable", "That chat provider is unavailable on this machine."}},
    {domain::ChatApplicationErrorKind::AlreadyRunning,
     {"chat_already_running", "That chat already has a turn in progress."}},
}};

constexpr CommandError kChatRunNotFound{"chat_run_not_found", "That chat turn is no longer available."};

struct RoutineRow {
  domain::RoutineApplicationErrorKind kind;
  CommandError reply;
};

constexpr std::array<RoutineRow, 3> kRoutineRows = {{
    {domain::RoutineApplicationErrorKind::Conflict,
     {"routine_conflict", "These routines changed. Reload them before trying again."}},
    {domain::RoutineApplicationErrorKind::AgentBusy,
     {"routine_agent_busy", "That Agent already has a turn in progress."}},
    {domain::RoutineApplicationErrorKind::RuntimeUnavailable,
     {"routine_runtime_unavailable", "Routine runs are unavailable in this Velmora build."}},
}};

// The routine model's kinds; an empty message means the failure's own.
struct RoutineDomainRow {
  domain::RoutineErrorKind kind;
  CommandError reply;
};

constexpr CommandError kRoutineInternal{"internal_error", "Velmora could not complete that operation."};
constexpr CommandError kRoutineNotFound{"routine_not_found", "That routine no longer exists."};

constexpr std::array<RoutineDomainRow, 12> kRoutineDomainRows = {{
    {domain::RoutineErrorKind::InvalidSchedule, {"invalid_request", ""}},
    {domain::RoutineErrorKind::Invalid, {"invalid_request", ""}},
    {domain::RoutineErrorKind::UnsupportedVersion,
     {"unsupported_schema", "This state was written by a newer Velmora build."}},
    {domain::RoutineErrorKind::DuplicateId, kRoutineInternal},
    {domain::RoutineErrorKind::DuplicateName,
     {"routine_duplicate_name", "This agent already has a routine with that name."}},
    {domain::RoutineErrorKind::TooManyRoutines,
     {"routine_limit", "This agent already has 20 routines. Pause or remove one first."}},
    {domain::RoutineErrorKind::CollectionTooLarge,
     {"routine_limit", "The routine collection has reached its safe limit."}},
    {domain::RoutineErrorKind::NotFound, kRoutineNotFound},
    {domain::RoutineErrorKind::WrongAgent, kRoutineNotFound},
    {domain::RoutineErrorKind::RunNotInFlight, kRoutineInternal},
    {domain::RoutineErrorKind::OutOfRange,
     {"invalid_request", "The routine schedule is outside the supported time range."}},
    {domain::RoutineErrorKind::CalendarUnavailable,
     {"routine_calendar_unavailable", "Velmora could not resolve that time in the local calendar."}},
}};

struct DraftingRow {
  domain::AgentDraftingErrorKind kind;
  CommandError reply;
};

constexpr std::array<DraftingRow, 12> kDraftingRows = {{
    {domain::AgentDraftingErrorKind::InvalidRequest, {"invalid_request", "The Create-with-AI request is invalid."}},
    {domain::AgentDraftingErrorKind::NoChatEngine,
     {"no_chat_engine", "Install Claude Code or Codex to create this Agent locally."}},
    {domain::AgentDraftingErrorKind::Busy, {"busy", "Create with AI is already active."}},
    {domain::AgentDraftingErrorKind::Cancelled, {"cancelled", "Create with AI was cancelled."}},
    {domain::AgentDraftingErrorKind::DeadlineExceeded, {"deadline_exceeded", "Create with AI did not answer in time."}},
    {domain::AgentDraftingErrorKind::StaleRequest,
     {"stale_request", "That Create-with-AI request is no longer active."}},
    {domain::AgentDraftingErrorKind::CleanupRequired,
     {"cleanup_required", "Clean up the abandoned hosted draft before continuing."}},
    {domain::AgentDraftingErrorKind::NotSignedIn, {"not_signed_in", "Sign in to continue."}},
    {domain::AgentDraftingErrorKind::RateLimited,
     {"rate_limited", "Create with AI is rate limited. Try again shortly."}},
    {domain::AgentDraftingErrorKind::Unavailable, {"unavailable", "Create with AI is temporarily unavailable."}},
    {domain::AgentDraftingErrorKind::InvalidResponse,
     {"invalid_response", "Create with AI returned an unreadable draft."}},
    {domain::AgentDraftingErrorKind::PersistenceUnavailable,
     {"persistence_unavailable", "The generated Agent could not be saved."}},
}};

constexpr std::string_view kShellGenericUnavailable = "The selected terminal shell is not available on this system.";
constexpr std::string_view kShellGenericFailed = "The selected terminal shell could not be started.";

template <typename Rows, typename Kind>
const auto* find_row(const Rows& rows, Kind kind) {
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.kind == kind; });
  return it == rows.end() ? nullptr : &*it;
}

CommandError provider_failed(std::string_view code, domain::ProviderDiagnostic diagnostic) {
  return {code, domain::provider_diagnostic_sentence(diagnostic)};
}

CommandFailure routine_domain_error(domain::RoutineError error) {
  const RoutineDomainRow* row = find_row(kRoutineDomainRows, domain::kind(error));
  if (row == nullptr) return kRoutineInternal;
  if (row->reply.message.empty()) return CommandError{row->reply.code, domain::message(error)};
  return row->reply;
}

std::string_view discovery_sentence(domain::ShellDiscoveryFailure discovery, bool failed_to_start) {
  switch (discovery) {
    case domain::ShellDiscoveryFailure::NoPowerShell:
      return "PowerShell terminals are not available on this system.";
    case domain::ShellDiscoveryFailure::NoCommandPrompt:
      return "Command Prompt terminals are not available on this system.";
    case domain::ShellDiscoveryFailure::WslDistributionUnavailable:
      return "WSL terminals are not available on this system.";
    case domain::ShellDiscoveryFailure::Other:
      break;
  }
  return failed_to_start ? kShellGenericFailed : kShellGenericUnavailable;
}

}  // namespace

CommandFailure auth_command_error(domain::AuthServiceError error) {
  const AuthRow* row = find_row(kAuthRows, error);
  if (row == nullptr) return kAuthUnavailable;
  if (row->tag.empty()) return row->reply;
  return CommandFailure(row->reply, domain::FailureForm::Record, domain::FailureReport::code(row->tag));
}

CommandFailure chat_command_error(const domain::ChatApplicationError& error) {
  switch (error.kind()) {
    case domain::ChatApplicationErrorKind::InvalidRequest:
      return CommandError{"invalid_request", error.sentence()};
    case domain::ChatApplicationErrorKind::ProviderFailed:
      return provider_failed("chat_provider_failed", error.diagnostic());
    case domain::ChatApplicationErrorKind::RunNotFound:
      return kChatRunNotFound;
    case domain::ChatApplicationErrorKind::App:
      return CommandFailure(error.app_error().value_or(domain::AppError::internal()));
    default:
      break;
  }
  const ChatRow* row = find_row(kChatRows, error.kind());
  return row != nullptr ? CommandFailure(row->reply) : CommandFailure(domain::AppError::internal());
}

CommandFailure routine_command_error(const domain::RoutineApplicationError& error) {
  switch (error.kind()) {
    case domain::RoutineApplicationErrorKind::App:
      return CommandFailure(error.app_error().value_or(domain::AppError::internal()));
    case domain::RoutineApplicationErrorKind::Routine:
      return routine_domain_error(error.routine_error());
    default:
      break;
  }
  const RoutineRow* row = find_row(kRoutineRows, error.kind());
  return row != nullptr ? CommandFailure(row->reply) : CommandFailure(domain::AppError::internal());
}

CommandError agent_drafting_command_error(const domain::AgentDraftingServiceError& error) {
  if (error.kind() == domain::AgentDraftingErrorKind::ProviderFailed) {
    return provider_failed("provider_failed", error.diagnostic());
  }
  const DraftingRow* row = find_row(kDraftingRows, error.kind());
  return row != nullptr ? row->reply : kDraftingRows[0].reply;
}

CommandError workspace_shell_command_error(domain::ShellDiscoveryFailure discovery,
                                           std::optional<std::string_view> program,
                                           domain::TerminalShellFailureKind kind) {
  switch (kind) {
    case domain::TerminalShellFailureKind::InvalidRequest:
      return {"invalid_request", "The terminal request is invalid."};
    case domain::TerminalShellFailureKind::ShortcutConflict:
      return {"shortcut_conflict", "That shortcut is already in use."};
    case domain::TerminalShellFailureKind::ShellUnavailable:
    case domain::TerminalShellFailureKind::ShellFailedToStart:
      break;
  }
  const bool failed = kind == domain::TerminalShellFailureKind::ShellFailedToStart;
  const std::string_view code = failed ? "terminal_shell_failed" : "terminal_shell_unavailable";
  // Shells here are POSIX programs; the Windows shells' own sentences (and
  // their advice about Windows program files) would only mislead.
  if (!program) return {code, discovery_sentence(discovery, failed)};
  return {code, failed ? kShellGenericFailed : kShellGenericUnavailable};
}

}  // namespace vz::domain
