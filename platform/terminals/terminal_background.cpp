/*
 * Translates the current appearance into the COLORFGBG value and adds it to a launch that lacks
 * one.
 */
#include "platform/terminals/terminal_background.hpp"

#include <algorithm>
#include <string>

namespace vz::platform {

std::string_view TerminalBackground::colorfgbg() const {
  return current() == domain::AppearanceMode::Light ? "0;15" : "15;0";
}

void add_background_hint(pty::TerminalLaunch& launch, const TerminalBackground& background) {
  // Only the name counts, so an entry with an empty value also keeps the hint out.
  const bool set = std::any_of(launch.environment.begin(), launch.environment.end(),
                               [](const pty::EnvironmentEntry& entry) { return entry.first == "COLORFGBG"; });
  if (!set) launch.environment.emplace_back("COLORFGBG", std::string(background.colorfgbg()));
}

}  // namespace vz::platform
