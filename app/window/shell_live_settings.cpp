#include "app/window/shell_live_settings.hpp"

namespace vz::app {

void ShellLiveSettings::apply(const domain::ShellPreferences& preferences) {
  usage_meter.set(preferences.usage_meter);
  terminal_background.set(preferences.appearance);
}

}  // namespace vz::app
