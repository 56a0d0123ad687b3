#pragma once

// The one failure of provider launch descriptions, spawns, program homes and
// input writes. It carries no further data: callers map it to their own
// errors and decide what to report.

#include <cstdint>
#include <string_view>

namespace vz::agents {

enum class ProviderProcessError : std::uint8_t {
  InvalidLaunch,
  ExecutableUnavailable,
  UnsupportedExecutableType,
  UnresolvableBatchShim,
  InvalidFrame,
  InvalidInputMode,
  OperationFailed,
};

// Stable snake_case code ("invalid_launch").
std::string_view code(ProviderProcessError error);
// The fixed text written when the error is shown ("the provider launch is
// invalid").
std::string_view text(ProviderProcessError error);

}  // namespace vz::agents
