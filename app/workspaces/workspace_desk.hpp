#pragma once

// The workspace commands' desk and the dialogs' reply channel under their
// old names, for the shell code that still reaches them from here; they live
// in terminals/workspaces/workspace_desk.hpp and platform/desktop/dialog_answer.hpp.

#include "platform/desktop/dialog_answer.hpp"
#include "terminals/workspaces/workspace_desk.hpp"

namespace vz::app::workspaces {

using terminals::workspaces::WorkspaceDesk;
template <typename T>
using DialogAnswer = platform::DialogAnswer<T>;

}  // namespace vz::app::workspaces
