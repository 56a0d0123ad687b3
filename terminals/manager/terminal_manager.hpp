#pragma once

// The program's single registry of running terminals. Every start path ends
// by admitting a running session; from then on the window reaches the
// terminal only through the manager, by session id and owner: reading its
// output, writing, ending it. The manager bounds every spawn in time,
// refuses spawns while the program quits, limits the number of terminals,
// feeds typed input to the agent hook tracking, finds the machine's shells
// and joins panes to terminals the terminal host still holds.
//
// `TerminalManager` is a cheap handle: copies share one state. Every
// operation may be called from any task of the runtime; the table's lock is
// held only for lookups, insertions and removals, never across a wait.
// Locks nest in this order: a terminal's lifecycle lock, then the table's.
// Optional services are set once at start-up, before the first command.
// Destroying the last handle drops every record: feeds are cancelled and the
// sessions released (in-process terminals are then ended by the library).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "agents/hooks/terminal_hooks.hpp"
#include "agents/process/program_attachments.hpp"
#include "agents/process/terminal_program.hpp"
#include "domain/agent/install_plan.hpp"
#include "domain/shell/terminal_owner.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/platform_error.hpp"
#include "libs/core/text/bytes.hpp"
#include "libs/core/uuid.hpp"
#include "libs/pty_host/terminal_session.hpp"
#include "platform/terminals/persistent_terminal_backend.hpp"
#include "platform/terminals/shell_discovery.hpp"
#include "platform/terminals/terminal_backend.hpp"
#include "platform/terminals/terminal_background.hpp"
#include "terminals/assist/terminal_assist_runtime.hpp"
#include "terminals/manager/agents/agent_launch_plan.hpp"
#include "terminals/manager/managed_terminal.hpp"
#include "terminals/manager/output_feed.hpp"
#include "terminals/manager/terminal_start_result.hpp"

namespace vz::core {
class BlockingPool;
}
namespace vz::platform {
class PersistentTerminalBackend;
class WslBackend;
}  // namespace vz::platform
namespace vz::agents {
class AgentDiscovery;
struct NativeAgentDiscoveryReport;
}  // namespace vz::agents
namespace vz::terminals {

class WorkspaceRoots;
class ContinuitySink;
struct AgentSlotSetup;    // terminals/manager/terminal_manager_agents.cpp
struct AgentSlotAttempt;  // terminals/manager/terminal_manager_agents.cpp
enum class AgentAttempt : std::uint8_t;
struct HostOwnerTag;  // terminals/manager/host_owner_tag.hpp

template <typename T>
using ManagerResult = std::expected<T, core::PlatformError>;

struct TerminalManagerLimits {
  std::size_t max_terminals = 64;
  std::chrono::steady_clock::duration spawn_deadline = std::chrono::seconds(20);
  std::chrono::steady_clock::duration read_wait = std::chrono::seconds(1);
  // The longest a start waits for start-up to decide on the terminal host.
  std::chrono::steady_clock::duration host_path_wait = std::chrono::seconds(5);
  OutputFeedLimits feed;
};

// What the manager is built on. The clock and the pool must outlive it.
struct TerminalManagerContext {
  boost::asio::any_io_executor executor;  // feeds and host work run here
  const core::Clock& clock;
  core::BlockingPool& blocking;
  std::shared_ptr<platform::TerminalBackend> native_backend;
  std::shared_ptr<platform::ShellDiscovery> shells;
  std::shared_ptr<platform::WslBackend> wsl;
  // The window's appearance as host-held launches are told it (the native
  // backend carries its own); dark when null.
  std::shared_ptr<const platform::TerminalBackground> background;
  TerminalManagerLimits limits = {};
};

struct AdmitArguments {
  std::shared_ptr<pty::TerminalSession> session;
  core::Uuid session_id;
  domain::TerminalOwner owner;
  std::optional<std::string> wsl_distribution;
  std::optional<core::Bytes> startup_input;  // written once before the terminal is registered
  std::optional<core::Bytes> replay;         // saved screen shown first
  TerminalSize size;
  bool persistent = false;
  // An agent program's account lease and usage reading, ended with its exit.
  agents::ProgramLife program = {};
};

// What a file link clicked in a terminal is resolved against.
struct FileLinkContext {
  core::Uuid workspace_id;
  // The shell's working folder, as its integration last reported it.
  std::optional<std::string> working_folder;
};

// One answer of a read, with what the window shows beside the output.
struct TerminalReadReply {
  OutputAnswer answer;
  std::optional<agents::HookSnapshot> hooks;
  std::optional<GhostView> assist;  // the command suggestion to show
  // Once an agent pane was handed back to its shell: how the agent ended
  // (code and signal empty when that is not known).
  std::optional<pty::TerminalExitStatus> handed_back = std::nullopt;
};

// The reply as the window receives it (TerminalReadView).
core::Json to_json(const TerminalReadReply& reply);

struct SpawnedShell {
  std::shared_ptr<pty::TerminalSession> session;
  bool persistent = false;
};

// One agent program to start in a workspace pane, found on this machine.
struct AgentSlotLaunch {
  std::filesystem::path root;  // canonical
  core::Uuid session_id;
  core::Uuid workspace_id;  // nil: the pane belongs to no workspace
  core::Uuid pane_id;
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  TerminalSize size;
  std::filesystem::path executable;           // the program's canonical path
  std::optional<std::filesystem::path> shim;  // started instead, when there is one
  std::optional<std::string> search_path;     // the PATH the program gets
  std::optional<ResumeDecision> decision;     // from the pane's stored record
};

// A started agent pane: in the terminal host (with the receiver of its
// hand-back report, which the caller hands to
// `retire_hooks_on_host_handback` once the terminal is admitted), or in this
// process wrapped so that a shell takes the pane over when the agent exits.
struct AgentSlotStart {
  std::shared_ptr<pty::TerminalSession> session;
  bool persistent = false;
  std::optional<TerminalRestoreOutcome> restore;
  platform::HandbackWatch handback;    // null for an in-process pane
  std::vector<std::string> arguments;  // as the program was given them
  // The agent program's account lease and usage reading, for its terminal.
  agents::ProgramLife program = {};
};

// Whether a program is a batch wrapper ("cmd" or "bat", any case).
bool is_batch_wrapper(const std::filesystem::path& program);

// Why an agent program did not start in its terminal, as the manager tells
// it: Unavailable when its attachments refused it, else its last spawn's
// error.
core::PlatformError agent_start_error(const agents::TerminalStartFailure<core::PlatformError>& failure);

// An install, sign-in or prerequisite terminal of an agent program, as the
// install start asks for it.
struct AgentInstallLaunch {
  std::filesystem::path working_folder;  // resolved to its canonical path
  domain::TerminalOwner owner;           // agentInstall, of `engine`
  domain::AgentEngine engine = domain::AgentEngine::ClaudeCode;
  domain::AgentInstallAction action = domain::AgentInstallAction::Install;
  core::Uuid session_id;
  TerminalSize size;
  // The catalog the command line is planned from (the built-in one in the
  // program); must stay alive for the call.
  const domain::EngineCatalog* catalog = nullptr;
};

// The planned command line (empty when the start joined a running terminal)
// and the terminal.
struct AgentInstallTerminal {
  std::string display_line;
  TerminalStartResult start;
};

// A join: the start result, nothing (the host holds no such session, or
// nothing was tried), or a failure kind.
using JoinOutcome = ManagerResult<std::optional<TerminalStartResult>>;

class TerminalManager {
 public:
  struct State;

  explicit TerminalManager(TerminalManagerContext context);
  // This machine's backends: in-process terminals over `pty` (the terminal
  // library's pseudo-terminal backend), the native shell discovery, and no
  // WSL.
  static TerminalManager native(const boost::asio::any_io_executor& executor, const core::Clock& clock,
                                core::BlockingPool& blocking, std::shared_ptr<pty::PtyBackend> pty,
                                std::shared_ptr<const platform::TerminalBackground> background = nullptr,
                                TerminalManagerLimits limits = {});

  // Optional services, set by the application state when it builds them.
  void set_persistent_backend(std::shared_ptr<platform::PersistentTerminalBackend> backend);
  void set_hook_tracking(std::shared_ptr<agents::TerminalHookTracking> hooks);
  // Where agent terminals attach their account lease and usage reading
  // (agents/process/program_attachments.hpp); none: nothing.
  void set_program_attachments(std::shared_ptr<agents::ProgramAttachments> attachments);
  // Those attachments, which the one owner of an agent program's life
  // (agents/process/terminal_program.hpp) attaches it through; without any,
  // ones that let every program start and hold nothing. The life it hands
  // back ends with the terminal (AdmitArguments::program).
  std::shared_ptr<agents::ProgramAttachments> program_attachments() const;
  // The clock the manager's deadlines run on, and how long a spawn may take.
  const core::Clock& clock() const;
  std::chrono::steady_clock::duration spawn_deadline() const;
  void set_workspace_roots(std::shared_ptr<WorkspaceRoots> roots);
  // The pane continuity sink: agent panes of a workspace then take part in
  // conversation continuity (a chosen Claude Code id, hook observations,
  // resumed conversations).
  void set_continuity_sink(std::shared_ptr<ContinuitySink> sink);
  std::shared_ptr<ContinuitySink> continuity_sink() const;
  // The agent programs of this machine (the shared discovery, whose probe
  // the manager's agent cache keeps).
  void set_agent_discovery(std::shared_ptr<agents::AgentDiscovery> discovery);
  // Shell integration: shells started by `spawn_shell` load it, and their
  // terminals get command suggestions once admitted.
  void set_terminal_assist(std::shared_ptr<const TerminalAssistRuntime> runtime);
  std::shared_ptr<const TerminalAssistRuntime> terminal_assist() const;
  std::shared_ptr<platform::PersistentTerminalBackend> persistent_backend() const;
  // Start-up decides whether the terminal host holds terminals (and hands
  // over its backend) a moment after the window may ask for its first
  // terminal. Between `defer_host_path` and `settle_host_path`, a start that
  // may rejoin or create a host-held terminal waits for that decision, at
  // most `host_path_wait` on the clock, instead of starting a shell of its own
  // under the id of a terminal the host kept. Never deferred: no wait.
  void defer_host_path();
  void settle_host_path();
  // The persistent backend once the decision is made (or the wait ran out).
  boost::asio::awaitable<std::shared_ptr<platform::PersistentTerminalBackend>> settled_persistent_backend();
  std::shared_ptr<agents::TerminalHookTracking> hook_tracking() const;
  std::shared_ptr<platform::TerminalBackend> native_backend() const;

  // The quit coordinator's first stage: no spawn starts from now on.
  void mark_quitting();
  bool quitting() const;

  // --- the table

  // Takes the session's output, writes the startup input, starts the output
  // feed and registers the terminal. A failure ends the session's process
  // tree and gives the failure's kind; a full table (Unavailable) or an id
  // already registered (InvalidRequest) likewise.
  boost::asio::awaitable<ManagerResult<TerminalStartResult>> admit(AdmitArguments arguments);
  // A session just spawned in this process, under its own id.
  boost::asio::awaitable<ManagerResult<TerminalStartResult>> admit_spawned(
      std::shared_ptr<pty::TerminalSession> session, domain::TerminalOwner owner, TerminalSize size,
      std::optional<core::Bytes> startup_input = std::nullopt);
  // The record under that id, whoever owns it.
  std::shared_ptr<ManagedTerminal> admitted(core::Uuid session) const;
  // The record, when `owner` may use it: InvalidRequest for an invalid owner,
  // a missing id or another owner (not told apart); Unavailable while it is
  // being ended.
  ManagerResult<std::shared_ptr<ManagedTerminal>> managed(const domain::TerminalOwner& owner, core::Uuid session) const;
  // The workspace and working folder of a workspace's terminal that `owner`
  // holds; nothing for an agent's or an install's terminal, or one not
  // held. Whether the workspace is an SSH one is its caller's check.
  std::optional<FileLinkContext> file_link_context(const domain::TerminalOwner& owner, core::Uuid session) const;

  // Runs a spawn within the spawn deadline; Unavailable without running it
  // while quitting, OperationFailed when the deadline passes (the spawn is
  // cancelled at its next wait). `step` names the start path in the log.
  boost::asio::awaitable<platform::SessionResult> bounded_spawn(std::string step,
                                                                boost::asio::awaitable<platform::SessionResult> spawn);
  // As above, within the start deadline that an agent program's owner gives
  // the spawn of one way of starting it.
  boost::asio::awaitable<platform::SessionResult> bounded_spawn(std::string step,
                                                                boost::asio::awaitable<platform::SessionResult> spawn,
                                                                agents::StartDeadline deadline);

  boost::asio::awaitable<pty::PlatformResult> write(const domain::TerminalOwner& owner, core::Uuid session,
                                                    core::Bytes bytes);

  // Whether a terminal was removed. A missing id is false, not an error.
  boost::asio::awaitable<ManagerResult<bool>> terminate(const domain::TerminalOwner& owner, core::Uuid session);
  boost::asio::awaitable<ManagerResult<bool>> terminate_any(core::Uuid session);
  boost::asio::awaitable<ManagerResult<bool>> terminate_managed(core::Uuid session,
                                                                std::shared_ptr<ManagedTerminal> terminal);

  // Terminals neither being ended nor with their exit told to the window
  // (at most 10,000); and of those, the ones that end when the program quits.
  std::uint32_t live_presence_count() const;
  std::uint32_t live_sessions_ending_on_detach() const;
  // Every admitted session id.
  std::vector<core::Uuid> session_ids() const;
  // The admitted sessions the terminal host holds that have not exited:
  // those that outlive the program (the quit teardown's sweep keeps their
  // attachment folders).
  std::vector<core::Uuid> host_held_live_session_ids() const;
  // Every admitted session with its record, taken under the table's read
  // lock and released.
  std::vector<std::pair<core::Uuid, std::shared_ptr<ManagedTerminal>>> managed_snapshot() const;
  // A terminal of the workspace (a shell or a launch pane, in any state) or
  // an Agent's terminal that is not being ended and has not exited: what
  // keeps a lane's folder from being removed.
  bool retains_workspace_terminal(const core::Uuid& workspace_id) const;
  // The sessions still live: the admitted ones and every session the
  // terminal host holds (its list asked up to three times, 500 ms apart on
  // the clock). None when the host's list could not be read; without a host
  // the admitted ones.
  boost::asio::awaitable<std::optional<std::unordered_set<core::Uuid>>> held_session_ids();

  // --- reading

  // One answer for the window: replay, output, the exit or idle after the
  // read's wait.
  boost::asio::awaitable<ManagerResult<TerminalReadReply>> read_reply(const domain::TerminalOwner& owner,
                                                                      core::Uuid session);

  // --- shells

  boost::asio::awaitable<ManagerResult<std::vector<platform::ShellDescriptor>>> discover_native_shells();
  boost::asio::awaitable<ManagerResult<platform::ShellDescriptor>> resolve_native_shell(
      const domain::TerminalPreference& profile);
  boost::asio::awaitable<ManagerResult<std::vector<domain::TerminalPreference>>> profile_catalog();
  // The agent programs found on this machine: the cached report, else one
  // probe (one at a time; callers that waited take its report). A failed
  // probe is Unavailable and is not cached.
  boost::asio::awaitable<ManagerResult<std::shared_ptr<const agents::NativeAgentDiscoveryReport>>>
  discover_native_agents();
  // Drops the cached report: the next discovery probes again (after an
  // install, or when the user asks to look again).
  boost::asio::awaitable<void> invalidate_native_agents();
  // A workspace shell: in the terminal host when the owner allows it and the
  // host takes it, else in this process. With shell integration the launch
  // gets its overrides, and the admission of the session its suggestions.
  boost::asio::awaitable<ManagerResult<SpawnedShell>> spawn_shell(pty::TerminalLaunch launch,
                                                                  domain::TerminalOwner owner, core::Uuid session);

  // An installed agent program in a workspace pane: its launch plan, hooks
  // and arguments, then the terminal host (when it offers a hook port) and
  // else this process, with a hand-back shell in the launch folder, both
  // under the one attachment the owner of the program's life takes.
  // Unavailable when an account cannot be resolved or the attachments refuse
  // the program; a failed attempt's hooks are forgotten.
  boost::asio::awaitable<ManagerResult<AgentSlotStart>> spawn_agent_slot(AgentSlotLaunch launch);
  // What every attempt at the pane's program starts from: its accounts
  // (Unavailable when one cannot be resolved), its continuity record brought
  // up to date, the hand-back shell and the terminal host's hook relay.
  boost::asio::awaitable<ManagerResult<std::shared_ptr<const AgentSlotSetup>>> prepare_agent_slot(
      AgentSlotLaunch launch);
  // One way of starting the pane's program, handed to the owner of its life:
  // the attempt's hooks, then its spawn within `deadline`.
  boost::asio::awaitable<ManagerResult<AgentSlotStart>> agent_slot_attempt(AgentAttempt attempt,
                                                                           std::shared_ptr<const AgentSlotSetup> setup,
                                                                           agents::StartDeadline deadline);
  // One attempt at an agent pane's program, in the terminal host (whose
  // owner tag it is given) or in this process, its spawn within `deadline`;
  // the start it answers carries the session, whether it persists and its
  // hand-back. The host answers Unavailable when the pane should start in
  // this process instead.
  boost::asio::awaitable<ManagerResult<AgentSlotStart>> spawn_agent_in_host(
      AgentSlotAttempt attempt, std::shared_ptr<platform::PersistentTerminalBackend> host,
      std::optional<std::string> owner_tag, agents::StartDeadline deadline);
  boost::asio::awaitable<ManagerResult<AgentSlotStart>> spawn_agent_in_process(AgentSlotAttempt attempt,
                                                                               agents::StartDeadline deadline);
  // The settled terminal host and the port it relays hook calls on, when it
  // offers one; none for a pane outside a workspace.
  boost::asio::awaitable<std::pair<std::shared_ptr<platform::PersistentTerminalBackend>, std::optional<std::uint16_t>>>
  hook_relay_host(bool in_workspace);

  // An install terminal: joins the terminal running under the session id
  // (same owner; the size applied), else plans the line for each of this
  // machine's shells in turn and starts the first one that plans it and
  // spawns, in this process. InvalidRequest for a nil session, an owner
  // that is not a valid install of `engine`, an unusable working folder, or
  // no shell that can plan it; else the kind of the last failed spawn.
  boost::asio::awaitable<ManagerResult<AgentInstallTerminal>> start_agent_install(AgentInstallLaunch launch);

  // --- the terminal host

  void note_host_unreachable(core::Uuid session);
  bool take_host_unreachable(core::Uuid session);
  // The workspace's local folder for a workspace owner, else nothing.
  boost::asio::awaitable<std::optional<std::filesystem::path>> launch_root(const domain::TerminalOwner& owner);
  // Joins a pane to the host session of that id when its owner tag names the
  // same pane.
  boost::asio::awaitable<JoinOutcome> reattach_persistent(core::Uuid session, std::optional<std::filesystem::path> root,
                                                          domain::TerminalOwner owner,
                                                          std::optional<TerminalSize> size);
  // The Claude Code lease a reattached live pane of a managed account takes
  // again; none when it needs none or its account was signed out meanwhile.
  boost::asio::awaitable<agents::ProgramLife> reattached_lease(core::Uuid session, bool alive, const HostOwnerTag& tag,
                                                               const domain::TerminalOwner& owner);
  // A second view of an admitted terminal of the same owner: resizes to the
  // view's size and re-delivers the output ring.
  boost::asio::awaitable<ManagerResult<TerminalStartResult>> attach_existing(const domain::TerminalOwner& owner,
                                                                             std::shared_ptr<ManagedTerminal> terminal,
                                                                             core::Uuid session, TerminalSize size);
  ManagerResult<TerminalStartResult> observe_existing(core::Uuid session, const domain::TerminalOwner& owner,
                                                      ManagedTerminal& terminal) const;
  // Observes an admitted terminal for a join, then keeps its continuity.
  boost::asio::awaitable<JoinOutcome> observe_and_continue(core::Uuid session, domain::TerminalOwner owner,
                                                           std::shared_ptr<ManagedTerminal> terminal,
                                                           std::optional<std::filesystem::path> root);
  // The join step of the attach command: an admitted terminal, else the host.
  boost::asio::awaitable<JoinOutcome> attach_only(core::Uuid session, domain::TerminalOwner owner);
  // The last screen of a host session that ended uncleanly, with the reset
  // suffix; nothing otherwise.
  boost::asio::awaitable<std::optional<core::Bytes>> cold_replay(const domain::TerminalOwner& owner,
                                                                 core::Uuid session);
  // Gives a live host session of a Claude Code or Codex pane its hook
  // tracking back: the pane's account, the registration, and the hook calls
  // the host kept while no program listened, in the order it kept them.
  boost::asio::awaitable<void> readopt_hooks(std::shared_ptr<platform::PersistentTerminalBackend> host,
                                             core::Uuid session, core::Uuid workspace, core::Uuid pane,
                                             domain::AgentEngine engine, std::optional<std::filesystem::path> root);
  // Re-adopts the hooks of the host's live agent sessions at start-up when
  // a connection is up and again after every (re)connection, until the
  // watch goes away. Runs on `manager`, a handle it keeps.
  static boost::asio::awaitable<void> readopt_host_sessions_on_connect(TerminalManager manager,
                                                                       platform::HostConnectionWatch connections);
  // One pass: every listed session that is alive, not handed back and owned
  // by a Claude Code or Codex workspace-launch pane, that no pane has
  // joined and that has no hook tracking, gets it back. Answers how many did.
  boost::asio::awaitable<std::size_t> readopt_live_host_sessions();
  // Gives a joined host-held agent pane its continuity context when its hook
  // session has none; logs "terminal_host.continuity_upgraded" when it did.
  // `terminal` must outlive the call.
  boost::asio::awaitable<void> ensure_host_continuity(domain::TerminalOwner owner, const ManagedTerminal& terminal,
                                                      core::Uuid session, std::optional<std::filesystem::path> root);
  // Once the host hands the admitted terminal `session` back from its agent
  // to the shell, the agent's turn is told interrupted and its hook tracking
  // forgotten. The waiting task is held by the terminal's record and ends
  // with it; without hook tracking (or a record) the receiver is let go. The
  // record keeps the receiver too: its reads say when the pane was handed
  // back.
  void retire_hooks_on_host_handback(core::Uuid session, platform::HandbackWatch handback);
  // The agent hook state of `session` changed (a hook call was handled): a
  // read of it waiting for output answers now, with the new state. Nothing
  // for a session that is not admitted. Any thread.
  void notice_hook_change(core::Uuid session) const;
  // After a failed host-held start: the session may exist after all.
  boost::asio::awaitable<ManagerResult<TerminalStartResult>> recover_host_spawn(
      domain::TerminalOwner owner, std::optional<std::filesystem::path> root, core::Uuid session, TerminalSize size,
      core::PlatformError spawn_error);

  // --- provider accounts of a terminal (`scope` is the pane id, or the
  // terminal session id for the terminal commands)

  // An agent pane's two accounts, one of which at most applies: the Codex
  // account of a codex pane, the Claude Code account of a claude-code pane.
  struct PaneAccounts {
    std::optional<agents::PaneAccount> codex;
    std::optional<agents::PaneAccount> claude;
  };
  boost::asio::awaitable<ManagerResult<PaneAccounts>> pane_accounts(domain::AgentEngine engine, core::Uuid pane);
  // The Codex account a codex terminal runs under, for the session
  // "terminal:" + `scope`: a new start applies the defaults, a reattach
  // does not. Nothing for other engines, and when it cannot be resolved.
  boost::asio::awaitable<ManagerResult<std::optional<agents::PaneAccount>>> codex_account(domain::AgentEngine engine,
                                                                                          core::Uuid scope,
                                                                                          bool apply_defaults = true);
  // The same for the Claude Code account of a claude-code terminal.
  boost::asio::awaitable<ManagerResult<std::optional<agents::PaneAccount>>> claude_account(domain::AgentEngine engine,
                                                                                           core::Uuid scope,
                                                                                           bool apply_defaults = true);
  // Its Codex home; nothing when no account applies.
  boost::asio::awaitable<ManagerResult<std::optional<std::filesystem::path>>> codex_home(domain::AgentEngine engine,
                                                                                         core::Uuid scope);
  // The Claude Code folder of a claude-code terminal's account; nothing when
  // no account applies.
  boost::asio::awaitable<ManagerResult<std::optional<std::filesystem::path>>> claude_home(domain::AgentEngine engine,
                                                                                          core::Uuid scope);

 private:
  // The pane account of `engine` from the program attachments.
  boost::asio::awaitable<std::optional<agents::PaneAccount>> terminal_account(domain::AgentEngine engine,
                                                                              core::Uuid scope, bool apply_defaults);
  std::shared_ptr<State> state_;
};

// A startup command as keys typed into a new shell: every line (split at
// line feeds, a carriage return before one dropped) followed by one carriage
// return.
core::Bytes shell_command_input(std::string_view text);

}  // namespace vz::terminals
