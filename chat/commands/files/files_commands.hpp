#pragma once

// The Files pane's resource commands: `ensure_files_resource` binds (or
// confirms) a workspace's resource and answers its root entry,
// `list_files_directory` lists one folder of it, `close_files_resource`
// drops it with all its entries.
//
// The command surface has already refused callers other than the main
// window and read the request. Then, in order: the schema version (1), the
// ids (none nil), then the steps, each registry step under the pane's
// mutex alone and each file-system step on the blocking pool with the mutex
// released. Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "chat/files/files_directory_listing.hpp"
#include "chat/files/files_resource_registry.hpp"
#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"

namespace vz::core {
class BlockingPool;
}
namespace vz::files {
class FilesPane;
}
namespace vz::persistence {
class PersistenceService;
}

namespace vz::chat_commands {

struct EnsureFilesResourceRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
  std::optional<core::Uuid> resource_id;  // absent or null: a fresh resource
};

struct ListFilesDirectoryRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
  core::Uuid resource_id;
  std::optional<core::Uuid> entry_id;  // absent or null: the root folder
};

struct CloseFilesResourceRequest {
  std::uint16_t supported_schema_version = 0;
  core::Uuid workspace_id;
  core::Uuid resource_id;
};

struct FilesResourceClosed {
  bool closed = true;
};

VZ_DESCRIBED(EnsureFilesResourceRequest);
VZ_DESCRIBED(ListFilesDirectoryRequest);
VZ_DESCRIBED(CloseFilesResourceRequest);
VZ_DESCRIBED(FilesResourceClosed);

template <typename T>
using FilesReply = std::expected<T, domain::CommandFailure>;

boost::asio::awaitable<FilesReply<files::FilesResourceView>> ensure_files_resource_body(
    std::shared_ptr<files::FilesPane> pane, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<core::BlockingPool> blocking, EnsureFilesResourceRequest request);
boost::asio::awaitable<FilesReply<files::FilesListingView>> list_files_directory_body(
    std::shared_ptr<files::FilesPane> pane, std::shared_ptr<core::BlockingPool> blocking,
    ListFilesDirectoryRequest request);
boost::asio::awaitable<FilesReply<FilesResourceClosed>> close_files_resource_body(
    std::shared_ptr<files::FilesPane> pane, CloseFilesResourceRequest request);

}  // namespace vz::chat_commands
