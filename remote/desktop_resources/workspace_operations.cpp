#include "remote/desktop_resources/workspace_operations.hpp"

namespace vz::remote::resources {

boost::asio::awaitable<std::expected<kit::wire::ResourceResult, RemoteError>> files_operation(
    DesktopServices services, OperationScope scope, kit::wire::ResourceRequest request, std::string cmd_id,
    ResolvedWorkspace workspace) {
  (void)services;
  (void)scope;
  (void)request;
  (void)cmd_id;
  (void)workspace;
  co_return std::unexpected(RemoteError::NotPermitted);
}

boost::asio::awaitable<std::expected<kit::wire::ResourceResult, RemoteError>> git_operation(
    DesktopServices services, OperationScope scope, kit::wire::ResourceRequest request, std::string cmd_id,
    ResolvedWorkspace workspace) {
  (void)services;
  (void)scope;
  (void)request;
  (void)cmd_id;
  (void)workspace;
  co_return std::unexpected(RemoteError::NotPermitted);
}

}  // namespace vz::remote::resources
