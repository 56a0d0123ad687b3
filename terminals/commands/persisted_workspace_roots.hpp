#pragma once

// The terminal manager's workspace roots, answered from the workspace list
// of the main database.

#include <filesystem>

#include "persistence/persistence_service.hpp"
#include "terminals/manager/workspace_roots.hpp"

namespace vz::terminals {

class PersistedWorkspaceRoots final : public WorkspaceRoots {
 public:
  // `home` is the user's home folder, against which the workspace root
  // rules judge a stored root every time it is used.
  PersistedWorkspaceRoots(persistence::PersistenceService service, std::filesystem::path home)
      : service_(std::move(service)), home_(std::move(home)) {}

  // None for an SSH workspace and whenever a lookup fails (a workspace no
  // longer listed, a folder that is gone); both lookups run on the
  // persistence service's blocking pool.
  boost::asio::awaitable<std::optional<std::filesystem::path>> local_root(core::Uuid workspace_id) override;

 private:
  persistence::PersistenceService service_;
  std::filesystem::path home_;
};

}  // namespace vz::terminals
