#pragma once

// The shared state behind every TerminalManager handle. Private to the
// manager's source files.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "libs/core/async/async_mutex.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/async/set_once.hpp"
#include "libs/core/async/watch.hpp"
#include "platform/terminals/persistent_terminal_backend.hpp"
#include "platform/terminals/wsl_backend.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/manager/workspace_roots.hpp"

namespace vz::terminals {

inline constexpr std::size_t kMaxHostUnreachableNotes = 256;
inline constexpr std::uint32_t kMaxLiveCount = 10'000;

struct TerminalManager::State {
  explicit State(TerminalManagerContext c)
      : executor(std::move(c.executor)),
        clock(c.clock),
        blocking(c.blocking),
        native_backend(std::move(c.native_backend)),
        shells(std::move(c.shells)),
        wsl(std::move(c.wsl)),
        background(c.background ? std::move(c.background) : std::make_shared<const platform::TerminalBackground>()),
        limits(c.limits) {}

  const boost::asio::any_io_executor executor;
  const core::Clock& clock;
  core::BlockingPool& blocking;
  const std::shared_ptr<platform::TerminalBackend> native_backend;
  const std::shared_ptr<platform::ShellDiscovery> shells;
  const std::shared_ptr<platform::WslBackend> wsl;
  const std::shared_ptr<const platform::TerminalBackground> background;
  const TerminalManagerLimits limits;

  mutable std::shared_mutex table_mutex;
  std::map<core::Uuid, std::shared_ptr<ManagedTerminal>> table;  // guarded by table_mutex

  mutable std::mutex services_mutex;
  std::shared_ptr<platform::PersistentTerminalBackend> persistent;  // guarded by services_mutex
  std::shared_ptr<agents::TerminalHookTracking> hooks;              // guarded by services_mutex
  std::shared_ptr<agents::ProgramAttachments> program_attachments;  // guarded by services_mutex
  std::shared_ptr<WorkspaceRoots> roots;                            // guarded by services_mutex
  std::shared_ptr<ContinuitySink> continuity;                       // guarded by services_mutex
  std::shared_ptr<const TerminalAssistRuntime> assist;              // guarded by services_mutex

  // Shells spawned with integration and not admitted yet: the session, its
  // program and its token (none when the shell got no integration).
  struct PendingAssist {
    std::weak_ptr<pty::TerminalSession> session;
    std::string program;
    std::optional<std::string> token;
  };
  std::mutex pending_assist_mutex;
  std::vector<PendingAssist> pending_assist;  // guarded by pending_assist_mutex

  std::atomic<bool> quitting = false;
  // False from `defer_host_path` until start-up settles the host path.
  core::Watch<bool> host_path_settled{true};

  std::mutex notes_mutex;
  std::set<core::Uuid> host_unreachable;  // guarded by notes_mutex

  // Serialises joining an admitted terminal and reattaching a host session.
  core::AsyncMutex attach_mutex;
  // Held over the whole attach-or-spawn step of an install terminal.
  core::AsyncMutex install_spawn_mutex;

  core::SetOnce<std::vector<platform::ShellDescriptor>> shell_cache;
  core::AsyncMutex shell_discovery_mutex;

  std::shared_ptr<agents::AgentDiscovery> agent_discovery;  // guarded by services_mutex
  // The agent report: a plain lock for the handle, held only to read or
  // swap it, and an async mutex so that one probe runs at a time.
  mutable std::shared_mutex agent_cache_mutex;
  std::shared_ptr<const agents::NativeAgentDiscoveryReport> agent_cache;  // guarded by agent_cache_mutex
  core::AsyncMutex agent_discovery_mutex;
};

// A debug line where an optional service this program installs at start-up
// is not installed (some tests, or a start-up step that failed).
void log_absent_service(std::string_view service, std::string_view step);
// A debug line where a step waits on a subsystem this build does not have
// yet; the step is skipped as if that subsystem had nothing to give.
void log_unbuilt_step(std::string_view subsystem, std::string_view step);

// Notes a shell spawned with the terminal-assist runtime, for its admission.
void note_assisted_shell(TerminalManager::State& state, const std::shared_ptr<pty::TerminalSession>& session,
                         std::string program, std::optional<std::string> token);

// Prepends the shell's integration arguments and adds its environment.
void apply_shell_overrides(pty::TerminalLaunch& launch, ShellLaunchOverrides& overrides);
// The suggestions of a shell noted at its spawn; null for other sessions.
std::shared_ptr<TerminalAssist> start_terminal_assist(TerminalManager::State& state,
                                                      const std::shared_ptr<pty::TerminalSession>& session,
                                                      core::Uuid session_id);

// The continuity context of an agent pane launched (or joined) in `root`.
ContinuityContext pane_continuity_context(core::Uuid workspace, core::Uuid pane, domain::AgentEngine engine,
                                          const std::optional<agents::PaneAccount>& account,
                                          const std::filesystem::path& root,
                                          std::optional<std::vector<std::string>> directory = std::nullopt);

// Workspace shells and workspace-launch panes may live in the terminal host.
bool may_be_host_held(const domain::TerminalOwner& owner);

}  // namespace vz::terminals
