/*
 * Turns a ProviderProcessError into one of two fixed strings, a code or a sentence, through two
 * switches that have to grow together with the enum.
 */
#include "agents/process/provider_process_error.hpp"

namespace vz::agents {

// The views refer to string literals, so they stay valid for the life of the program. The switch
// has no default, which lets a compiler that warns about unhandled enumerators point at one added
// to the enum but not here.
std::string_view code(ProviderProcessError error) {
  switch (error) {
    case ProviderProcessError::InvalidLaunch:
      return "invalid_launch";
    case ProviderProcessError::ExecutableUnavailable:
      return "executable_unavailable";
    case ProviderProcessError::UnsupportedExecutableType:
      return "unsupported_executable_type";
    case ProviderProcessError::UnresolvableBatchShim:
      return "unresolvable_batch_shim";
    case ProviderProcessError::InvalidFrame:
      return "invalid_frame";
    case ProviderProcessError::InvalidInputMode:
      return "invalid_input_mode";
    case ProviderProcessError::OperationFailed:
      return "operation_failed";
  }
  // Reached only by a value that is no enumerator, such as a cast 7; it reads as OperationFailed.
  return "operation_failed";
}

std::string_view text(ProviderProcessError error) {
  switch (error) {
    case ProviderProcessError::InvalidLaunch:
      return "the provider launch is invalid";
    case ProviderProcessError::ExecutableUnavailable:
      return "the provider executable is unavailable";
    case ProviderProcessError::UnsupportedExecutableType:
      return "the provider executable type is unsupported";
    case ProviderProcessError::UnresolvableBatchShim:
      return "the provider batch shim has no resolvable package target or runtime";
    case ProviderProcessError::InvalidFrame:
      return "the provider frame is invalid";
    case ProviderProcessError::InvalidInputMode:
      return "the provider input mode is invalid";
    case ProviderProcessError::OperationFailed:
      return "the provider process operation failed";
  }
  // The same fallback as in code(), so both strings name the same failure.
  return "the provider process operation failed";
}

}  // namespace vz::agents
