#pragma once

// `resolve_file_link`: path-like text clicked in a terminal or in a
// workspace's chat, answered with the Files ids of the regular file it
// names inside the workspace (chat/files/file_links.hpp), so the Files pane
// opens it like any file it listed. The file is registered in the
// workspace's link resource; clicking it again gives the same ids.
//
// Links are unavailable for an agent's terminal, a terminal the owner does
// not hold, an SSH workspace and a workspace without a local folder; text
// that names nothing usable is unresolved. The command surface has already
// refused callers other than the main window and read the request. Runs
// as a task of the shared runtime; the walk on disk runs on the blocking
// pool, the registry's lock is taken for the registration alone.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/shell/terminal_owner.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/json/json.hpp"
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
namespace vz::terminals {
class TerminalManager;
class WorkspaceTerminals;
}  // namespace vz::terminals

namespace vz::chat_commands {

inline constexpr std::size_t kMaxLinkCandidateBytes = 4'096;

// Where a link was clicked: a terminal session ({"kind": "terminal",
// "sessionId", "owner"}) or a workspace ({"kind": "workspace",
// "workspaceId"}). Every member of the kind is required and no other is
// accepted.
struct FileLinkOrigin {
  struct Terminal {
    core::Uuid session_id;
    domain::TerminalOwner owner;
    friend bool operator==(const Terminal&, const Terminal&) = default;
  };
  struct Workspace {
    core::Uuid workspace_id;
    friend bool operator==(const Workspace&, const Workspace&) = default;
  };
  std::variant<Terminal, Workspace> value;
  friend bool operator==(const FileLinkOrigin&, const FileLinkOrigin&) = default;
};

std::expected<FileLinkOrigin, core::JsonError> read_file_link_origin(const core::Json& value,
                                                                     const std::string& path = "$");
core::Json to_json(const FileLinkOrigin& origin);

struct ResolveFileLinkRequest {
  std::uint16_t supported_schema_version = 0;
  FileLinkOrigin origin;
  std::string candidate;  // never trimmed

  // Schema first, then the origin, then the candidate.
  std::optional<domain::CommandError> validate() const;
};

struct ResolvedFileLinkView {
  std::uint16_t schema_version = 1;
  core::Uuid workspace_id;
  core::Uuid resource_id;
  core::Uuid entry_id;
  std::string relative_path;
  std::string display_name;
};

VZ_DESCRIBED(ResolveFileLinkRequest);
VZ_DESCRIBED(ResolvedFileLinkView);

inline constexpr domain::CommandError kFileLinkRequestInvalid{"invalid_request", "The file link request is invalid."};
inline constexpr domain::CommandError kFileLinkUnavailable{"file_link_unavailable",
                                                           "File links are unavailable for this workspace."};
inline constexpr domain::CommandError kFileLinkUnresolved{"file_link_unresolved",
                                                          "That text does not name a file in this workspace."};

boost::asio::awaitable<std::expected<ResolvedFileLinkView, domain::CommandFailure>> resolve_file_link_body(
    std::shared_ptr<files::FilesPane> pane, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<terminals::TerminalManager> terminals, std::shared_ptr<terminals::WorkspaceTerminals> starts,
    std::shared_ptr<core::BlockingPool> blocking, ResolveFileLinkRequest request);

}  // namespace vz::chat_commands
