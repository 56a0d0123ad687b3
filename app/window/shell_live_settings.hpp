#pragma once

// The two live values that follow the stored shell preferences: the usage
// meter's display switches and the background new terminals are told
// about. One instance, owned by the application's services; the usage
// meter and terminal launches read its members, and the first-screen load
// and every successful `save_shell_state` set them. Each value is atomic:
// any thread may read or set them, and the last writer wins.

#include "domain/shell/shell_preferences.hpp"
#include "domain/usage/usage_meter_display.hpp"
#include "platform/terminals/terminal_background.hpp"

namespace vz::app {

struct ShellLiveSettings {
  domain::UsageMeterDisplay usage_meter;
  platform::TerminalBackground terminal_background;

  // Sets both from `preferences`.
  void apply(const domain::ShellPreferences& preferences);
};

}  // namespace vz::app
