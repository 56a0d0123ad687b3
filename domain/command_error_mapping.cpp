/*
 * Turns failures of the chat, routine and drafting services into the fixed code and sentence that
 * a command answers with. Each converter first deals with the kinds whose reply depends on data
 * held in the error, such as a provider diagnostic or a nested error, and looks up the remaining
 * kinds in a constant table through find_row. A routine error passes through two levels: its
 * application kind first, then the routine model's own kind. A kind that no case or row covers
 * still gets a fallback reply. The tables are constant and nothing else is shared, so calls need
 * no order.
 */
#include "domain/command_error_mapping.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace vz::domain {
namespace {

using domain::CommandError;
using domain::CommandFailure;

struct ChatRow {
  domain::ChatApplicationErrorKind kind;
  CommandError reply;
};

// InvalidRequest, ProviderFailed, RunNotFound and App have no row because chat_command_error
// answers them before the lookup. The size is written by hand: an extra row without raising it
// does not compile, while a size larger than the rows adds filler rows whose kind is the enum's
// zero value.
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

// App and Routine are left out because they wrap another error, which routine_command_error
// unpacks itself.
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
  // This kind is coarser than RoutineError: domain::kind groups the individual errors, so one row
  // can answer several of them.
  domain::RoutineErrorKind kind;
  CommandError reply;
};

// Serves both as the reply of two rows below and as the fallback when a kind has no row.
constexpr CommandError kRoutineInternal{"internal_error", "Velmora could not complete that operation."};
// Shared by NotFound and WrongAgent, so a caller cannot tell a missing routine from one that
// belongs to another agent.
constexpr CommandError kRoutineNotFound{"routine_not_found", "That routine no longer exists."};

// The limit of 20 in the TooManyRoutines sentence is plain text, so it does not follow a change of
// the limit by itself.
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

// InvalidRequest has to stay the first row, because agent_drafting_command_error uses row 0 as its
// fallback. ProviderFailed has no row since its sentence depends on the diagnostic.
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

// Scans in order, so the first row wins if a kind is listed twice. The result points into the
// table passed in, which must therefore outlive it, and is null when no row matches.
template <typename Rows, typename Kind>
const auto* find_row(const Rows& rows, Kind kind) {
  const auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.kind == kind; });
  return it == rows.end() ? nullptr : &*it;
}

// The caller picks the code and the diagnostic alone picks the sentence, which keeps the wording
// equal for chat and drafting.
CommandError provider_failed(std::string_view code, domain::ProviderDiagnostic diagnostic) {
  return {code, domain::provider_diagnostic_sentence(diagnostic)};
}

}  // namespace

CommandError routine_error_reply(domain::RoutineError error) {
  const RoutineDomainRow* row = find_row(kRoutineDomainRows, domain::kind(error));
  if (row == nullptr) return kRoutineInternal;
  // An empty message in the row keeps its code but takes the error's own text: NameInvalid becomes
  // "invalid_request" with domain::message(NameInvalid). Without this step such errors would reach
  // the user with no sentence.
  if (row->reply.message.empty()) return CommandError{row->reply.code, domain::message(error)};
  return row->reply;
}

// auth_command_error is defined with the sign-in failures
// (domain/shell/auth_command_error.cpp).

CommandFailure chat_command_error(const domain::ChatApplicationError& error) {
  switch (error.kind()) {
    case domain::ChatApplicationErrorKind::InvalidRequest:
      return CommandError{"invalid_request", error.sentence()};
    case domain::ChatApplicationErrorKind::ProviderFailed:
      return provider_failed("chat_provider_failed", error.diagnostic());
    case domain::ChatApplicationErrorKind::RunNotFound:
      return kChatRunNotFound;
    case domain::ChatApplicationErrorKind::App:
      // An App error that holds no AppError is answered as an internal one. The conversion goes
      // through CommandFailure, not CommandError, because an AppError can bring a report along, as
      // a database failure does.
      return CommandFailure(error.app_error().value_or(domain::AppError::internal()));
    default:
      break;
  }
  // Because the switch has a default, a new kind without a case or row still compiles and ends up
  // here as an internal error.
  const ChatRow* row = find_row(kChatRows, error.kind());
  return row != nullptr ? CommandFailure(row->reply) : CommandFailure(domain::AppError::internal());
}

CommandFailure routine_command_error(const domain::RoutineApplicationError& error) {
  switch (error.kind()) {
    case domain::RoutineApplicationErrorKind::App:
      return CommandFailure(error.app_error().value_or(domain::AppError::internal()));
    case domain::RoutineApplicationErrorKind::Routine:
      // The model's reply is a bare CommandError, and the return converts it into a
      // CommandFailure.
      return routine_error_reply(error.routine_error());
    default:
      break;
  }
  const RoutineRow* row = find_row(kRoutineRows, error.kind());
  return row != nullptr ? CommandFailure(row->reply) : CommandFailure(domain::AppError::internal());
}

// Returns a CommandError rather than a CommandFailure, so a drafting failure has no place for a
// report.
CommandError agent_drafting_command_error(const domain::AgentDraftingServiceError& error) {
  if (error.kind() == domain::AgentDraftingErrorKind::ProviderFailed) {
    return provider_failed("provider_failed", error.diagnostic());
  }
  const DraftingRow* row = find_row(kDraftingRows, error.kind());
  // An unlisted kind is answered with the InvalidRequest row, unlike the chat and routine
  // converters, which fall back to an internal error.
  return row != nullptr ? row->reply : kDraftingRows[0].reply;
}

// workspace_shell_command_error is defined with the shell failures
// (domain/shell/terminal_shell_failure.cpp).

}  // namespace vz::domain
