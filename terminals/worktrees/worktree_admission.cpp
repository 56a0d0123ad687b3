/*
 * Decides from a workspace's root path whether a launch must hold a repository lock, and takes
 * that lock. The root is resolved once to learn which lock applies and again under the lock, since
 * it may change during the wait. The guard travels out in the result, so the caller decides how
 * long it is held.
 */
#include "terminals/worktrees/worktree_admission.hpp"

#include <system_error>
#include <utility>

#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "terminals/git/git.hpp"

namespace vz::terminals {
namespace {

namespace fs = std::filesystem;
using worktrees::kNotUpdated;
using worktrees::kRedirected;
using Admission = std::expected<std::optional<worktrees::WorktreeLocks::Guard>, worktrees::Refusal>;

// Equal component by component ("/a/b/" is "/a/b").
bool same_components(const fs::path& a, const fs::path& b) {
  // The comparison is on text alone: no link is followed and the disk is not read.
  auto parts = [](const fs::path& path) {
    std::vector<std::string> out;
    for (const fs::path& part : path.lexically_normal()) {
      if (!part.empty() && part != ".") out.push_back(part.string());
    }
    return out;
  };
  return parts(a) == parts(b);
}

}  // namespace

// For "/r/.worktrees/x/src" the walk passes "x", finds ".worktrees" as the parent of "x" and
// answers "/r". The folder "/r/.worktrees" itself is in no lane.
std::optional<fs::path> lane_repository_root(const fs::path& root) {
  fs::path folder = root.lexically_normal();
  // A trailing slash leaves an empty file name. Without this step "/r/.worktrees/" would have
  // "/r/.worktrees" as its parent and pass for a lane.
  if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
  while (folder.has_parent_path() && folder != folder.root_path()) {
    const fs::path parent = folder.parent_path();
    if (parent.filename() == ".worktrees") return parent.parent_path();
    if (parent == folder) break;
    folder = parent;
  }
  return std::nullopt;
}

boost::asio::awaitable<Admission> admit_launch(persistence::PersistenceService persistence, fs::path home,
                                               std::shared_ptr<worktrees::WorktreeLocks> locks,
                                               core::Uuid workspace_id) {
  using Guard = std::optional<worktrees::WorktreeLocks::Guard>;
  // A failed SSH lookup does not refuse yet: the root is still resolved, so that a workspace that
  // is gone is admitted without a lock.
  auto looking = persistence::resolve_ssh_workspace(persistence, workspace_id);
  auto ssh = co_await std::move(looking);
  if (ssh && *ssh) co_return Guard();
  auto resolving = persistence::resolve_workspace_root(persistence, workspace_id, home);
  auto root = co_await std::move(resolving);
  // A workspace that is gone has no lane to keep; the launch's own next
  // step tells the user so in its words.
  if (!root && (root.error().kind() == domain::AppErrorKind::WorkspaceMissing ||
                root.error().kind() == domain::AppErrorKind::InvalidRequest)) {
    co_return Guard();
  }
  if (!ssh || !root) co_return std::unexpected(kNotUpdated);
  const std::optional<fs::path> repository = lane_repository_root(*root);
  if (!repository) co_return Guard();

  auto locking = locks->lock(*repository);
  worktrees::WorktreeLocks::Guard guard = co_await std::move(locking);
  auto again = persistence::resolve_workspace_root(persistence, workspace_id, std::move(home));
  auto current = co_await std::move(again);
  // A changed root may belong to another repository, whose lock is not the one held here.
  if (!current || !same_components(*current, *root)) co_return std::unexpected(kNotUpdated);
  std::error_code error;
  // The status of the link itself is read, so a root replaced by a symbolic link is refused even
  // when it points to a folder.
  const fs::file_status own = fs::symlink_status(*current, error);
  if (error) co_return std::unexpected(kNotUpdated);
  if (own.type() != fs::file_type::directory) co_return std::unexpected(kRedirected);
  co_return Guard(std::move(guard));
}

}  // namespace vz::terminals
