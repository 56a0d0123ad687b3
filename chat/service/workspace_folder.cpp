#include "chat/service/workspace_folder.hpp"

#include <string>
#include <utility>

#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"

namespace vz::chat {

boost::asio::awaitable<std::optional<agents::ProviderWorkingDirectory>> resolve_workspace_cwd(
    persistence::PersistenceService persistence, std::filesystem::path folder_base, core::Uuid workspace_id) {
  if (workspace_id.is_nil()) co_return std::nullopt;
  auto ssh = co_await persistence::resolve_ssh_workspace(persistence, workspace_id);
  if (!ssh) co_return std::nullopt;
  if (*ssh) {
    if (!persistence::SshWorkspace::validate(**ssh)) co_return std::nullopt;
    // The transport that carries a provider program to the host is the
    // placement's target; none is attached yet, so such a launch cannot
    // start and is refused by the spawn.
    co_return agents::ProviderWorkingDirectory::ssh((*ssh)->folder, agents::SshPlacement{});
  }
  auto root = co_await persistence::resolve_workspace_root(persistence, workspace_id, std::move(folder_base));
  if (!root) co_return std::nullopt;
  const std::string& text = root->native();
  if (text.empty() || text.size() > agents::kMaxProviderPathBytes || text.front() != '/') co_return std::nullopt;
  auto directory = agents::ProviderWorkingDirectory::try_from_backend_path(*root);
  if (!directory) co_return std::nullopt;
  co_return std::move(*directory);
}

}  // namespace vz::chat
