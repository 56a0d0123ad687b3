#pragma once

// The migration journal: the state of the whole migration, one record per
// item, the maps from the older Mac application's identifiers to this
// application's, and the preference values carried over for later. One
// private JSON file, `journal.json`, in the folder `legacy-swift-migration`
// of the application data folder.
//
// Written form: pretty-printed with two spaces, members in the order of
// the fields below; "carriedChats" and "unsettledWorkspaces" only when not
// empty. Read form: strict. "schemaVersion", "state", "runs" and "items"
// are required; any other member may be missing and then takes its
// default; an unknown or repeated member (inside the nested objects too),
// an unknown name of an enumeration, a number outside its type or a bad
// UUID makes the whole journal damaged. Inside "items" an item given twice
// keeps its last value, and any subset of the items may be listed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "import/legacy_swift_migration/migration_vocabulary.hpp"
#include "libs/core/json/json.hpp"
#include "libs/core/uuid.hpp"

namespace vz::import::legacy_swift_migration {

inline constexpr std::string_view kJournalFolderName = "legacy-swift-migration";
inline constexpr std::string_view kJournalFileName = "journal.json";
inline constexpr std::uintmax_t kMaxJournalBytes = 4u * 1024u * 1024u;

enum class DashboardGrouping : std::uint8_t { Status, Project };
enum class SideFilesMode : std::uint8_t { Files, Changes };

// The older application's values, each absent when it had none.
struct CarriedPreferences {
  std::optional<bool> remote_keep_alive;
  std::optional<std::uint8_t> terminal_font_size;
  std::optional<bool> files_auto_save;
  std::optional<bool> side_browser_open;
  std::optional<bool> chat_changes_panel;
  std::optional<DashboardGrouping> dashboard_grouping;
  std::optional<SideFilesMode> side_files_mode;
  std::optional<bool> side_files_tree_shown;
  bool scratchpad = false;
  friend bool operator==(const CarriedPreferences&, const CarriedPreferences&) = default;
};

// This application's provider accounts that `managedAccounts` imported.
struct ImportedAccounts {
  std::set<core::Uuid> claude;
  std::set<core::Uuid> codex;
  friend bool operator==(const ImportedAccounts&, const ImportedAccounts&) = default;
};

struct Journal {
  std::uint16_t schema_version = 1;
  RunState state = RunState::NotStarted;
  std::uint32_t runs = 0;
  std::map<MigrationItem, ItemRecord> items;
  std::map<core::Uuid, core::Uuid> agent_ids;
  std::map<core::Uuid, core::Uuid> routine_ids;
  std::map<std::string, core::Uuid> workspace_ids;
  std::optional<std::string> profile_fingerprint;
  CarriedPreferences carried_preferences;
  ImportedAccounts imported_accounts;
  std::set<core::Uuid> carried_chats;
  std::set<core::Uuid> unsettled_workspaces;

  // A fresh journal: `notStarted`, the empty record for all 23 items.
  static Journal fresh();
  // The item's record, or the empty one when the item is missing.
  ItemRecord record(MigrationItem item) const;
  // `completed` when every item of the run order is settled, else
  // `needsAttention`.
  RunState finish_state() const;

  friend bool operator==(const Journal&, const Journal&) = default;
};

std::string write_journal(const Journal& journal);
std::expected<Journal, core::JsonError> read_journal(std::string_view text);

// True when the text is a JSON object whose "schemaVersion" is an integer
// of 2 or more: a journal of a newer build, which is never rewritten.
bool written_by_newer_build(std::string_view text);

// The JSON forms the status view shares.
core::Json to_json(const CarriedPreferences& preferences);
core::Json to_json(const ImportedAccounts& accounts);
core::Json reasons_json(const std::vector<ReasonCount>& reasons);

// Replaces `path` with `bytes`: the folder is created owner-only when
// missing and hardened (0700, owned by this user, no link, canonical), the
// bytes go to an owner-only temporary file there that is flushed and
// renamed over the path, and the folder is flushed. Every failure is
// `targetUnavailable`, with the old file left as it was.
std::expected<void, MigrationReason> write_private_atomically(const std::filesystem::path& path,
                                                              std::string_view bytes);

}  // namespace vz::import::legacy_swift_migration
