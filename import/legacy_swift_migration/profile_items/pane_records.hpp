#pragma once

// The pane records of the older Mac application's layout document and what
// the layout conversion makes of them.
//
// The document is an object whose "panes" array holds one record per pane:
// {"kind": "terminal" | "thread" | "browser" | …, "payload": {"id": <UUID>,
// …}}. Tab leaves name their pane by that id.
//
//   pane_records          the first 512 records by pane id (a later record
//                         of the same id wins); borrows from the document;
//   convert_terminal      one terminal record as this application's terminal
//                         occupant: a plain shell, or an agent terminal whose
//                         launch runtime points at a carried agent pane
//                         record, which it appends to the context;
//   session_thread_panes  the thread panes with the chat threads they embed.
//
// Pure functions of their arguments apart from `convert_terminal`, which
// looks at the pane's folder on disk (through `agent_sessions::pane_row`)
// and so runs where blocking is allowed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/shell/pane_layout.hpp"
#include "import/legacy_swift_migration/carried_records.hpp"
#include "import/legacy_swift_migration/migration_vocabulary.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"

namespace vz::import::legacy_swift_migration {

namespace agent_sessions {

// One saved agent session of the older application, keyed by its UUID.
struct SavedSession {
  std::string workspace_path;
  std::string agent_id;  // the older application's engine id
  std::optional<std::string> directory;
  std::optional<Conversation> continuity;
  std::optional<std::string> title;
  std::int64_t updated_at_unix_ms = 0;
};
using SavedSessions = std::map<core::Uuid, SavedSession>;

}  // namespace agent_sessions

namespace layouts {

inline constexpr std::size_t kMaxPaneRecords = 512;
inline constexpr std::size_t kMaxTerminalTitleChars = 80;
inline constexpr std::size_t kMaxAgentNameChars = 64;

// A record's kind text and payload object, both inside the document.
struct PaneRecord {
  std::string_view kind;
  const core::Json* payload = nullptr;
};
using PaneRecordIndex = std::unordered_map<core::Uuid, PaneRecord>;

// Lives no longer than `document`.
PaneRecordIndex pane_records(const core::Json& document);

// The object's "continuity": "provider" and "nativeSessionID" texts and a
// "managedAccountID" absent, null or a UUID; none for anything else.
std::optional<agent_sessions::Conversation> continuity_of(const core::Json& payload);

// The member as a UUID in any of its text forms; none for anything else.
std::optional<core::Uuid> uuid_member(const core::Json& object, std::string_view key);

// What the layouts item knows of one workspace while its tabs convert.
struct LayoutContext {
  // Carried agent pane records, in conversion order; saved by the item.
  std::vector<std::pair<core::Uuid, persistence::LegacyAgentPane>> carried_panes;
  // None for an SSH workspace or a root that could not be resolved.
  std::optional<std::filesystem::path> local_root;
  // The older application's path of the workspace, as its saved sessions
  // name it.
  std::string legacy_path;
  const agent_sessions::SavedSessions* saved_sessions = nullptr;
  // Pane id → the chat thread carried for that pane.
  const std::map<core::Uuid, core::Uuid>* pane_threads = nullptr;
  core::Uuid workspace_id;
  std::int64_t fallback_updated_at_ms = 0;
  bool remote = false;
};

// A terminal occupant and the title its leaf gives the tab.
struct ConvertedTerminal {
  domain::TerminalPane occupant;
  std::string leaf_title;
};

// None: the leaf is dropped (the reasons are noted).
std::optional<ConvertedTerminal> convert_terminal(const core::Uuid& pane_id, const core::Json& payload,
                                                  LayoutContext& context, Tally& tally);

struct SessionThreadPane {
  // The payload's "workspaceID" as written.
  std::optional<std::string> workspace_id;
  core::Json thread;
  core::Uuid pane_id;
  bool has_draft = false;
};

// In no particular order.
std::vector<SessionThreadPane> session_thread_panes(const core::Json& document);

}  // namespace layouts

}  // namespace vz::import::legacy_swift_migration
