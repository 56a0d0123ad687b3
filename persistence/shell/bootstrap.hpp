#pragma once

// The first-screen load: the main-window preferences with their companion
// documents merged in, the Agents of the rail and the workspaces of the
// rail, read in one transaction so the window never sees preferences from
// one moment and lists from another.
//
// The loaders that the load calls (shell preferences, readable Agent
// profiles, workspace rows) are passed in as `BootstrapSources`; each runs
// on the writer inside the load's transaction. The companion documents of
// the shell preferences are merged in by the preferences store
// (shell_preferences_store.hpp).

#include <cstdint>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/shell/shell_preferences.hpp"
#include "domain/shell/workspace_summary.hpp"
#include "libs/core/json/json.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"
#include "persistence/shell/shell_preferences_store.hpp"
#include "persistence/workspaces/workspace_rows.hpp"

namespace vz::persistence {

class PersistenceService;

// The first screen's value types are the domain's.
using domain::AgentSummary;
using domain::ShellPreferences;

struct BootstrapState {
  static constexpr std::uint16_t kSchemaVersion = 1;

  // As loaded, with the companion documents merged in.
  ShellPreferences preferences;
  std::vector<AgentSummary> agents;
  std::vector<WorkspaceSummary> workspaces;
  // The preferences load's notices (none, or one) and read-only flag.
  std::vector<RecoveryNotice> recovery_notices;
  bool persistence_read_only = false;

  // {"schemaVersion", "preferences", "agents", "workspaces",
  //  "recoveryNotices", "persistenceReadOnly"}
  core::Json to_json() const;
};

struct BootstrapSources {
  // Loads "shell-preferences"; may quarantine a damaged document. Fails
  // only when SQLite or the quarantine fails.
  std::function<DbResult<ShellPreferencesLoad>(Connection&)> shell_preferences;
  // The readable Agent profiles in creation order, unreadable ones skipped.
  std::function<DbResult<std::vector<AgentSummary>>(Connection&)> agents;
  // The visible workspace rows in rail order.
  std::function<DbResult<std::vector<ListedWorkspace>>(Connection&)> workspace_rows;
};

// The loaders the application uses.
BootstrapSources default_bootstrap_sources();

// Loads the first screen: takes the writer (the preferences loader may
// quarantine), reads everything in one deferred transaction, commits,
// releases the writer and only then checks the workspace folders. The
// notices held by loads that no window asked for (Database::held_notices)
// are added to the preferences load's own and are not held any more. A failure
// of the preferences, Agent or workspace loaders rolls the transaction back
// (so nothing stays quarantined) and is returned. The companion documents
// fall back to their defaults silently. Blocks.
DbResult<BootstrapState> load_bootstrap(const Database& database,
                                        const BootstrapSources& sources = default_bootstrap_sources());

// The same with the application's loaders, on the blocking pool.
boost::asio::awaitable<DbResult<BootstrapState>> load_bootstrap(PersistenceService service);

}  // namespace vz::persistence
