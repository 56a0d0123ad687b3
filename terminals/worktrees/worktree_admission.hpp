#pragma once

// Admitting a launch into a workspace against changes of its manually
// managed worktrees: task execution holds the admission while it prepares a
// task worktree and while it starts a task's turn, so that no two of those
// change one repository's worktrees at the same time, and a `.worktrees`
// folder that was turned into a link elsewhere is never used.
//
// The manual-worktree lock is one fair asynchronous lock for the whole
// process; the admission holds it until the guard is dropped. Any task of
// the runtime; the guard may move between threads.

#include <expected>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/async_mutex.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::terminals {

inline constexpr std::string_view kWorktreeFolderRedirected = "A worktree folder is redirected. No files were changed.";
inline constexpr std::string_view kWorktreesNotUpdated =
    "Worktrees could not be updated. Check the repository and retry.";

// The process's one manual-worktree lock.
core::AsyncMutex& manual_worktree_lock();

// Takes the manual-worktree lock, then looks at the workspace: an SSH
// workspace or one that cannot be resolved is admitted as it is (the step
// that follows answers its own error); a local workspace whose `.worktrees`
// is a symbolic link is refused with kWorktreeFolderRedirected, one whose
// `.worktrees` cannot be examined with kWorktreesNotUpdated. The lock is
// released on a refusal.
boost::asio::awaitable<std::expected<core::AsyncMutex::Guard, domain::StaticSentence>> admit_launch(
    persistence::PersistenceService persistence, std::filesystem::path home, core::Uuid workspace_id);

}  // namespace vz::terminals
