#include "remote/desktop_resources/resource_operations.hpp"

#include "remote/desktop_resources/resource_checks.hpp"

namespace vz::remote::resources {

boost::asio::awaitable<std::expected<kit::wire::ResourceResult, RemoteError>> execute(
    DesktopServices services, OperationScope scope, kit::wire::ResourceRequest request, std::string cmd_id) {
  (void)services;
  (void)cmd_id;
  if (auto allowed = authorize(scope, request); !allowed) co_return std::unexpected(allowed.error());
  co_return std::unexpected(RemoteError::NotPermitted);
}

}  // namespace vz::remote::resources
