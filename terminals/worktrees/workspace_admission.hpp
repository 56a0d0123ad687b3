#pragma once

// Admitting a launch into a workspace against changes of its manual
// worktrees: a terminal start and a chat turn start each hold an admission
// from before they look at the workspace until they have started, so a
// worktree change never overlaps a launch into that folder. The terminal
// module implements it (terminals/commands/launch_resolution.hpp); the
// chat commands take it as a state.
//
// Any task of the runtime. A hold is released when it is dropped.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/uuid.hpp"

namespace vz::terminals {

class WorkspaceAdmission {
 public:
  class Hold {
   public:
    virtual ~Hold() = default;
  };

  virtual ~WorkspaceAdmission() = default;
  // The held admission of the workspace (none needed, for an SSH workspace
  // or one that cannot be looked up: the start that follows answers its
  // error), or the refusal the calling command answers unchanged.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<Hold>, domain::CommandFailure>> admit(
      core::Uuid workspace_id) = 0;
};

}  // namespace vz::terminals
