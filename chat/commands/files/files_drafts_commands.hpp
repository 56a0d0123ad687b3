#pragma once

// The Files pane's drafts of unsaved edits: `load_files_drafts` reads the
// signed-in user's drafts of one workspace and Files scope,
// `save_files_drafts` stores the complete new set when the stored revision
// is the one the window last saw (persistence/files/files_drafts.hpp).
//
// The command surface has already refused callers other than the main
// window and read the request. Then, in order: the schema version (1), the
// ids (none nil), the signed-in session (held until the reply, so a
// sign-out waits; its user id owns the drafts), the workspace's local
// folder, and the document's own checks. Without a signed-in user nothing
// is read. Bodies run as tasks of the shared runtime.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/files/files_drafts.hpp"

namespace vz::account {
struct SignedInSession;
}
namespace vz::files {
class FilesPane;
}
namespace vz::persistence {
class PersistenceService;
}

namespace vz::chat_commands {

struct LoadFilesDraftsRequest {
  std::uint16_t schema_version = 0;
  core::Uuid workspace_id;
  core::Uuid scope_id;
};

struct SaveFilesDraftsRequest {
  std::uint16_t schema_version = 0;
  core::Uuid workspace_id;
  core::Uuid scope_id;
  std::uint64_t expected_revision = 0;
  std::vector<persistence::files_drafts::FilesDraftEntry> files;
  std::optional<std::vector<std::string>> selected_path;
};

VZ_DESCRIBED(LoadFilesDraftsRequest);
VZ_DESCRIBED(SaveFilesDraftsRequest);

boost::asio::awaitable<std::expected<persistence::files_drafts::FilesDraftDocument, domain::CommandFailure>>
load_files_drafts_body(std::shared_ptr<account::SignedInSession> session, std::shared_ptr<files::FilesPane> pane,
                       std::shared_ptr<persistence::PersistenceService> persistence, LoadFilesDraftsRequest request);
boost::asio::awaitable<std::expected<persistence::files_drafts::FilesDraftDocument, domain::CommandFailure>>
save_files_drafts_body(std::shared_ptr<account::SignedInSession> session, std::shared_ptr<files::FilesPane> pane,
                       std::shared_ptr<persistence::PersistenceService> persistence, SaveFilesDraftsRequest request);

}  // namespace vz::chat_commands
