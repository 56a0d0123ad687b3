#include "terminals/worktrees/worktree_admission.hpp"

#include <system_error>
#include <utility>

#include "persistence/ssh_workspace.hpp"
#include "persistence/workspace_enrolment.hpp"

namespace vz::terminals {

core::AsyncMutex& manual_worktree_lock() {
  static core::AsyncMutex lock;
  return lock;
}

boost::asio::awaitable<std::expected<core::AsyncMutex::Guard, domain::StaticSentence>> admit_launch(
    persistence::PersistenceService persistence, std::filesystem::path home, core::Uuid workspace_id) {
  core::AsyncMutex::Guard guard = co_await manual_worktree_lock().lock();
  auto looking = persistence::resolve_ssh_workspace(persistence, workspace_id);
  auto ssh = co_await std::move(looking);
  if (ssh && *ssh) co_return guard;
  auto resolving = persistence::resolve_workspace_root(persistence, workspace_id, std::move(home));
  auto root = co_await std::move(resolving);
  if (!root) co_return guard;
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(*root / ".worktrees", error);
  if (status.type() == std::filesystem::file_type::not_found) co_return guard;
  if (error) co_return std::unexpected(domain::StaticSentence(kWorktreesNotUpdated));
  if (std::filesystem::is_symlink(status)) co_return std::unexpected(domain::StaticSentence(kWorktreeFolderRedirected));
  co_return guard;
}

}  // namespace vz::terminals
