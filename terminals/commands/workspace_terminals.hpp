#pragma once

// The start flows of workspace terminals over the terminal manager: a plain
// shell in a workspace pane, a pane of a workspace launch, and a launch of
// up to six panes at once with its registry of launches. What they share
// lives here: the spawn lock that lets one fresh start run at a time (a
// start for a running session attaches to it instead), the SSH workspace
// table, the per-root locks that keep manual-worktree changes out of a
// starting launch, and the launch lock.
//
// `WorkspaceTerminals` is built once by the application state beside the
// terminal manager and shared by the command bodies; any task of the
// runtime may call it. Plain locks are held only for one lookup or update,
// never across a wait; the asynchronous ones are held across starts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "domain/shell/terminal_owner.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/json/described.hpp"
#include "libs/core/platform_error.hpp"
#include "libs/core/uuid.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "terminals/commands/resume/pane_account_pin.hpp"
#include "terminals/commands/workspace_launch_plan.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/worktrees/worktree_lanes.hpp"

namespace vz::agents {
struct SshTerminalOptions;
}

namespace vz::terminals {

template <typename T>
using StartResult = std::expected<T, core::PlatformError>;

// A start refused with a code of its own, or a terminal failure kind.
struct PaneStartFailure {
  core::PlatformError kind = core::PlatformError::InvalidRequest;
  std::optional<domain::CommandError> own;
};

// A started pane slot, ready for admission.
struct SlotStart {
  std::shared_ptr<pty::TerminalSession> session;
  bool persistent = false;
  std::optional<std::string> wsl_distribution;
  std::optional<terminals::TerminalRestoreOutcome> restore;
  // A host-held agent's hand-back report, to retire its hooks once admitted.
  platform::HandbackWatch handback;
  // An agent program's account lease and usage reading, for its terminal.
  agents::ProgramLife program = {};
};

struct SlotArguments {
  std::filesystem::path root;
  core::Uuid session_id;
  core::Uuid workspace_id;  // nil: the pane belongs to no workspace
  core::Uuid pane_id;
  std::optional<std::string> wsl_distribution;
  terminals::TerminalSize size;
  domain::AgentEngine engine = domain::AgentEngine::Terminal;
  // What the pane's stored records decided about its conversation; none for
  // a pane that starts new (a workspace launch).
  std::optional<terminals::ResumeDecision> decision;
};

// One started pane of a launch.
struct WorkspaceLaunchTerminalSlot {
  std::string display_name;
  std::optional<std::string> role_label;
  std::optional<std::string> work_title;
  core::Uuid session_id;
  core::Uuid pane_id;
  domain::AgentEngine engine = domain::AgentEngine::Terminal;
  std::uint8_t index = 0;

  friend bool operator==(const WorkspaceLaunchTerminalSlot&, const WorkspaceLaunchTerminalSlot&) = default;
};

struct LaunchArguments {
  core::Uuid request_id;
  core::Uuid workspace_id;
  std::filesystem::path root;
  std::optional<std::string> wsl_distribution;
  std::vector<WorkspaceLaunchSlot> slots;
  terminals::TerminalSize size;
};

struct LaunchOutcome {
  std::vector<WorkspaceLaunchTerminalSlot> slots;
  bool attached_to_existing = false;
};

// The reply of `launch_workspace_terminals`: {"requestId",
// "attachedToExisting", "slots": [{"index", "sessionId", "paneId", "engine",
// "displayName", "roleLabel", "workTitle"}]}, an absent label or title
// written as null.
struct LaunchWorkspaceTerminalsReply {
  core::Uuid request_id;
  bool attached_to_existing = false;
  std::vector<WorkspaceLaunchTerminalSlot> slots;
};
VZ_DESCRIBED(LaunchWorkspaceTerminalsReply);

// A standing Agent's terminal: its session and `agent` owner, the Agent's
// engine and brief, its existing home folder and the size to start at.
struct AgentTerminalStart {
  core::Uuid session;
  domain::TerminalOwner owner;
  domain::AgentEngine engine = domain::AgentEngine::Gemini;
  std::string brief;
  std::filesystem::path home;
  terminals::TerminalSize size;
};

// The engines whose Agents talk in the chat surface, not in a terminal.
bool has_chat_surface(domain::AgentEngine engine);

// The refusal of a brief that cannot be typed into the Agent's terminal.
inline constexpr domain::CommandError kBriefUntypeable{
    "invalid_request",
    "This Agent's brief can't be typed into its terminal: it is longer than 65,536 bytes or holds a carriage return "
    "or another control character. Edit the brief and try again."};

class WorkspaceTerminals {
 public:
  // `max_terminals` is the manager's limit, which a launch checks before it
  // starts anything.
  explicit WorkspaceTerminals(terminals::TerminalManager manager, std::size_t max_terminals = 64)
      : manager_(std::move(manager)), max_terminals_(max_terminals) {}

  // How terminals of SSH workspaces run ssh; without one, the system's
  // client with this process's environment. Set before the first start.
  void use_ssh_client(std::shared_ptr<const agents::SshTerminalOptions> client) { ssh_client_ = std::move(client); }

  terminals::TerminalManager& manager() { return manager_; }

  // The provider accounts a reopened agent pane is pinned to, and whether
  // the older application's managed accounts have settled (none: they have,
  // the migration not being enabled). Set before the first start.
  void use_provider_accounts(std::shared_ptr<const agents::provider_accounts::ClaudeAccounts> claude,
                             std::shared_ptr<const agents::provider_accounts::CodexAccounts> codex) {
    claude_accounts_ = std::move(claude);
    codex_accounts_ = std::move(codex);
  }
  // May come after the first start, from a later module, which owns it: it
  // is kept without keeping that module (which reaches these terminals
  // again). Once the module is gone the accounts count as settled, as
  // before it came.
  void use_managed_accounts_settled(std::weak_ptr<ManagedAccountsSettled> settled) {
    std::lock_guard lock(accounts_mutex_);
    accounts_settled_ = std::move(settled);
  }

  // The SSH description of a workspace, replacing the one held before.
  void remember_ssh_workspace(core::Uuid workspace_id, persistence::SshWorkspace workspace);
  std::optional<persistence::SshWorkspace> ssh_workspace(core::Uuid workspace_id) const;

  // The program's repository locks, which launches into a lane hold, and
  // its grant fence, whose shared side an Agent's start holds (both set
  // before the first start; a registry and a fence of its own until then).
  void use_worktrees(const worktrees::ManualWorktreeService& worktrees) {
    worktree_locks_ = worktrees.shared_locks();
    grant_fence_ = worktrees.grant_fence();
  }
  const std::shared_ptr<worktrees::WorktreeLocks>& worktree_locks() const { return worktree_locks_; }
  const std::shared_ptr<WorktreeGrantFence>& grant_fence() const { return grant_fence_; }

  // A plain shell in a workspace pane: attaches to the running session,
  // else, for an SSH workspace, starts a login shell in the remote folder,
  // else reattaches to the terminal host's, else starts a shell in `root`
  // (with the pane's saved screen shown first).
  boost::asio::awaitable<StartResult<terminals::TerminalStartResult>> start_workspace_shell(
      core::Uuid session, domain::TerminalOwner owner, std::filesystem::path root, terminals::TerminalSize size);
  // A pane of a workspace launch, in the same order. In an SSH workspace the
  // pane runs its shell, Claude Code or Codex over ssh; locally an agent
  // pane first plans its cold launch from its stored records (see
  // `prepare_cold_launch`), then starts its program.
  boost::asio::awaitable<std::expected<terminals::TerminalStartResult, PaneStartFailure>> start_workspace_pane(
      persistence::PersistenceService persistence, core::Uuid session, domain::TerminalOwner owner,
      std::filesystem::path root, std::optional<std::string> wsl_distribution, terminals::TerminalSize size);
  // The local start of a workspace pane that no live or host-held session
  // answered: its cold launch plan, the cold screen, the spawn (recovered
  // through the terminal host when it fails) and its admission. Called with
  // the spawn lock held.
  boost::asio::awaitable<std::expected<terminals::TerminalStartResult, PaneStartFailure>> start_cold_pane(
      persistence::PersistenceService persistence, core::Uuid session, domain::TerminalOwner owner,
      std::filesystem::path canonical, std::optional<std::string> wsl_distribution, terminals::TerminalSize size);
  // What an agent pane's stored records say about its conversation: none
  // for a plain terminal; a fresh start when the pane has no record; the
  // resume of its recorded (or carried-over) conversation in its account's
  // program home, after the transcript check, or a fresh start with its
  // reason; a refusal with its own code for a record of a newer build, an
  // unreadable one, a resume that failed last time, a missing transcript of
  // a confirmed conversation, a carried record of another workspace or
  // engine, or an account that cannot run the conversation.
  boost::asio::awaitable<std::expected<std::optional<terminals::ResumeDecision>, PaneStartFailure>> prepare_cold_launch(
      persistence::PersistenceService persistence, core::Uuid workspace_id, core::Uuid pane_id,
      domain::AgentEngine engine, std::filesystem::path root);
  // The resume of a usable stored record, or of a carried one.
  boost::asio::awaitable<std::expected<std::optional<terminals::ResumeDecision>, PaneStartFailure>> resume_recorded(
      persistence::AgentPaneContinuity record, core::Uuid pane_id, std::filesystem::path root);
  boost::asio::awaitable<std::expected<std::optional<terminals::ResumeDecision>, PaneStartFailure>> resume_carried(
      persistence::LegacyAgentPane carried, core::Uuid pane_id, std::filesystem::path root);
  // Pins the pane to the account its conversation ran on
  // (pane_account_pin.hpp): the program home of a managed one, none outside
  // the managed accounts, or the refusal with its own code.
  // `account_removed` is yes for this application's own records.
  boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, PaneStartFailure>> pin_pane_account(
      domain::AgentEngine engine, core::Uuid pane_id, std::optional<core::Uuid> account, bool account_removed);
  // The transcript check of a decision that resumes; its refusal.
  boost::asio::awaitable<std::optional<PaneStartFailure>> check_resume(terminals::ResumeDecision& decision,
                                                                       domain::AgentEngine engine, bool strict);
  // Starts one pane slot's program (not admitted).
  boost::asio::awaitable<StartResult<SlotStart>> spawn_workspace_slot(SlotArguments arguments);
  // A standing Agent's terminal: attaches to the pane's running session,
  // else starts the Agent's engine program (found on this machine) in its
  // home folder in this process with the brief typed in as its first input
  // (none for a blank brief). The first fresh start of each Agent in this
  // run says `namedAgent`. A brief that cannot be typed is refused with
  // `kBriefUntypeable`; the other refusals are failure kinds.
  boost::asio::awaitable<std::expected<terminals::TerminalStartResult, PaneStartFailure>> start_agent_or_attach(
      AgentTerminalStart start);
  // A new terminal of a standing Agent running Auto: never attaches (a
  // session id already managed is refused), and pastes the brief and the
  // current Auto objective in as its first input.
  boost::asio::awaitable<StartResult<terminals::TerminalStartResult>> start_agent_for_autopilot(
      AgentTerminalStart start, std::string instruction);
  // Starts every slot of a launch, all or nothing; a repeated request id
  // whose terminals all still run answers them again.
  boost::asio::awaitable<StartResult<LaunchOutcome>> launch(LaunchArguments arguments);

 private:
  struct LaunchEntry {
    core::Uuid workspace_id;
    std::vector<WorkspaceLaunchSlot> slots;
    std::vector<WorkspaceLaunchTerminalSlot> started;
    terminals::TerminalSize size;
  };

  // Attaches to the session when it is registered; none when it is not. An
  // agent pane's attach passes its root, so that a host-held agent keeps its
  // hooks' continuity.
  boost::asio::awaitable<StartResult<std::optional<terminals::TerminalStartResult>>> attach_admitted(
      core::Uuid session, const domain::TerminalOwner& owner, terminals::TerminalSize size,
      const std::filesystem::path* continuity_root = nullptr);
  // A pane of an SSH workspace: ssh running the owner's engine (a shell for a
  // workspace shell) in the remote folder, admitted under `session`.
  boost::asio::awaitable<StartResult<terminals::TerminalStartResult>> start_ssh_pane(
      core::Uuid session, domain::TerminalOwner owner, persistence::SshWorkspace workspace,
      terminals::TerminalSize size);
  // ssh running `engine` in the remote folder, with `initial_text` in its
  // remote command; never held by the terminal host.
  boost::asio::awaitable<StartResult<SlotStart>> spawn_ssh_slot(persistence::SshWorkspace workspace,
                                                                domain::AgentEngine engine,
                                                                std::optional<std::string> initial_text,
                                                                terminals::TerminalSize size);
  boost::asio::awaitable<StartResult<SlotStart>> spawn_native_agent(SlotArguments arguments);
  // The program of a standing Agent started under the spawn lock and
  // admitted with `startup_input`; `step` names the start in the log.
  boost::asio::awaitable<StartResult<terminals::TerminalStartResult>> spawn_standing_agent(
      const AgentTerminalStart& start, std::filesystem::path home, std::optional<core::Bytes> startup_input,
      std::string step);
  // The first fresh start of an Agent in this run says so (kept by the
  // continuity sink; nothing without one).
  void mark_named_agent_start(core::Uuid agent, terminals::TerminalStartResult& outcome);
  boost::asio::awaitable<StartResult<SlotStart>> spawn_native_shell(std::filesystem::path root, core::Uuid session,
                                                                    domain::TerminalOwner owner,
                                                                    terminals::TerminalSize size, bool may_use_host);
  // Registry steps of a launch, under the launch lock.
  void prune_launches();
  std::optional<StartResult<LaunchOutcome>> repeated_launch(const LaunchArguments& arguments);
  boost::asio::awaitable<StartResult<WorkspaceLaunchTerminalSlot>> start_launch_slot(
      const LaunchArguments& arguments, std::optional<persistence::SshWorkspace> remote,
      const WorkspaceLaunchSlot& slot);

  terminals::TerminalManager manager_;
  std::shared_ptr<const agents::SshTerminalOptions> ssh_client_;
  std::shared_ptr<const agents::provider_accounts::ClaudeAccounts> claude_accounts_;
  std::shared_ptr<const agents::provider_accounts::CodexAccounts> codex_accounts_;
  mutable std::mutex accounts_mutex_;
  std::weak_ptr<ManagedAccountsSettled> accounts_settled_;  // guarded by accounts_mutex_
  const std::size_t max_terminals_;

  // Serialises fresh starts; held from the second admitted check until the
  // start is registered or has failed.
  core::AsyncMutex spawn_mutex_;
  // Lets one workspace launch run at a time.
  core::AsyncMutex launch_mutex_;

  mutable std::shared_mutex ssh_mutex_;
  std::map<core::Uuid, persistence::SshWorkspace> ssh_workspaces_;  // guarded by ssh_mutex_

  std::shared_ptr<worktrees::WorktreeLocks> worktree_locks_ = std::make_shared<worktrees::WorktreeLocks>();
  std::shared_ptr<WorktreeGrantFence> grant_fence_ = std::make_shared<WorktreeGrantFence>();

  std::mutex launches_mutex_;
  std::map<core::Uuid, LaunchEntry> launches_;  // guarded by launches_mutex_
};

// The keys typed into an agent after it starts: the prompt as a bracketed
// paste, then Enter.
core::Bytes agent_prompt_input(std::string_view prompt);

}  // namespace vz::terminals
