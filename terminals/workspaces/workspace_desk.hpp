#pragma once

// What the workspace commands share beyond the stores: the two locks of the
// workspace list, the user folder and the program that shows a folder in the
// file manager. The setup step builds one for the program.
//
// The dialog lock has one permit and is only ever tried, never waited for:
// one folder picker, removal confirmation or SSH connection at a time in the
// whole application, a second one is refused. The list lock serialises every
// change of the workspace list (enrolment, move, rename, pin, hide). Taken
// in this order: dialog lock, list lock, the session's effect; released in
// reverse.

#include <filesystem>
#include <memory>
#include <string>

#include "libs/core/async/async_mutex.hpp"
#include "terminals/worktrees/worktree_grant_fence.hpp"

namespace vz::platform {
class Dialogs;
}

namespace vz::terminals::workspaces {

struct WorkspaceDesk {
  // The shell's dialogs, which the setup step also registers as a state of
  // their own; it outlives every command task (the runtime stops before the
  // shell goes). Null without a shell.
  platform::Dialogs* dialogs = nullptr;
  core::AsyncMutex dialog_lock;
  core::AsyncMutex list_lock;
  // The user folder (canonical): no workspace may be it or above it, and
  // pickers fall back to it.
  std::filesystem::path home;
  // Started with the folder as its only argument, found on PATH.
  std::string folder_opener = "xdg-open";
  // The program's grant fence, whose shared side an enrolment holds so that
  // it never overlaps the removal of a lane.
  std::shared_ptr<WorktreeGrantFence> grant_fence = std::make_shared<WorktreeGrantFence>();
};

}  // namespace vz::terminals::workspaces
