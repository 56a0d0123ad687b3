/*
 * Keeps one light-or-dark flag for the process and turns it into a COLORFGBG entry for launches
 * that have none.
 */
#include "terminals/manager/terminal_background.hpp"

#include <algorithm>
#include <atomic>

namespace vz::terminals {
namespace {

// Relaxed order is enough, as no other data is published through the flag.
std::atomic<bool> g_light_background{false};

}  // namespace

void set_light_terminal_background(bool light) { g_light_background.store(light, std::memory_order_relaxed); }

bool light_terminal_background() { return g_light_background.load(std::memory_order_relaxed); }

pty::TerminalLaunch advertise_terminal_background(pty::TerminalLaunch launch) {
  const bool named = std::any_of(launch.environment.begin(), launch.environment.end(),
                                 [](const pty::EnvironmentEntry& entry) { return entry.first == "COLORFGBG"; });
  // An entry the caller set is kept, whatever the flag says.
  if (!named) launch.environment.emplace_back("COLORFGBG", light_terminal_background() ? "0;15" : "15;0");
  return launch;
}

}  // namespace vz::terminals
