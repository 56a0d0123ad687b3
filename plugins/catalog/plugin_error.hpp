#pragma once

// The one failure type of all plugin work. Each variant has exactly one
// sentence, addressed to the user, which is its only text: no vendor
// message, status code or path ever rides along. Pure values; any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vz::plugins {

// The order is fixed.
enum class PluginError : std::uint8_t {
  SetupUnavailable,
  InvalidRequest,
  Unreachable,
  AccountRejected,
  InvalidResponse,
  VaultFailed,
  PolicyBlocked,
  Cancelled,
  // The plugin host's certificate was refused: not trusted, another name's,
  // or out of date. Kept apart from Unreachable so the user is not told to
  // retry what will fail the same way.
  CertificateUntrusted,
};

inline constexpr std::size_t kPluginErrorCount = 9;

// Stable snake_case code ("policy_blocked").
std::string_view code(PluginError error);
// The sentence ("This action is blocked by the plugin's permission policy."),
// the error's display form.
std::string_view message(PluginError error);

}  // namespace vz::plugins
