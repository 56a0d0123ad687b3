#pragma once

// Whether the window shows a light appearance, as terminals are told through
// COLORFGBG when they start. One flag for the process: the commands that
// load and save the shell preferences set it; terminal starts read it. False
// until the first of them runs. Any thread.

#include "libs/pty_host/terminal_session.hpp"

namespace vz::terminals {

void set_light_terminal_background(bool light);
bool light_terminal_background();

// The launch with ("COLORFGBG", "0;15" under a light appearance, "15;0"
// otherwise) appended, unless it already names COLORFGBG.
pty::TerminalLaunch advertise_terminal_background(pty::TerminalLaunch launch);

}  // namespace vz::terminals
