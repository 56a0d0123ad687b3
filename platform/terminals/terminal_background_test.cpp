/*
 * Follows one background through a change of appearance and checks what three launches are given.
 */
#include "platform/terminals/terminal_background.hpp"

#include <gtest/gtest.h>

namespace vz::platform {
namespace {

TEST(TerminalBackground, NewTerminalsAreToldTheLatestAppearanceUnlessTheySetItThemselves) {
  TerminalBackground background;
  pty::TerminalLaunch dark;
  add_background_hint(dark, background);
  EXPECT_EQ(dark.environment, (std::vector<pty::EnvironmentEntry>{{"COLORFGBG", "15;0"}}));

  // Only launches handled after this see the light value; the hint is read anew on each call.
  background.set(domain::AppearanceMode::Light);
  pty::TerminalLaunch light;
  light.environment = {{"TERM", "xterm-256color"}};
  add_background_hint(light, background);
  EXPECT_EQ(light.environment, (std::vector<pty::EnvironmentEntry>{{"TERM", "xterm-256color"}, {"COLORFGBG", "0;15"}}));

  pty::TerminalLaunch own;
  // This value matches neither hint, so an overwrite would show.
  own.environment = {{"COLORFGBG", "7;0"}};
  add_background_hint(own, background);
  EXPECT_EQ(own.environment, (std::vector<pty::EnvironmentEntry>{{"COLORFGBG", "7;0"}}));
}

}  // namespace
}  // namespace vz::platform
