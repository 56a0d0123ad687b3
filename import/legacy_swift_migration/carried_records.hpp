#pragma once

// The migration's own helpers for what it carries from the older Mac
// application, all deterministic and without input or output of their own
// except `agent_sessions::pane_row`, which looks at the pane's folder on
// disk:
//
//   - `derived_id`: a stable version-5 style UUID from a kind label and an
//     identifier of the older application, so that carrying the same object
//     twice finds the same object here;
//   - `workspace_key`: the key under which the journal maps an older
//     workspace (a local folder or an SSH location) to the one it became;
//   - `ssh::…`: the older application's SSH workspace references and
//     records, read into a local folder or a validated `SshWorkspace`;
//   - `agent_sessions::clean_title` and `agent_sessions::pane_row`: the
//     carried agent pane record built from an older pane or saved session.
//
// Any thread; `pane_row` blocks (canonicalisation), so it runs where
// blocking is allowed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "domain/agent/agent_engine.hpp"
#include "import/legacy_swift_migration/migration_vocabulary.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"

namespace vz::import::legacy_swift_migration {

// The kinds `derived_id` is used with.
inline constexpr std::array<std::string_view, 8> kDerivedIdKinds{
    "layout-tab",      "layout-split",      "layout-leaf",         "layout-thread",
    "layout-terminal", "layout-agent-pane", "saved-agent-session", "dictation-microphone"};

// SHA-256 over "VelmoraZenth/swift-migration/v1", a zero byte, then the
// kind and the identifier each after its byte length (u64, little-endian);
// the first 16 bytes with the version nibble 5 and the RFC 4122 variant.
core::Uuid derived_id(std::string_view kind, core::ByteView id);
inline core::Uuid derived_id(std::string_view kind, const core::Uuid& id) {
  return derived_id(kind, core::ByteView(id.bytes().data(), id.bytes().size()));
}

// 64 lower-case hex digits of SHA-256 over "VelmoraZenth/swift-workspace/v1",
// a zero byte and the text.
std::string workspace_key(std::string_view text);

namespace ssh {

// (host, user name) of "[user@]host", trimmed: 1 to 255 bytes, no leading
// "-", at most one "@"; brackets around an IPv6 host are dropped. The host
// may be empty (the workspace check refuses it later).
struct Destination {
  std::string host;
  std::string user;
  friend bool operator==(const Destination&, const Destination&) = default;
};
std::optional<Destination> split_destination(std::string_view text);

// An absolute remote folder without ".", ".." or empty segments; none for a
// relative path, a control character, a climb above "/", a single segment
// or a bare home folder ("/home/x", "/Users/x").
std::optional<std::string> normalized_remote_path(std::string_view path);

// "ssh-workspace:<uuid>" or "ssh:<uuid>:<normalised path>" of a workspace
// reference, the UUID lower-case and hyphenated; none for anything else.
std::optional<std::string> swift_ssh_identity(std::string_view reference);

// One saved SSH connection of the older application.
struct SavedConnection {
  std::string destination;
  std::optional<std::int64_t> port;
};
using SavedConnections = std::map<core::Uuid, SavedConnection>;

struct LocalRecord {
  std::string path;
  friend bool operator==(const LocalRecord&, const LocalRecord&) = default;
};
struct SshRecord {
  std::string identity;
  persistence::SshWorkspace workspace;
  // The saved connection named no port: 22 was taken.
  bool port_assumed = false;
  friend bool operator==(const SshRecord&, const SshRecord&) = default;
};
// A local folder, an SSH workspace, or `sourceInvalid`, `sshWorkspace` or
// `sshConnectionMissing`.
using ClassifiedRecord = std::variant<LocalRecord, SshRecord, MigrationReason>;

// One workspace entry of the older application's profile (a JSON object).
ClassifiedRecord classify(const core::Json& record, const SavedConnections& connections);

// The workspace when `SshWorkspace::validate` accepts it.
std::optional<persistence::SshWorkspace> validated(persistence::SshWorkspace workspace);

}  // namespace ssh

namespace agent_sessions {

inline constexpr std::size_t kMaxTitleCharacters = 80;

// Control characters become spaces, the text is trimmed, and a text longer
// than `max` characters keeps its first `max - 1` (trimmed at the end) and
// "…". None for no text or nothing left.
std::optional<std::string> clean_title(std::optional<std::string_view> text, std::size_t max);

// What the older pane said about its conversation.
struct Conversation {
  std::string engine_id;  // the older application's engine id
  std::string provider_session;
  std::optional<core::Uuid> account;
};

struct RowInput {
  core::Uuid workspace_id;
  // The workspace's canonical root folder; none makes no row.
  std::optional<std::filesystem::path> workspace_root;
  // An absolute path or a "file:" URL.
  std::optional<std::string> directory;
  std::optional<std::string> title;
  std::optional<Conversation> conversation;
  std::int64_t updated_at_unix_ms = 0;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  std::optional<core::Uuid> account;
  bool saved = false;
};

// The carried pane record of one older pane, or none when it cannot be
// one. Notes `agentPaneStartsFresh`, `agentFolderNotKept` and
// `agentPaneNeedsSignIn` in `tally` as it goes, a row or not.
std::optional<persistence::LegacyAgentPane> pane_row(const RowInput& input, Tally& tally);

// The absolute path a pane's directory text names: the path itself, or a
// "file:" URL's path (host part dropped), percent-decoded when the decoding
// is clean. None for anything else.
std::optional<std::string> directory_path(std::string_view text);

}  // namespace agent_sessions

}  // namespace vz::import::legacy_swift_migration
