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
  }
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
  }
  return "The plugin operation was cancelled or expired.";
}

}  // namespace vz::plugins
