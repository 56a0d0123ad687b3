#pragma once

// Where the chats of a workspace run.

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agents/process/provider_directory.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::chat {

// The working folder of the workspace's chats: its remote folder for an SSH
// workspace, otherwise its canonical root on this machine. None for a nil
// id, a folder that is gone, a description that no longer validates, or any
// failed lookup. `folder_base` is the home folder workspace roots are
// resolved against.
boost::asio::awaitable<std::optional<agents::ProviderWorkingDirectory>> resolve_workspace_cwd(
    persistence::PersistenceService persistence, std::filesystem::path folder_base, core::Uuid workspace_id);

}  // namespace vz::chat
