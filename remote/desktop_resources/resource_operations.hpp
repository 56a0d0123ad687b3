#pragma once

// Carries out one checked resource request of a phone (`validate` of
// resource_checks.hpp has passed) under the command's authority, and
// answers with its result. No operation is carried out on this computer
// yet: every request, whatever its operation, is refused as NotPermitted,
// after the authority was asked.
//
// Any task of the runtime.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "remote/authority/authority.hpp"
#include "remote/desktop/desktop_snapshot.hpp"
#include "remote/kit/wire/resources.hpp"
#include "remote/remote_error.hpp"

namespace vz::remote::resources {

boost::asio::awaitable<std::expected<kit::wire::ResourceResult, RemoteError>> execute(
    DesktopServices services, OperationScope scope, kit::wire::ResourceRequest request, std::string cmd_id);

}  // namespace vz::remote::resources
