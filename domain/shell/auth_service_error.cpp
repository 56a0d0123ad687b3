/*
 * Turns a failure of the sign-in service into the answer a command gives, by looking the kind up
 * in a constant table. A row joins the kind to a reply and to a tag that decides whether a report
 * goes along. Several kinds can share one reply.
 */
#include "domain/shell/auth_service_error.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace vz::domain {
namespace {

// The tag is separate from the reply's code, so kinds that look alike to the user can still be
// reported under their own name, and the reverse.
struct AuthRow {
  AuthServiceError kind;
  CommandError reply;
  std::string_view tag;  // empty: nothing is reported
};

// Replies used by more than one row are named once, which keeps their code and sentence identical.
constexpr CommandError kAuthConflict{"auth_conflict", "Authentication state changed. Try again."};
constexpr CommandError kAuthUnavailable{"auth_unavailable", "Authentication is unavailable. Restart Velmora."};
constexpr CommandError kAuthResponseInvalid{"auth_response_invalid",
                                            "Velmora returned an invalid authentication response."};

// In declaration order of the kinds. A lost lease means the session it was
// issued for is gone or replaced: the state changed under the command.
constexpr std::array<AuthRow, kAuthServiceErrorCount> kAuthRows = {{
    {AuthServiceError::Conflict, kAuthConflict, ""},
    {AuthServiceError::AuthenticationRequired, {"auth_required", "Sign in to continue."}, ""},
    {AuthServiceError::LeaseLost, kAuthConflict, ""},
    {AuthServiceError::Stale, kAuthConflict, ""},
    {AuthServiceError::RuntimeUnavailable, kAuthUnavailable, "auth_runtime_unavailable"},
    {AuthServiceError::InvalidValue, kAuthResponseInvalid, "auth_response_invalid"},
    {AuthServiceError::PersistenceUnavailable,
     {"auth_persistence_unavailable", "Velmora could not securely save this session."},
     "auth_persistence_unavailable"},
    {AuthServiceError::SignInUnavailable,
     {"sign_in_unavailable", "Velmora could not start sign-in."},
     "auth_sign_in_unavailable"},
    {AuthServiceError::BrowserUnavailable,
     {"auth_browser_unavailable", "Velmora could not open the account page."},
     "auth_browser_unavailable"},
    {AuthServiceError::SessionUnavailable, {"auth_session_unavailable", "Velmora could not use this session."}, ""},
    {AuthServiceError::ServiceUnavailable,
     {"auth_service_unavailable", "Velmora is temporarily unavailable."},
     "auth_service_unavailable"},
    {AuthServiceError::InvalidResponse, kAuthResponseInvalid, "auth_response_invalid"},
    {AuthServiceError::ClockUnavailable, kAuthUnavailable, "auth_runtime_unavailable"},
}};

}  // namespace

// The search goes by kind, not by position. Conflict yields its bare reply, while
// SignInUnavailable answers "sign_in_unavailable" and reports "auth_sign_in_unavailable".
CommandFailure auth_command_error(AuthServiceError error) {
  const auto row = std::ranges::find(kAuthRows, error, &AuthRow::kind);
  // A value without a row still gets an answer, but no report.
  if (row == kAuthRows.end()) return kAuthUnavailable;
  if (row->tag.empty()) return row->reply;
  return CommandFailure(row->reply, FailureForm::Record, FailureReport::code(row->tag));
}

}  // namespace vz::domain
