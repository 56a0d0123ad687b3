#pragma once

// What the converters of the older Mac application's profile reach besides
// the migration service itself: the main database, the profile-folder
// import service (for `profileData`), the blocking pool, the user's home
// folder (used only to expand a leading "~"), the start-up carry marker,
// and the reader of the profile at the service's location.
//
// The profile at a location is a folder holding the older application's
// `agents.json`, `workspaces.json` and `routines.json` (read through the
// import's checked file layer) and `ssh-connections.json`, the saved SSH
// connections as an array of {"id", "destination", "port"}. A missing file
// is an absent document. Account choices for routines come from the
// context's `routine_accounts`; without one neither roster was carried.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "import/legacy_swift_migration/carried_records.hpp"
#include "import/legacy_swift_migration/later_items/plugin_credentials.hpp"
#include "import/legacy_swift_migration/migration_journal.hpp"
#include "import/profile_folder/legacy_import_sources.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::core {
class BlockingPool;
}

namespace vz::import {
class LegacyImportService;
}

namespace vz::import::legacy_swift_migration::chats {
class LegacyChatSources;
}

namespace vz::agents {
class AgentMindService;
}

namespace vz::tickets {
class TicketStore;
}

namespace vz::agents::provider_accounts {
class ClaudeAccounts;
class CodexAccounts;
}  // namespace vz::agents::provider_accounts

namespace vz::import::legacy_swift_migration::profile {

inline constexpr std::string_view kSshConnectionsFileName = "ssh-connections.json";

// Absent; present with a count n (the preference item's migrated count
// starts at n); present without a count.
struct StartupCarryMarker {
  bool present = false;
  std::optional<std::uint32_t> count;
};

// One engine's account choices for routines.
struct RosterChoices {
  // Older profile → account; a binding without one: this Agent uses none.
  std::map<core::Uuid, std::optional<core::Uuid>> bindings;
  std::set<core::Uuid> accounts;  // that engine's accounts here
  std::optional<core::Uuid> default_account;
};

// Each roster absent when the older application's choices were not carried.
struct RoutineAccounts {
  std::optional<RosterChoices> claude;
  std::optional<RosterChoices> codex;
};

// The older application's profile as read at its location.
struct ProfileDocuments {
  OwnedSources sources;  // agents, workspaces and routines only
  ssh::SavedConnections connections;
};

struct ProfileContext {
  persistence::PersistenceService persistence;
  std::shared_ptr<const LegacyImportService> import;
  core::BlockingPool* pool = nullptr;
  std::optional<std::filesystem::path> home;
  StartupCarryMarker carry_marker;
  // Null: neither roster was carried.
  std::function<RoutineAccounts()> routine_accounts;
  // The pass that resumes routines waiting for an account already signed
  // in here; null: none.
  std::function<boost::asio::awaitable<void>()> resume_waiting_routines;
  // The older application's chats; null: none, as on Linux.
  std::shared_ptr<const chats::LegacyChatSources> chat_sources;
  // The Agents' homes and the provider account managers that the homes and
  // accounts items carry into; null: nothing is carried there.
  std::shared_ptr<agents::AgentMindService> minds;
  std::shared_ptr<const agents::provider_accounts::ClaudeAccounts> claude_accounts;
  std::shared_ptr<const agents::provider_accounts::CodexAccounts> codex_accounts;
  // The plugin service's side of the older connections, and the owner the
  // prompts and voice items carry for; null: nobody is ever signed in.
  std::shared_ptr<platform::LegacyPluginTarget> plugins;
  // The older application's plugin grants; null: this platform's (none).
  std::function<credentials::SealedGrants()> sealed_grants;
  // The tickets store the tickets item carries into; null: none.
  std::shared_ptr<const tickets::TicketStore> tickets;
};

// Blocking. The documents at `folder`, or the reason the profile cannot be
// read: `sourceUnreadable` for a refused file, `sourceTooLarge` past a
// file's bound, `sourceInvalid` for saved connections that do not read.
std::expected<ProfileDocuments, MigrationReason> read_profile_documents(const std::filesystem::path& folder);

// Blocking. The saved SSH connections in `file`, read through the checked
// file layer (none when it is missing):
// rows with a UUID "id" and a "destination", an integer "port" when given;
// other rows are left out.
std::expected<ssh::SavedConnections, MigrationReason> read_saved_connections(const std::filesystem::path& file);

}  // namespace vz::import::legacy_swift_migration::profile
