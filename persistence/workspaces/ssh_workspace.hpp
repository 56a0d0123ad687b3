#pragma once

// Workspaces on another machine reached over SSH. Such a workspace has a row
// in `workspaces` like a local one; its remote description lives as compact
// JSON in the row's `ssh_json` column (NULL for local workspaces):
//
//   {"host":"build.example","username":"ann","folder":"~/app","port":22,
//    "identityFile":null,"agents":["claude"]}
//
// The record is read strictly: unknown or repeated members, a missing
// required member, a port outside 0..65535 or a description that fails
// `SshWorkspace::validate` make the whole record unreadable, and an
// unreadable record is never repaired or rewritten.
//
// Everything here is a plain function on values or on a borrowed connection;
// the caller holds the connection guard (see database.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"
#include "persistence/workspaces/workspace_rows.hpp"

namespace vz::persistence {

class PersistenceService;

// The longest stored record, and the `ssh_json` CHECK of the table.
inline constexpr std::size_t kMaxSshRecordBytes = 16'384;
// The root text of an SSH workspace row: this prefix and the row's id. It
// keeps `canonical_root` unique without naming a local folder.
inline constexpr std::string_view kSshWorkspaceRootPrefix = "ssh-workspace:";

// The description of a remote workspace.
struct SshWorkspace {
  std::string host;
  std::string username;  // may be empty: ssh's own default then applies
  std::string folder;    // the remote folder, "/..." or "~/..."
  std::uint16_t port = 22;
  std::optional<std::filesystem::path> identity_file;  // local private-key file
  std::vector<std::string> agents;                     // "claude" and/or "codex"

  // The shape every stored or enrolled description must have: host 1-253
  // bytes of [A-Za-z0-9._:-] not starting with "-"; username up to 128 bytes
  // of [A-Za-z0-9._-], not starting with "-"; port not 0; folder 1-4,096
  // bytes starting "/" or "~/" without control characters; at most two
  // distinct agents out of "claude", "codex"; an identity file of 1-32,768
  // bytes starting "/" without control characters. No side effect.
  static bool validate(const SshWorkspace& workspace);
  // What the rail shows: host, folder and agents.
  static SshWorkspaceView view(const SshWorkspace& workspace);

  friend bool operator==(const SshWorkspace&, const SshWorkspace&) = default;
};

// The stored record, members in the order above. A description that fails
// `validate`, or whose identity file is not valid UTF-8, is
// AppError::InvalidRequest "The SSH workspace is invalid."
DbResult<std::string> encode_ssh(const SshWorkspace& workspace);

// Reads a stored record (raw bytes of the column). Every refusal is
// AppError::InvalidRequest "The SSH workspace is invalid."; the cause is not
// kept. Pure.
DbResult<SshWorkspace> decode_ssh(std::string_view text);

// The id of the row (hidden ones included) whose record names the same
// host, username, port and folder, compared as exact text; none when there
// is no such row. A record that is not JSON matches nothing. An id that does
// not parse is AppError::PersistedDataInvalid.
DbResult<std::optional<core::Uuid>> find_ssh(Connection& connection, const SshWorkspace& workspace);

// The stored description of a workspace (hidden rows included); none for a
// local workspace. No row at all is AppError::Database (a no-row failure);
// an unreadable record is "The SSH workspace is invalid."
DbResult<std::optional<SshWorkspace>> load_ssh(Connection& connection, const core::Uuid& workspace_id);

// Facade methods (persistence_service.hpp): one blocking body on a reader.
boost::asio::awaitable<DbResult<std::optional<SshWorkspace>>> resolve_ssh_workspace(PersistenceService service,
                                                                                    core::Uuid workspace_id);
// For the Mac app migration: the row that already describes a remote folder.
boost::asio::awaitable<DbResult<std::optional<core::Uuid>>> find_ssh_workspace(PersistenceService service,
                                                                               SshWorkspace workspace);

}  // namespace vz::persistence
