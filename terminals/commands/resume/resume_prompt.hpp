#pragma once

// The start-up resume prompt: once per run of the program, the agent panes
// of the workspaces' layouts whose terminal did not survive the previous run
// and whose conversation can be reopened are found (the scan), the user is
// asked once whether to resume them all or start them all fresh, and their
// terminals are held back until the answer. An always-resume preference
// keeps the question from being asked. Each answered pane's choice goes to
// the continuity sink, whose record then plans the pane's next start.
//
// `ResumePromptState` is one per process. Its gate is built on the first of
// `resume_prompt_get`, `resume_prompt_answer` or the pane hold of a terminal
// start, and never rebuilt. Its asynchronous mutex is held across the whole
// scan and the whole answer, so concurrent callers wait for one another and
// the scan runs once. The database work runs on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/agent/agent_engine.hpp"
#include "domain/shell/workspace_pane_state.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::terminals {

class ContinuitySink;
class TerminalManager;

inline constexpr std::size_t kMaxPromptAgents = 64;

enum class PromptReason : std::uint8_t { Update, Restart, Quit, EndedSessions };
enum class ResumeAnswer : std::uint8_t { ResumeAll, StartFresh };
enum class GatePhase : std::uint8_t { Pending, Quiet, AnsweredResumeAll, AnsweredStartFresh };

struct ResumeCandidate {
  std::string workspace_name;
  std::optional<std::string> title;
  core::Uuid pane_id;
  core::Uuid workspace_id;
  bool legacy = false;  // found through a carried-over pane record of the older Mac application
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;

  friend bool operator==(const ResumeCandidate&, const ResumeCandidate&) = default;
};

struct Gate {
  std::vector<ResumeCandidate> candidates;  // scan order
  std::unordered_set<core::Uuid> panes;     // the candidates' pane ids
  GatePhase phase = GatePhase::Quiet;
  PromptReason reason = PromptReason::Quit;
};

// One listed workspace as the scan saw it, in listing order. Eligible: a
// local workspace whose root resolved and is not a WSL share path.
struct ScannedWorkspace {
  std::string name;
  std::optional<domain::WorkspacePaneState> layout;
  core::Uuid workspace_id;
  bool eligible = false;
};

// An agent pane of a layout: a terminal leaf whose runtime's engine is not
// "terminal".
struct AgentLeaf {
  core::Uuid session_id;
  core::Uuid pane_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;

  friend bool operator==(const AgentLeaf&, const AgentLeaf&) = default;
};

struct ResumeScan {
  std::vector<ResumeCandidate> candidates;
  PromptReason reason = PromptReason::Quit;
  bool always_resume = false;
};

using ContinuityMap = std::map<core::Uuid, persistence::AgentPaneContinuity>;
using LegacyPaneMap = std::map<core::Uuid, persistence::LegacyAgentPane>;

struct PromptAgentView {
  core::Uuid pane_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  std::optional<std::string> title;  // left out when the pane has none
  std::string workspace_name;

  friend bool operator==(const PromptAgentView&, const PromptAgentView&) = default;
};

// {"schemaVersion": 1, "status": "pending" | "quiet", "reason", "agents"
// (at most 64, only while pending), "total" (all candidates while pending)}.
struct ResumePromptView {
  std::uint16_t schema_version = 1;
  std::string status = "quiet";
  PromptReason reason = PromptReason::Quit;
  std::vector<PromptAgentView> agents;
  std::uint32_t total = 0;

  friend bool operator==(const ResumePromptView&, const ResumePromptView&) = default;
};

// Appends the agent leaves of one pane tree, depth first.
void collect_agent_leaves(const domain::PaneNode& node, std::vector<AgentLeaf>& out);

// The candidates of the scanned workspaces, in order. A pane whose session
// is still live is skipped; a pane id shown by two workspaces counts only in
// the first. A pane's continuity record alone decides when it has one (a
// conversation that its engine resumes, its workspace, its engine, not
// saved); otherwise its carried-over record may (a provider session that the
// engine resumes, its workspace and engine).
std::vector<ResumeCandidate> select_candidates(const std::vector<ScannedWorkspace>& workspaces,
                                               const std::unordered_set<core::Uuid>& live_sessions,
                                               const ContinuityMap& continuity, const LegacyPaneMap& legacy);

// The view of a gate; with none, quiet for reason "quit".
ResumePromptView view_of(const std::optional<Gate>& gate);

// Why the program last ended, as the prompt names it: the application's
// restore summary, which the composition root hands down.
using PromptReasonSource = std::function<boost::asio::awaitable<PromptReason>()>;

// What the scan reads.
struct ResumePromptSources {
  std::optional<persistence::PersistenceService> persistence;
  std::shared_ptr<TerminalManager> manager;
  std::shared_ptr<ContinuitySink> sink;
  std::filesystem::path home;  // the folder workspace roots are checked against
  // None: the reason of a run that did not end cleanly ("restart").
  PromptReasonSource reason;
};

// The start-up scan. Never fails: what cannot be read contributes nothing.
boost::asio::awaitable<ResumeScan> scan(const ResumePromptSources& sources);

class ResumePromptState {
 public:
  explicit ResumePromptState(ResumePromptSources sources) : sources_(std::move(sources)) {}
  ResumePromptState(const ResumePromptState&) = delete;
  ResumePromptState& operator=(const ResumePromptState&) = delete;

  // The view, after building the gate when it is absent.
  boost::asio::awaitable<ResumePromptView> get();
  // Stores always-resume when asked (a failure is logged), then applies the
  // answer to every candidate while the question is open; the view after.
  boost::asio::awaitable<ResumePromptView> answer(ResumeAnswer choice, bool always_resume);
  // Whether the start of `pane`'s agent terminal must wait for the answer.
  boost::asio::awaitable<bool> holds(core::Uuid pane);
  // Where the scan takes its reason from; given before the first scan.
  void set_reason_source(PromptReasonSource source);

 private:
  // Both with the mutex held.
  boost::asio::awaitable<void> ensure();
  boost::asio::awaitable<void> apply(ResumeAnswer choice);

  const ResumePromptSources sources_;
  std::mutex reason_mutex_;
  PromptReasonSource reason_;  // guarded by reason_mutex_
  core::AsyncMutex mutex_;
  std::optional<Gate> gate_;  // guarded by mutex_; built once
};

}  // namespace vz::terminals
