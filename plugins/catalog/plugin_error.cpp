/*
 * Turns plugin errors and failure details into fixed codes and sentences. An error alone selects
 * its code and its general sentence. A connection failure also carries a detail, which replaces
 * the general sentence only where the pair is listed as fitting; every other pair falls back to
 * the error's own sentence. The returned views point at string literals, so they stay valid for
 * the whole run and callers need not copy them.
 */
#include "plugins/catalog/plugin_error.hpp"

namespace vz::plugins {

std::string_view code(PluginError error) {
  switch (error) {
    case PluginError::SetupUnavailable:
      return "setup_unavailable";
    case PluginError::InvalidRequest:
      return "invalid_request";
    case PluginError::Unreachable:
      return "unreachable";
    case PluginError::AccountRejected:
      return "account_rejected";
    case PluginError::InvalidResponse:
      return "invalid_response";
    case PluginError::VaultFailed:
      return "vault_failed";
    case PluginError::PolicyBlocked:
      return "policy_blocked";
    case PluginError::Cancelled:
      return "cancelled";
    case PluginError::CertificateUntrusted:
      return "certificate_untrusted";
    case PluginError::StoreUnavailable:
      // The one code that is not its enumerator's name in snake case, so codes cannot be derived
      // from the names.
      return "credential_store_unavailable";
  }
  // Reached only by a value outside the listed enumerators. The switch has no default, so a
  // compiler that checks enum switches can report a new enumerator without a case; unhandled, it
  // would read as cancelled here and in the sentence below.
  return "cancelled";
}

std::string_view message(PluginError error) {
  switch (error) {
    case PluginError::SetupUnavailable:
      return "Plugin account setup is not available in this build.";
    case PluginError::InvalidRequest:
      return "The plugin request is invalid.";
    case PluginError::Unreachable:
      return "The plugin could not be reached. Try again.";
    case PluginError::AccountRejected:
      return "The account was rejected. Reconnect this plugin.";
    case PluginError::InvalidResponse:
      return "The plugin returned an invalid or oversized response.";
    case PluginError::VaultFailed:
      return "The credential vault could not save this change. Try again.";
    case PluginError::PolicyBlocked:
      return "This action is blocked by the plugin's permission policy.";
    case PluginError::Cancelled:
      return "The plugin operation was cancelled or expired.";
    case PluginError::CertificateUntrusted:
      return "The plugin's certificate was not trusted, so it was not contacted.";
    case PluginError::StoreUnavailable:
      return "Your system credential store is unavailable, so Velmora cannot read or keep plugin connections.";
  }
  return "The plugin operation was cancelled or expired.";
}

std::string_view detail_code(FailureDetail detail) {
  switch (detail) {
    case FailureDetail::None:
      return "none";
    case FailureDetail::TooLarge:
      return "too_large";
    case FailureDetail::TooManyTools:
      return "too_many_tools";
    case FailureDetail::Unreadable:
      return "unreadable";
    case FailureDetail::Refused:
      return "refused";
    case FailureDetail::Discovery:
      return "discovery";
  }
  return "none";
}

namespace {

// Whether the detail says more about `error` than its own sentence: the
// answer classes explain an invalid answer, a refusal explains a server
// that was reached after all, and a failed discovery explains why account
// setup could not go on (the network's own failures keep their sentences).
bool explains(FailureDetail detail, PluginError error) {
  switch (detail) {
    case FailureDetail::None:
      return false;
    case FailureDetail::TooLarge:
    case FailureDetail::TooManyTools:
    case FailureDetail::Unreadable:
      // A size or parse detail paired with, say, Unreachable gives false, and the error keeps its
      // own sentence.
      return error == PluginError::InvalidResponse;
    case FailureDetail::Refused:
      return error == PluginError::Unreachable;
    case FailureDetail::Discovery:
      // Discovery with Unreachable is left out, so that pair still reads "The plugin could not be
      // reached. Try again."
      return error == PluginError::SetupUnavailable || error == PluginError::InvalidResponse ||
             error == PluginError::InvalidRequest;
  }
  return false;
}

}  // namespace

std::string_view connection_sentence(PluginError error, FailureDetail detail) {
  // Refused with Unreachable passes and yields the refusal sentence below; Refused with
  // AccountRejected returns here with the advice to reconnect.
  if (!explains(detail, error)) return message(error);
  switch (detail) {
    case FailureDetail::TooLarge:
      return "The plugin's answer was larger than Velmora accepts.";
    case FailureDetail::TooManyTools:
      // The 250 is plain text, not taken from a constant, so a changed limit must be edited here
      // too.
      return "The plugin offers more than 250 tools, more than Velmora can use.";
    case FailureDetail::Unreadable:
      return "The plugin's answer could not be read.";
    case FailureDetail::Refused:
      return "The plugin refused the request.";
    case FailureDetail::Discovery:
      return "The plugin's server did not describe a sign-in that Velmora can use.";
    case FailureDetail::None:
      // None has already returned above; its case keeps the switch complete.
      break;
  }
  return message(error);
}

}  // namespace vz::plugins
