#pragma once

// The workspace a phone's file or git request names, resolved for the
// operation that reads or changes it:
//
//   workspaceID      a UUID other than the nil one          else Unverified
//   placement        an SSH workspace is not offered         NotPermitted
//   root             its current root folder on this computer
//   authority        asked again once both were looked up
//
// A storage failure, a workspace that is not stored and a root that cannot
// be resolved (a folder that is gone included) are Unavailable. Any task of
// the runtime, inside the request's operation.

#include <expected>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"
#include "remote/authority/authority.hpp"
#include "remote/desktop/desktop_snapshot.hpp"
#include "remote/kit/wire/resources.hpp"
#include "remote/remote_error.hpp"

namespace vz::remote::resources {

struct ResolvedWorkspace {
  core::Uuid id;
  std::filesystem::path root;
};

boost::asio::awaitable<std::expected<ResolvedWorkspace, RemoteError>> resolve_workspace(
    DesktopServices services, OperationScope scope, kit::wire::ResourceRequest request);

}  // namespace vz::remote::resources
