#pragma once

// Admitting a launch into a workspace against changes of its lanes: every
// launch into a workspace (a terminal start, a chat turn, a routine run, a
// task's preparation and start) holds the admission from before it looks at
// the workspace until it has started, so a lane command never changes the
// repository of a lane while a program is being launched into it.
//
// A workspace inside a lane (some folder on its way up sits in a folder
// named ".worktrees") is admitted holding its repository's lock from the
// program's lock registry, the lock every lane command of that repository
// holds; any other workspace, and an SSH one, is admitted holding nothing.
// A caller that also takes the grant fence takes the fence first.
//
// Any task of the runtime; the guard may move between threads and releases
// the lock when dropped.

#include <expected>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"
#include "terminals/worktrees/worktree_lanes.hpp"

namespace vz::terminals {

// The repository root of the lane that `root` lies in: the parent of the
// first ".worktrees" folder met on the way up from `root`'s parent, or
// none.
std::optional<std::filesystem::path> lane_repository_root(const std::filesystem::path& root);

// The held repository lock of a workspace inside a lane, none for any other
// workspace (and for one that no longer exists, whose launch fails next in
// its own words), or the refusal to pass on: "Worktrees could not be updated.
// Check the repository and retry." when the workspace cannot be looked up or
// its root changed meanwhile, "A worktree folder is redirected. No files
// were changed." when its root is no real folder. A refusal releases the
// lock.
boost::asio::awaitable<std::expected<std::optional<worktrees::WorktreeLocks::Guard>, worktrees::Refusal>>
admit_launch(persistence::PersistenceService persistence, std::filesystem::path home,
             std::shared_ptr<worktrees::WorktreeLocks> locks, core::Uuid workspace_id);

}  // namespace vz::terminals
