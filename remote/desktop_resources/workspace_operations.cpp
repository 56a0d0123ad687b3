/*
 * Carries out file and git work on a workspace that has already been resolved. The coroutines take
 * their arguments by value, so the data survives each suspension. File work is moved whole into a
 * lambda on the blocking pool; git work stays in the coroutine, reads the changes view once, and
 * answers a status from it or hands the same view on to the diff.
 */
#include "remote/desktop_resources/workspace_operations.hpp"

#include <utility>

#include "libs/core/async/blocking_pool.hpp"
#include "remote/desktop_resources/changes_resources.hpp"
#include "remote/desktop_resources/files_resources.hpp"
#include "remote/desktop_resources/resource_checks.hpp"
#include "terminals/changes/workspace_changes_service.hpp"

namespace vz::remote::resources {

boost::asio::awaitable<std::expected<kit::wire::ResourceResult, RemoteError>> files_operation(
    DesktopServices services, OperationScope scope, kit::wire::ResourceRequest request, std::string cmd_id,
    ResolvedWorkspace workspace) {
  if (services.blocking == nullptr || !services.save_fence) co_return std::unexpected(RemoteError::Unavailable);
  if (!scope.current()) co_return std::unexpected(RemoteError::NotPermitted);
  // The pool's thread sees the authority only through the scope it is given.
  auto running = core::run_blocking(
      *services.blocking,
      [scope, fence = std::move(services.save_fence), workspace = std::move(workspace), request = std::move(request),
       cmd_id = std::move(cmd_id)] { return files(scope, *fence, workspace.id, workspace.root, request, cmd_id); });
  auto done = co_await std::move(running);
  // Two results are nested here. The outer one is the pool's and becomes Unavailable; the inner
  // one is what files() answered, its own errors included, and passes through unchanged.
  if (!done) co_return std::unexpected(RemoteError::Unavailable);
  co_return std::move(*done);
}

boost::asio::awaitable<std::expected<kit::wire::ResourceResult, RemoteError>> git_operation(
    DesktopServices services, OperationScope scope, kit::wire::ResourceRequest request, std::string cmd_id,
    ResolvedWorkspace workspace) {
  if (!services.changes) co_return std::unexpected(RemoteError::Unavailable);
  const terminals::changes::WorkspaceChangesService changes = *services.changes;
  auto reading = changes.read_changes(workspace.id, workspace.root.string());
  auto view = co_await std::move(reading);
  if (!view) co_return std::unexpected(RemoteError::Unavailable);
  if (auto allowed = authorize(scope, request); !allowed) co_return std::unexpected(allowed.error());
  // A kind other than GitStatus falls through to the diff, so the caller has to route git requests
  // alone to this function.
  if (request.operation == kit::wire::ResourceKind::GitStatus) co_return git_status(*view, request, std::move(cmd_id));
  auto diffing = git_diff(std::move(scope), changes, workspace.id, workspace.root.string(), std::move(*view),
                          std::move(request), std::move(cmd_id));
  co_return co_await std::move(diffing);
}

}  // namespace vz::remote::resources
