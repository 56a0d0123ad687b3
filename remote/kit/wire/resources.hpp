#pragma once

// Resource requests and results: what a phone reads and changes through
// the one command "resource.request", and the computer's answer.
//
// A request is one operation (a ResourceKind) and up to twenty-two
// optional members. Reading checks only JSON types: any key outside the
// twenty-three is refused, null is absent. `validate` then checks the
// bounds in this order, the first failure winning:
//   1. clearWorkspace true with a workspaceID            InvalidTarget
//   2. identifiers: 1-128 of A-Z a-z 0-9 - . : _          InvalidTarget
//   3. path: <= 4,096 bytes, relative, no "\", NUL or ".." segment   InvalidPath
//   4. name, provider, model, schedule: <= 1,024 bytes, no NUL        InvalidText
//   5. text, instructions, memory: <= 131,072 bytes, no NUL           InvalidText
//   6. skills: <= 100 entries of <= 256 bytes, no NUL                 InvalidText
//   7. offset 0..2,147,483,647, limit 1..65,536                       InvalidPage
//   8. expectedDigest: 64 hexadecimal digits                         InvalidDigest
// Results are only written. Plain values; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/json/json.hpp"
#include "remote/kit/remote_scope.hpp"
#include "remote/kit/wire/core_records.hpp"

namespace vz::remote::kit::wire {

enum class ResourceKind : std::uint8_t {
  WorkspaceList, WorkspaceCreate, WorkspaceRename, WorkspaceRemove, WorkspaceSelect,
  AgentRead, AgentCreate, AgentUpdate, AgentRemove,
  ChatCreate, ChatConfigure, ChatRename, ChatArchive,
  PaneStart, PaneRead, PaneSend, PaneStop, PaneClose,
  FilesList, FilesRead, FilesWrite,
  GitStatus, GitDiff, GitStage, GitUnstage, GitCommit,
  RoutineCreate, RoutineUpdate, RoutineRemove,
  SnapshotRefresh,
};

inline constexpr std::array<std::string_view, 30> kResourceKindNames = {
    "workspace.list", "workspace.create", "workspace.rename", "workspace.remove", "workspace.select",
    "agent.read",     "agent.create",     "agent.update",     "agent.remove",     "chat.create",
    "chat.configure", "chat.rename",      "chat.archive",     "pane.start",       "pane.read",
    "pane.send",      "pane.stop",        "pane.close",       "files.list",       "files.read",
    "files.write",    "git.status",       "git.diff",         "git.stage",        "git.unstage",
    "git.commit",     "routine.create",   "routine.update",   "routine.remove",   "snapshot.refresh"};

constexpr std::string_view wire_name(ResourceKind kind) { return kResourceKindNames[std::size_t(kind)]; }
// The scope a link needs for a request of `kind`.
RemoteScope required_scope(ResourceKind kind);

enum class ResourceRequestError : std::uint8_t { InvalidTarget, InvalidPath, InvalidText, InvalidPage, InvalidDigest };

struct ResourceRequest {
  ResourceKind operation = ResourceKind::SnapshotRefresh;
  std::optional<std::string> workspace_id = std::nullopt;
  std::optional<std::string> parent_workspace_id = std::nullopt;
  std::optional<std::string> agent_id = std::nullopt;
  std::optional<std::string> thread_id = std::nullopt;
  std::optional<std::string> pane_id = std::nullopt;
  std::optional<std::string> routine_id = std::nullopt;
  std::optional<std::string> path = std::nullopt;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> text = std::nullopt;
  std::optional<std::string> provider = std::nullopt;
  std::optional<std::string> model = std::nullopt;
  std::optional<RemoteRunMode> mode = std::nullopt;
  std::optional<std::string> instructions = std::nullopt;
  std::optional<bool> enabled = std::nullopt;
  std::optional<std::vector<std::string>> skills = std::nullopt;
  std::optional<std::string> memory = std::nullopt;
  std::optional<std::string> expected_digest = std::nullopt;
  std::optional<std::int64_t> offset = std::nullopt;
  std::optional<std::int64_t> limit = std::nullopt;
  std::optional<RemotePaneKind> kind = std::nullopt;
  std::optional<std::string> schedule = std::nullopt;
  std::optional<bool> clear_workspace = std::nullopt;

  std::expected<void, ResourceRequestError> validate() const;

  friend bool operator==(const ResourceRequest&, const ResourceRequest&) = default;
};

// `operation` first, then the present members in table order.
core::Json to_json(const ResourceRequest& request);
std::expected<ResourceRequest, core::JsonError> read_resource_request(const core::Json& value,
                                                                     const std::string& path = "$");
// From JSON text, a repeated key refused.
std::expected<ResourceRequest, core::JsonError> parse_resource_request(std::string_view text);

struct RemoteFileEntry {
  std::string path;
  std::string name;
  bool is_directory = false;
  std::optional<std::int64_t> size = std::nullopt;
  friend bool operator==(const RemoteFileEntry&, const RemoteFileEntry&) = default;
};

struct RemoteGitEntry {
  std::string path;
  std::string status;
  friend bool operator==(const RemoteGitEntry&, const RemoteGitEntry&) = default;
};

// The branch is left out when there is none or it is withheld.
struct RemoteGitStatus {
  std::optional<std::string> branch = std::nullopt;
  std::vector<RemoteGitEntry> entries;
  bool clean = true;
  friend bool operator==(const RemoteGitStatus&, const RemoteGitStatus&) = default;
};

struct RemoteSkill {
  std::string id;
  std::string name;
  std::optional<std::string> description = std::nullopt;
  friend bool operator==(const RemoteSkill&, const RemoteSkill&) = default;
};

struct ResourceResult {
  std::string cmd_id;
  ResourceKind operation = ResourceKind::SnapshotRefresh;
  std::optional<std::vector<RemoteWorkspace>> workspaces = std::nullopt;
  std::optional<std::vector<RemoteAgent>> agents = std::nullopt;
  std::optional<std::vector<RemoteThread>> threads = std::nullopt;
  std::optional<std::vector<RemotePane>> panes = std::nullopt;
  std::optional<std::vector<RemoteFileEntry>> files = std::nullopt;
  std::optional<std::string> content = std::nullopt;
  std::optional<std::string> path = std::nullopt;
  std::optional<std::string> digest = std::nullopt;
  std::optional<std::int64_t> next_offset = std::nullopt;
  std::optional<bool> has_more = std::nullopt;
  std::optional<std::string> resource_id = std::nullopt;
  std::optional<RemoteGitStatus> git_status = std::nullopt;
  std::optional<std::vector<RemoteRoutine>> routines = std::nullopt;
  std::optional<RemoteAgent> agent = std::nullopt;
  std::optional<std::vector<RemoteSkill>> available_skills = std::nullopt;

  // Only `cmdID` and `operation`; every payload member absent.
  static ResourceResult make(std::string cmd_id, ResourceKind operation) {
    return ResourceResult{.cmd_id = std::move(cmd_id), .operation = operation};
  }
  friend bool operator==(const ResourceResult&, const ResourceResult&) = default;
};

core::Json to_json(const ResourceResult& result);
// One entry alone, as it stands in a result's `files`.
core::Json to_json(const RemoteFileEntry& entry);

}  // namespace vz::remote::kit::wire
