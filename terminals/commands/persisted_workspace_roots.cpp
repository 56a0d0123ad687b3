/*
 * Answers a workspace's local root by ruling out SSH first and resolving the stored root second.
 */
#include "terminals/commands/persisted_workspace_roots.hpp"

#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"

namespace vz::terminals {

boost::asio::awaitable<std::optional<std::filesystem::path>> PersistedWorkspaceRoots::local_root(
    core::Uuid workspace_id) {
  auto ssh = co_await persistence::resolve_ssh_workspace(service_, workspace_id);
  // A failed SSH lookup stops here too, so a workspace of unknown kind is not treated as local.
  if (!ssh || ssh->has_value()) co_return std::nullopt;
  auto root = co_await persistence::resolve_workspace_root(service_, workspace_id, home_);
  if (!root) co_return std::nullopt;
  co_return std::move(*root);
}

}  // namespace vz::terminals
