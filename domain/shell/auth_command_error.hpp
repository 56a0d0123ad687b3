#pragma once

// The answer a command gives when the sign-in service refused it: a fixed
// code and sentence per failure kind, and for the kinds crash telemetry is
// to learn about, the report the dispatcher sends once. Total and pure;
// any thread.

#include "domain/app_error.hpp"
#include "domain/shell/auth_service_error.hpp"

namespace vz::domain {

CommandFailure auth_command_error(AuthServiceError error);

// What an account command answers when no hosted service is set up.
inline constexpr CommandError kHostedServiceNotConfigured{
    "hosted_service_not_configured",
    "Velmora is running without an account. Set up a hosted service in Settings to sign in."};

}  // namespace vz::domain
