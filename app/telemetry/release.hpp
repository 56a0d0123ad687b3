#pragma once

// What this build is, as crash reports and telemetry name it.

#include <optional>
#include <string>
#include <string_view>

namespace vz::app::telemetry {

inline constexpr std::string_view kPackageName = "velmora-zenth-desktop";
inline constexpr std::string_view kAppVersion = "0.3.4";

// The 40 lower-case hex digits of the source revision the build was made
// from (set by the build; forty zeros when it was built outside a checkout).
std::string_view source_revision();

// "velmora-zenth-desktop@0.3.4+<revision>".
std::string release_name();

// The crash-report ingest endpoint this build was configured with; nullopt
// when none was set, and then no report ever leaves the machine.
std::optional<std::string> configured_endpoint();

}  // namespace vz::app::telemetry
