/*
 * Selects the agent panes in saved layouts whose conversation can be resumed, and keeps the state
 * of the single question asked about them. The first call of `get`, `answer` or `holds` runs the
 * scan and stores a gate; later calls reuse it. All three take `mutex_` before they ensure the
 * gate and keep it until they return, so no caller sees a scan or an answer half done. An answer
 * is passed pane by pane to the sink, and only then does the gate leave `Pending`.
 */
#include "terminals/commands/resume/resume_prompt.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "domain/agent/agent_resume.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_resume_preferences.hpp"
#include "terminals/commands/terminal_host_sessions.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"

namespace vz::terminals {
namespace {

// An id alone is not enough: the domain must also be able to build resume arguments for this
// engine from it.
bool resumable(domain::AgentEngine engine, const std::optional<std::string>& conversation) {
  return conversation && domain::resume_arguments(engine, *conversation).has_value();
}

// Whether the leaf of `workspace` becomes a candidate, and whether through
// its carried-over record; none when it does not.
std::optional<bool> candidacy(const AgentLeaf& leaf, const core::Uuid& workspace, const ContinuityMap& continuity,
                              const LegacyPaneMap& legacy) {
  // Once a continuity record exists it decides alone. If it does not qualify, the pane is no
  // candidate, and the carried-over record is not tried in its place.
  if (auto record = continuity.find(leaf.pane_id); record != continuity.end()) {
    const persistence::AgentPaneContinuity& found = record->second;
    const std::optional<std::string> id = found.conversation ? std::optional(found.conversation->id) : std::nullopt;
    if (resumable(leaf.engine, id) && found.workspace_id == workspace && found.engine == leaf.engine && !found.saved) {
      return false;
    }
    return std::nullopt;
  }
  if (auto carried = legacy.find(leaf.pane_id); carried != legacy.end()) {
    const persistence::LegacyAgentPane& found = carried->second;
    if (resumable(leaf.engine, found.provider_session) && found.workspace_id == workspace &&
        found.engine == leaf.engine) {
      return true;
    }
  }
  return std::nullopt;
}

std::string_view log_name(ResumeAnswer answer) {
  return answer == ResumeAnswer::ResumeAll ? "ResumeAll" : "StartFresh";
}

persistence::PaneChoice pane_choice_of(ResumeAnswer answer) {
  if (answer == ResumeAnswer::ResumeAll) return persistence::PaneChoice{persistence::PaneChoice::Keep{}};
  return persistence::PaneChoice{persistence::PaneChoice::Fresh{}};
}

}  // namespace

// Walks the tree depth first with children in layout order, and appends to `out` without clearing
// it.
void collect_agent_leaves(const domain::PaneNode& node, std::vector<AgentLeaf>& out) {
  if (const domain::PaneSplit* split = node.as_split()) {
    for (const domain::PaneNode& child : split->children) collect_agent_leaves(child, out);
    return;
  }
  const auto* terminal = std::get_if<domain::TerminalPane>(&node.as_leaf()->occupant);
  // Terminals without a runtime and plain shells have no conversation and are passed over.
  if (terminal == nullptr || !terminal->runtime || terminal->runtime->engine == domain::AgentEngine::Terminal) return;
  out.push_back(
      {.session_id = terminal->session_id, .pane_id = terminal->runtime->pane_id, .engine = terminal->runtime->engine});
}

std::vector<ResumeCandidate> select_candidates(const std::vector<ScannedWorkspace>& workspaces,
                                               const std::unordered_set<core::Uuid>& live_sessions,
                                               const ContinuityMap& continuity, const LegacyPaneMap& legacy) {
  std::vector<ResumeCandidate> candidates;
  std::unordered_set<core::Uuid> seen;
  std::vector<AgentLeaf> leaves;
  for (const ScannedWorkspace& workspace : workspaces) {
    if (!workspace.eligible || !workspace.layout) continue;
    // The buffer is shared by all workspaces and the collector only appends, so it is emptied each
    // time.
    leaves.clear();
    for (const domain::PaneTab& tab : workspace.layout->tabs) collect_agent_leaves(tab.root, leaves);
    for (const AgentLeaf& leaf : leaves) {
      // Checked before the pane id is marked as seen, so a leaf with a live session does not claim
      // the id.
      if (live_sessions.contains(leaf.session_id)) continue;
      // The first leaf to reach this point claims the pane id, even if candidacy then turns it
      // down, so a pane yields at most one candidate.
      if (!seen.insert(leaf.pane_id).second) continue;
      const std::optional<bool> legacy_candidate = candidacy(leaf, workspace.workspace_id, continuity, legacy);
      // Tests whether there is a value, not what it is: a contained false is a valid candidate
      // that comes from a continuity record.
      if (!legacy_candidate) continue;
      candidates.push_back({.workspace_name = workspace.name,
                            .title = pane_title(workspace.layout->tabs, leaf.session_id),
                            .pane_id = leaf.pane_id,
                            .workspace_id = workspace.workspace_id,
                            .legacy = *legacy_candidate,
                            .engine = leaf.engine});
    }
  }
  return candidates;
}

ResumePromptView view_of(const std::optional<Gate>& gate) {
  ResumePromptView view;
  if (!gate) return view;
  view.reason = gate->reason;
  // Outside `Pending` the view carries the reason but no agents, and its status keeps the default.
  if (gate->phase != GatePhase::Pending) return view;
  view.status = "pending";
  const std::size_t shown = std::min(gate->candidates.size(), kMaxPromptAgents);
  for (std::size_t i = 0; i < shown; ++i) {
    const ResumeCandidate& candidate = gate->candidates[i];
    view.agents.push_back({.pane_id = candidate.pane_id,
                           .engine = candidate.engine,
                           .title = candidate.title,
                           .workspace_name = candidate.workspace_name});
  }
  // Counts all candidates, not just those listed above, and is clamped first so the narrowing cast
  // cannot wrap.
  view.total = static_cast<std::uint32_t>(
      std::min<std::size_t>(gate->candidates.size(), std::numeric_limits<std::uint32_t>::max()));
  return view;
}

boost::asio::awaitable<ResumePromptView> ResumePromptState::get() {
  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);
  auto ensuring = ensure();
  co_await std::move(ensuring);
  co_return view_of(gate_);
}

boost::asio::awaitable<ResumePromptView> ResumePromptState::answer(ResumeAnswer choice, bool always_resume) {
  if (always_resume) {
    bool stored = false;
    // The preference is written before the lock is taken, so other callers do not wait for it. A
    // failed write, or no persistence at all, is logged and does not stop the answer.
    if (sources_.persistence) {
      auto saving = persistence::save_agent_resume_always(*sources_.persistence, true);
      stored = (co_await std::move(saving)).has_value();
    }
    if (!stored) core::log_warn("resume_prompt.preference_write_failed");
  }
  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);
  auto ensuring = ensure();
  co_await std::move(ensuring);
  auto applying = apply(choice);
  co_await std::move(applying);
  co_return view_of(gate_);
}

boost::asio::awaitable<bool> ResumePromptState::holds(core::Uuid pane) {
  auto locking = mutex_.lock();
  auto guard = co_await std::move(locking);
  auto ensuring = ensure();
  co_await std::move(ensuring);
  // `gate_` can be dereferenced because `ensure` has filled it. While an answer is being applied
  // this call waits on the mutex, so a pane is not reported free before its choice has been handed
  // on.
  co_return gate_->phase == GatePhase::Pending && gate_->panes.contains(pane);
}

// Only the scan reads this source, and the scan's result is kept, so a source set after the first
// scan has no effect on the gate.
void ResumePromptState::set_reason_source(PromptReasonSource source) {
  std::lock_guard lock(reason_mutex_);
  reason_ = std::move(source);
}

boost::asio::awaitable<void> ResumePromptState::ensure() {
  if (gate_) co_return;
  // Works on a copy so the override stays local. The inner block releases `reason_mutex_` before
  // the scan is awaited, so a thread lock is not held across a suspension.
  ResumePromptSources sources = sources_;
  {
    std::lock_guard lock(reason_mutex_);
    if (reason_) sources.reason = reason_;
  }
  auto scanning = scan(sources);
  ResumeScan found = co_await std::move(scanning);
  Gate gate;
  // There is nothing to ask when no pane qualifies or when the user chose to always resume. In the
  // second case the candidates are still stored in the gate.
  gate.phase = found.candidates.empty() || found.always_resume ? GatePhase::Quiet : GatePhase::Pending;
  gate.reason = found.reason;
  // The pane set must be filled before the next line moves the candidates away.
  for (const ResumeCandidate& candidate : found.candidates) gate.panes.insert(candidate.pane_id);
  gate.candidates = std::move(found.candidates);
  core::log_info("resume_prompt.scanned",
                 {{"candidates", gate.candidates.size()}, {"asks", gate.phase == GatePhase::Pending}});
  // Stored last, so a scan that ends in an exception leaves no gate and the next call scans again.
  gate_ = std::move(gate);
}

boost::asio::awaitable<void> ResumePromptState::apply(ResumeAnswer choice) {
  // Makes a repeated answer harmless: the first one stands, and the caller gets the current view.
  if (gate_->phase != GatePhase::Pending) co_return;
  for (const ResumeCandidate& candidate : gate_->candidates) {
    std::optional<persistence::LegacyAgentPane> carried;
    if (candidate.legacy && sources_.persistence) {
      auto loading = persistence::load_legacy_agent_pane(*sources_.persistence, candidate.pane_id);
      auto loaded = co_await std::move(loading);
      // A load that fails or finds nothing leaves `carried` empty, and the sink is still asked to
      // record the choice.
      if (loaded && *loaded) carried = std::move(**loaded);
    }
    bool applied = false;
    if (sources_.sink) {
      auto choosing = sources_.sink->choose(candidate.pane_id, candidate.workspace_id, candidate.engine,
                                            pane_choice_of(choice), std::move(carried));
      applied = (co_await std::move(choosing)).has_value();
    }
    // A failure for one pane is logged and the loop goes on with the rest. The gate is marked as
    // answered either way.
    if (!applied) core::log_warn("resume_prompt.apply_failed");
  }
  gate_->phase = choice == ResumeAnswer::ResumeAll ? GatePhase::AnsweredResumeAll : GatePhase::AnsweredStartFresh;
  core::log_info("resume_prompt.answered", {{"answer", log_name(choice)}});
}

}  // namespace vz::terminals
