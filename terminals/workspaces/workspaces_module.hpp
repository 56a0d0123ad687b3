#pragma once

// The workspaces module: the desk the workspace and SSH workspace commands
// share (the shell's dialogs, the workspace list's locks, the user folder).
// Their stores are the main database's; the SSH client is the agent
// runtime's. It starts no work of its own and has no quit step.

#include <filesystem>
#include <memory>
#include <utility>

#include "platform/app_module.hpp"
#include "terminals/workspaces/workspace_desk.hpp"

namespace vz::terminals::workspaces {

struct WorkspacesModule final : platform::AppModule {
  std::shared_ptr<WorkspaceDesk> workspace_desk;

  // The desk and the shell's dialogs, which outlive every command task
  // (the state owns nothing of them).
  void register_states(platform::ModuleStates& states) const override {
    states.add(workspace_desk);
    if (workspace_desk && workspace_desk->dialogs != nullptr) {
      states.add(std::shared_ptr<platform::Dialogs>(std::shared_ptr<void>(), workspace_desk->dialogs));
    }
  }

  // `dialogs` is null without a shell; tests give theirs to the desk later.
  // `grant_fence` is the program's (the worktrees module's).
  static std::shared_ptr<WorkspacesModule> build(platform::Dialogs* dialogs, std::filesystem::path home,
                                                 std::shared_ptr<WorktreeGrantFence> grant_fence) {
    auto module = std::make_shared<WorkspacesModule>();
    module->workspace_desk = std::make_shared<WorkspaceDesk>();
    module->workspace_desk->dialogs = dialogs;
    module->workspace_desk->home = std::move(home);
    module->workspace_desk->grant_fence = std::move(grant_fence);
    return module;
  }
};

}  // namespace vz::terminals::workspaces
