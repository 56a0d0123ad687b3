#pragma once

// Where a workspace chat's engine runs, and what it is told about that
// folder. The folder lookups read the database and the file system and take
// no lock.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agents/process/provider_directory.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::chat {

// The workspace briefing for the two facts about its folder: the folder is
// itself a linked git worktree, or it holds linked worktrees.
std::string thread_briefing_text(bool is_linked_worktree, bool holds_linked_worktrees);
// The same for a folder on this machine: ".git" a regular file means a
// linked worktree, a ".worktrees" folder means it holds some.
std::string thread_briefing_for_root(const std::filesystem::path& root);

// The working folder of the workspace's chats: its remote folder for an SSH
// workspace, otherwise its canonical root on this machine. None for a nil
// id, a folder that is gone, a description that no longer validates, or any
// failed lookup. `folder_base` is the home folder workspace roots are
// resolved against.
boost::asio::awaitable<std::optional<agents::ProviderWorkingDirectory>> resolve_workspace_cwd(
    persistence::PersistenceService persistence, std::filesystem::path folder_base, core::Uuid workspace_id);

}  // namespace vz::chat
