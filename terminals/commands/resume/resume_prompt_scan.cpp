// The start-up scan of the resume prompt: why sessions are being restored,
// the always-resume preference, the sessions still live, then, in one job
// on the blocking pool, the listed workspaces with their roots and layouts,
// the continuity records and the carried-over records of the panes without
// one.

#include <utility>

#include "agents/launch/wsl_placement.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "persistence/agents/agent_resume_preferences.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "persistence/workspaces/workspace_layout_store.hpp"
#include "persistence/workspaces/workspace_registry.hpp"
#include "persistence/workspaces/workspace_root.hpp"
#include "terminals/commands/resume/resume_prompt.hpp"
#include "terminals/manager/terminal_manager.hpp"

namespace vz::terminals {
namespace {

// What the blocking job hands back to the scan. Both maps are keyed by pane id, and a pane found
// in `continuity` is never looked up for `legacy`.
struct StoredPanes {
  std::vector<ScannedWorkspace> workspaces;
  ContinuityMap continuity;
  LegacyPaneMap legacy;
};

// Starts from an ineligible entry and returns it as it is at the first check that fails, so a
// refused workspace still keeps its place in the listing order, without a layout.
ScannedWorkspace scanned_workspace(const persistence::Database& database, const domain::WorkspaceSummary& summary,
                                   const std::filesystem::path& home, const persistence::XdgHomes& xdg) {
  ScannedWorkspace scanned{.name = summary.display_name, .layout = std::nullopt, .workspace_id = summary.id};
  // Tested before the root is resolved, so a remote workspace's folder is never looked for on this
  // machine.
  if (summary.ssh) return scanned;
  auto root = persistence::resolve_workspace_root(database, summary.id, home, xdg);
  if (!root || agents::wsl_location(root->string())) return scanned;
  // Set before the layout is loaded: a workspace whose layout cannot be read stays eligible with
  // no layout, and readers must test both.
  scanned.eligible = true;
  if (auto loaded = persistence::load_workspace_layout(database, summary.id)) scanned.layout = std::move(loaded->value);
  return scanned;
}

// The carried-over records of the panes that have no continuity record.
void read_legacy_panes(const persistence::Database& database, StoredPanes& stored) {
  std::vector<AgentLeaf> leaves;
  for (const ScannedWorkspace& workspace : stored.workspaces) {
    if (!workspace.eligible || !workspace.layout) continue;
    leaves.clear();
    for (const domain::PaneTab& tab : workspace.layout->tabs) collect_agent_leaves(tab.root, leaves);
    for (const AgentLeaf& leaf : leaves) {
      // Skips panes whose continuity record already decides, and reads a pane shown by two
      // workspaces just once.
      if (stored.continuity.contains(leaf.pane_id) || stored.legacy.contains(leaf.pane_id)) continue;
      auto carried = persistence::load_legacy_agent_pane(database, leaf.pane_id);
      // The outer test is whether the read succeeded, the inner one whether a record exists.
      // Either failing leaves the pane out of the map, and the loop goes on.
      if (carried && *carried) stored.legacy.emplace(leaf.pane_id, std::move(**carried));
    }
  }
}

// Fails only when the workspaces cannot be listed.
persistence::DbResult<StoredPanes> read_stored_panes(const persistence::Database& database,
                                                     const std::filesystem::path& home,
                                                     const persistence::XdgHomes& xdg) {
  std::vector<domain::WorkspaceSummary> summaries;
  {
    // The guard lives only in this block, so the read lock is released before the slower work of
    // resolving roots and loading layouts for every workspace.
    auto guard = VZ_TRY(database.read_lock());
    auto rows = VZ_TRY(persistence::workspace_store::list_rows(*guard));
    summaries = persistence::workspace_store::into_summaries(std::move(rows));
  }
  StoredPanes stored;
  for (const domain::WorkspaceSummary& summary : summaries) {
    stored.workspaces.push_back(scanned_workspace(database, summary, home, xdg));
  }
  // Must be filled before `read_legacy_panes`, which consults it to choose the panes it looks up.
  if (auto records = persistence::list_agent_pane_continuity(database)) {
    for (auto& [pane, record] : *records) stored.continuity.emplace(pane, std::move(record));
  }
  read_legacy_panes(database, stored);
  return stored;
}

}  // namespace

// Each early return hands back what was gathered so far, so a reason and preference already read
// survive a later failure and only the candidates stay empty. `sources` is held by reference
// across the awaits and must outlive the scan.
boost::asio::awaitable<ResumeScan> scan(const ResumePromptSources& sources) {
  ResumeScan found;
  if (!sources.persistence || !sources.manager) co_return found;
  if (sources.reason) {
    auto reading_reason = sources.reason();
    found.reason = co_await std::move(reading_reason);
  } else {
    found.reason = PromptReason::Restart;
  }
  auto reading = persistence::load_agent_resume_preferences(*sources.persistence);
  auto preferences = co_await std::move(reading);
  // Preferences that cannot be read count as not set, so the question is then asked.
  found.always_resume = preferences && preferences->always_resume;

  auto holding = sources.manager->held_session_ids();
  std::optional<std::unordered_set<core::Uuid>> live = co_await std::move(holding);
  // No set at all differs from an empty one: an empty set means nothing is live, while none means
  // it is unknown. Going on would offer panes whose terminals may still be running, so no
  // candidate is reported.
  if (!live) {
    core::log_warn("resume_prompt.host_unknown");
    co_return found;
  }
  auto listing = sources.persistence->run(
      [home = sources.home, xdg = persistence::XdgHomes::from_environment()](const persistence::Database& database) {
        return read_stored_panes(database, home, xdg);
      });
  persistence::DbResult<StoredPanes> stored = co_await std::move(listing);
  if (!stored) co_return found;
  found.candidates = select_candidates(stored->workspaces, *live, stored->continuity, stored->legacy);
  co_return found;
}

}  // namespace vz::terminals
