#pragma once

// The failure of every operation of the sign-in service: a plain kind
// without data. Commands convert it with auth_command_error.

#include <cstddef>
#include <cstdint>

#include "domain/app_error.hpp"

namespace vz::domain {

enum class AuthServiceError : std::uint8_t {
  Conflict,                // another invalidation is already in flight
  AuthenticationRequired,  // no signed-in session is held
  LeaseLost,               // a session lease is no longer registered or current
  Stale,                   // superseded: epoch, generation or slot no longer current
  RuntimeUnavailable,      // an internal counter or step of the service failed
  InvalidValue,            // a sign-in value broke one of its rules
  PersistenceUnavailable,  // the session store could not save or clear the session
  SignInUnavailable,       // sign-in could not start or ran out of time
  BrowserUnavailable,      // the user's browser could not be opened
  SessionUnavailable,      // the session cannot be used or restored
  ServiceUnavailable,      // the hosted service could not be reached in time
  InvalidResponse,         // the service answered something that does not hang together
  ClockUnavailable,        // the clock failed
};

inline constexpr std::size_t kAuthServiceErrorCount = 13;

// The failure as a command answers it. Total over the kinds, pure; a failure
// that crash telemetry is to learn about carries its report in the result.
// Any thread.
CommandFailure auth_command_error(AuthServiceError error);

}  // namespace vz::domain
