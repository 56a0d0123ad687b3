#pragma once

// What the workspace commands share beyond the stores: the shell's native
// dialogs, the two locks of the workspace list and the program that shows a
// folder in the file manager. The setup step builds one for the program.
//
// The dialog lock has one permit and is only ever tried, never waited for:
// one folder picker, removal confirmation or SSH connection at a time in the
// whole application, a second one is refused. The list lock serialises every
// change of the workspace list (enrolment, move, rename, pin, hide). Taken
// in this order: dialog lock, list lock, the session's effect; released in
// reverse.

#include <string>

#include "libs/core/async_mutex.hpp"

namespace vz::platform {
class Dialogs;
}
namespace vz::app::shell {
using platform::Dialogs;
}

namespace vz::app::workspaces {

struct WorkspaceDesk {
  // The shell's dialogs; it outlives every command task (the runtime stops
  // before the shell goes). Null without a shell: pickers then end without
  // an answer.
  shell::Dialogs* dialogs = nullptr;
  core::AsyncMutex dialog_lock;
  core::AsyncMutex list_lock;
  // Started with the folder as its only argument, found on PATH.
  std::string folder_opener = "xdg-open";
};

}  // namespace vz::app::workspaces
