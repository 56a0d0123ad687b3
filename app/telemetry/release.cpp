/*
 * Turns the build's macros into the values reports carry, checking the revision before
 * release_name uses it.
 */
#include "app/telemetry/release.hpp"

#include "libs/core/text/encoding.hpp"

// The build passes both as string literals (see app/CMakeLists.txt).
#ifndef VZ_SOURCE_REVISION
#define VZ_SOURCE_REVISION ""
#endif
#ifndef VZ_TELEMETRY_ENDPOINT
#define VZ_TELEMETRY_ENDPOINT ""
#endif

namespace vz::app::telemetry {

std::string_view source_revision() {
  constexpr std::string_view kRevision = VZ_SOURCE_REVISION;
  constexpr std::string_view kUnknown = "0000000000000000000000000000000000000000";
  // Anything but 40 lower-case hex digits, such as a 7-digit short hash, becomes forty zeros, so
  // the release name keeps its shape.
  return core::is_lower_hex(kRevision, 40) ? kRevision : kUnknown;
}

std::string release_name() {
  return std::string(kPackageName) + "@" + std::string(kAppVersion) + "+" + std::string(source_revision());
}

std::optional<std::string> configured_endpoint() {
  constexpr std::string_view kEndpoint = VZ_TELEMETRY_ENDPOINT;
  // Callers can test for nullopt instead of inspecting the text.
  if (kEndpoint.empty()) return std::nullopt;
  return std::string(kEndpoint);
}

}  // namespace vz::app::telemetry
