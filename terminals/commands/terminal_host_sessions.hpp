#pragma once

// The views of the `terminal_host_sessions_list` reply: who owns each host
// session (from its owner tag), in which workspace and pane it was opened
// (the workspace list and the saved pane layout), in which folder of the
// workspace it was last working and when it started (its saved meta.json).
// Everything after the host's list only drops information: a lookup that
// fails leaves its members out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/shell/workspace_pane_state.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/pty_host/protocol/host_messages.hpp"
#include "persistence/persistence_service.hpp"
#include "terminals/commands/terminal_host_commands.hpp"

namespace vz::terminals {

class WorkspaceRoots;

inline constexpr std::size_t kMaxListedHostSessions = 64;
inline constexpr std::size_t kMaxRelativeFolderCharacters = 256;

// `folder` below `root` as "a/b" (plain UTF-8 names only, at most 256
// characters, no control character); none for the root itself or outside.
std::optional<std::string> relative_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

// The title of the first terminal pane (tabs in order, each tree depth
// first) that shows `session`: its label, else the tab's title when it has
// no runtime, else the runtime's agent name, else its display name.
std::optional<std::string> pane_title(const std::vector<domain::PaneTab>& tabs, const core::Uuid& session);

struct WorkspaceFacts {
  std::optional<std::string> name;
  std::optional<domain::WorkspacePaneState> layout;
  std::optional<std::filesystem::path> root;
};

// One session of the list; members the lookups did not find are left out.
struct HostSessionView {
  core::Uuid session_id;
  std::string kind;  // "terminal", "agent" or "unknown"
  std::optional<std::string> engine;
  std::optional<std::string> title;
  std::optional<core::Uuid> workspace_id;
  std::optional<std::string> workspace_name;
  std::optional<std::string> folder;
  std::optional<std::uint64_t> started_at_unix_ms;
  bool alive = false;
  bool attached = false;
  std::optional<std::int32_t> exit_code;

  friend bool operator==(const HostSessionView&, const HostSessionView&) = default;
};
VZ_DESCRIBED(HostSessionView);

// {"schemaVersion":1,"sessions":[...]}.
struct HostSessionList {
  std::uint16_t schema_version = 1;
  std::vector<HostSessionView> sessions;

  friend bool operator==(const HostSessionList&, const HostSessionList&) = default;
};
VZ_DESCRIBED(HostSessionList);

// One session view, members in the reply's order; optional ones left out.
HostSessionView session_view(const pty::SessionInfo& info, const std::optional<core::Uuid>& workspace_id,
                             const WorkspaceFacts* facts, std::optional<std::uint64_t> started,
                             std::optional<std::string> folder);

// {"schemaVersion":1,"sessions":[...]} over the host's list (the first 64),
// alive first, then by start time, newest first.
// What the views are gathered from; each must outlive the call.
struct HostSessionSources {
  const persistence::PersistenceService& persistence;
  WorkspaceRoots* workspace_roots;  // null: no folders
  const std::filesystem::path& host_folder;
  core::BlockingPool& blocking;
};
boost::asio::awaitable<std::expected<HostSessionList, domain::CommandFailure>> terminal_host_session_views(
    HostSessionSources sources, std::vector<pty::SessionInfo> sessions);

}  // namespace vz::terminals
