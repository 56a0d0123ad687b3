#pragma once

// The first-screen load: the main-window preferences with their companion
// documents merged in, the Agents of the rail and the workspaces of the
// rail, read in one transaction so the window never sees preferences from
// one moment and lists from another.
//
// The loaders of other stores that the load calls (shell preferences, quit
// preferences, readable Agent profiles, workspace rows) are passed in as
// `BootstrapSources`; each runs on the writer inside the load's transaction.
// The rail rows are the domain's summaries; the shell preferences cross as
// their JSON form until their store exists.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/shell.hpp"
#include "domain/workspace_summary.hpp"
#include "libs/core/json.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/connection.hpp"
#include "persistence/database.hpp"
#include "persistence/workspace_rows.hpp"

namespace vz::persistence {

// The first screen's value types are the domain's.
using domain::AgentSummary;
using domain::QuitBehavior;
using domain::UsageMeterPreferences;

// "keepSessionsRunning", "endSessions".
std::string_view quit_behavior_id(QuitBehavior behavior);

// The theme ids this build knows, default first.
std::span<const std::string_view> dark_theme_ids();
std::span<const std::string_view> light_theme_ids();

// What the shell preferences loader gives: the preferences in their JSON
// form (an object) and whether the stored document is newer than this
// build, so that the window must not save over it.
struct ShellPreferencesLoad {
  core::Json preferences;
  bool read_only = false;
};

struct BootstrapState {
  static constexpr std::uint16_t kSchemaVersion = 1;

  core::Json preferences = core::Json::object();
  std::vector<AgentSummary> agents;
  std::vector<WorkspaceSummary> workspaces;
  bool persistence_read_only = false;

  // {"schemaVersion", "preferences", "agents", "workspaces",
  //  "persistenceReadOnly"}
  core::Json to_json() const;
};

struct BootstrapSources {
  // Loads "shell-preferences"; may quarantine a damaged document. Fails
  // only when SQLite or the quarantine fails.
  std::function<DbResult<ShellPreferencesLoad>(Connection&)> shell_preferences;
  // Reads "quit-preferences"; never fails (the default on any problem).
  std::function<QuitBehavior(Connection&)> quit_behavior;
  // The readable Agent profiles in creation order, unreadable ones skipped.
  std::function<DbResult<std::vector<AgentSummary>>(Connection&)> agents;
  // The visible workspace rows in rail order.
  std::function<DbResult<std::vector<ListedWorkspace>>(Connection&)> workspace_rows;
};

// The loaders the application uses.
BootstrapSources default_bootstrap_sources();

// Loads the first screen: takes the writer (the preferences loader may
// quarantine), reads everything in one deferred transaction, commits,
// releases the writer and only then checks the workspace folders. A failure
// of the preferences, Agent or workspace loaders rolls the transaction back
// (so nothing stays quarantined) and is returned. The usage meter and theme
// documents fall back to their defaults silently. Blocks.
DbResult<BootstrapState> load_bootstrap(const Database& database,
                                        const BootstrapSources& sources = default_bootstrap_sources());

// The companion documents, exposed for their tests and for the settings
// store: both read on the caller's connection and never fail.
UsageMeterPreferences load_usage_meter_preferences(Connection& connection);
struct ThemeChoice {
  std::string_view dark;
  std::string_view light;
};
ThemeChoice load_theme_choice(Connection& connection);

}  // namespace vz::persistence
