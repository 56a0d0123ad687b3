#pragma once

// How the terminal manager learns a workspace's local folder (where file
// drops and links resolve). The application state hands it an
// implementation over the workspace list.

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"

namespace vz::terminals {

class WorkspaceRoots {
 public:
  virtual ~WorkspaceRoots() = default;
  // The workspace's local folder; none for an SSH workspace, an unknown one
  // or when it cannot be looked up. Never fails; suspends only the caller.
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> local_root(core::Uuid workspace_id) = 0;
};

}  // namespace vz::terminals
