#pragma once

// The operations on a workspace's files and git state, each given the
// workspace its request names, already resolved (workspace_resolution.hpp)
// and the authority asked again after it:
//
//   files.list, files.read, files.write     files_operation: files_resources.hpp
//                                           on the blocking pool, the scope
//                                           carried along
//   git.status, git.diff                    git_operation: the workspace's
//                                           changes view read, the authority
//                                           asked again, then
//                                           changes_resources.hpp
//
// Without the blocking pool, the save fence or the changes service, and
// when the pool's body or the changes read fails, the answer is
// Unavailable. Any task of the runtime, inside the request's operation.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote/authority/authority.hpp"
#include "remote/desktop/desktop_snapshot.hpp"
#include "remote/desktop_resources/workspace_resolution.hpp"
#include "remote/kit/wire/resources.hpp"
#include "remote/remote_error.hpp"

namespace vz::remote::resources {

boost::asio::awaitable<std::expected<kit::wire::ResourceResult, RemoteError>> files_operation(
    DesktopServices services, OperationScope scope, kit::wire::ResourceRequest request, std::string cmd_id,
    ResolvedWorkspace workspace);

boost::asio::awaitable<std::expected<kit::wire::ResourceResult, RemoteError>> git_operation(
    DesktopServices services, OperationScope scope, kit::wire::ResourceRequest request, std::string cmd_id,
    ResolvedWorkspace workspace);

}  // namespace vz::remote::resources
