/*
 * Turns the workspace id in a request into an id and a root folder. The id is parsed before
 * storage is touched, the SSH lookup comes before the root lookup, and the authority is asked last
 * because both lookups suspend and it may have been withdrawn meanwhile.
 */
#include "remote/desktop_resources/workspace_resolution.hpp"

#include <optional>
#include <utility>

#include "chat/service/chat_service.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "remote/desktop_resources/resource_checks.hpp"

namespace vz::remote::resources {

boost::asio::awaitable<std::expected<ResolvedWorkspace, RemoteError>> resolve_workspace(
    DesktopServices services, OperationScope scope, kit::wire::ResourceRequest request) {
  const std::optional<core::Uuid> id = request_id(request.workspace_id);
  if (!id) co_return std::unexpected(RemoteError::Unverified);
  if (!services.chat) co_return std::unexpected(RemoteError::Unavailable);
  const persistence::PersistenceService persistence = services.chat->persistence();
  auto placing = persistence::resolve_ssh_workspace(persistence, *id);
  auto ssh = co_await std::move(placing);
  if (!ssh) co_return std::unexpected(RemoteError::Unavailable);
  // The lookup itself succeeded here. A value inside means the workspace is placed over SSH; an
  // empty optional lets the resolution go on.
  if (ssh->has_value()) co_return std::unexpected(RemoteError::NotPermitted);
  auto resolving = persistence::resolve_workspace_root(persistence, *id, services.home);
  auto root = co_await std::move(resolving);
  if (!root) co_return std::unexpected(RemoteError::Unavailable);
  if (auto allowed = authorize(scope, request); !allowed) co_return std::unexpected(allowed.error());
  co_return ResolvedWorkspace{.id = *id, .root = std::move(*root)};
}

}  // namespace vz::remote::resources
