#pragma once

// The workspaces module: the desk the workspace and SSH workspace commands
// share (the shell's dialogs, the workspace list's locks, the user folder).
// Their stores are the main database's; the SSH client is the agent
// runtime's. It starts no work of its own and has no quit step.

#include <filesystem>
#include <memory>
#include <utility>

#include "terminals/workspaces/workspace_desk.hpp"

namespace vz::terminals::workspaces {

struct WorkspacesModule {
  std::shared_ptr<WorkspaceDesk> workspace_desk;

  // `dialogs` is null without a shell; tests give theirs to the desk later.
  static std::shared_ptr<WorkspacesModule> build(platform::Dialogs* dialogs, std::filesystem::path home) {
    auto module = std::make_shared<WorkspacesModule>();
    module->workspace_desk = std::make_shared<WorkspaceDesk>();
    module->workspace_desk->dialogs = dialogs;
    module->workspace_desk->home = std::move(home);
    return module;
  }
};

}  // namespace vz::terminals::workspaces
