// The terminal manager's shells: discovery (once per process), profiles and
// the start of a workspace shell; and its cache of the agent programs found
// on this machine.

#include "agents/discovery/agent_discovery.hpp"
#include "libs/core/log.hpp"
#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/manager/host_spawn.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/manager/terminal_manager_state.hpp"

namespace vz::terminals {

// Looks in the cache, takes the mutex and looks again, so callers arriving together cause one
// search. A successful list is kept even when it is empty. A failure is not kept, so the next
// caller searches again.
boost::asio::awaitable<ManagerResult<std::vector<platform::ShellDescriptor>>>
TerminalManager::discover_native_shells() {
  if (auto cached = state_->shell_cache.get()) co_return std::move(*cached);
  auto locking = state_->shell_discovery_mutex.lock();
  auto guard = co_await std::move(locking);
  // Another caller may have filled the cache while this one waited.
  if (auto cached = state_->shell_cache.get()) co_return std::move(*cached);
  // The search may block, so it runs on the blocking pool. The lambda owns a shared pointer to the
  // discovery, which keeps that alive until the search is done.
  auto discovering =
      core::run_blocking(state_->blocking, [shells = state_->shells] { return shells->native_shells(); });
  auto found = co_await std::move(discovering);
  if (!found) co_return std::unexpected(core::PlatformError::OperationFailed);
  // There are two layers of result: the line above covers a job the pool could not complete, this
  // one an error reported by the discovery itself.
  if (!*found) co_return std::unexpected(found->error());
  // The cache gets its copy before the local list is moved to the caller. In the reverse order it
  // would store a list that was already moved from.
  state_->shell_cache.set(**found);
  co_return std::move(**found);
}

// Only the default profile leads to a native shell, and it gets the first one found: from the list
// [A, B] it gets A. Another non-WSL profile, or an empty list, ends as Unavailable.
boost::asio::awaitable<ManagerResult<platform::ShellDescriptor>> TerminalManager::resolve_native_shell(
    const domain::TerminalPreference& profile) {
  // A WSL profile starts through the WSL backend, never as a native shell;
  // PowerShell and the Command Prompt are never found on this system.
  if (std::holds_alternative<domain::TerminalPreference::Wsl>(profile.value)) {
    co_return std::unexpected(core::PlatformError::InvalidRequest);
  }
  auto discovering = discover_native_shells();
  auto shells = co_await std::move(discovering);
  if (!shells) co_return std::unexpected(shells.error());
  if (!std::holds_alternative<domain::TerminalPreference::Default>(profile.value) || shells->empty()) {
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  co_return shells->front();
}

// The default profile comes first, followed by one WSL profile per distribution in the order
// listed. Two distributions thus give three entries. The shells found serve only to pass on a
// failed discovery; an empty list still yields the default entry.
boost::asio::awaitable<ManagerResult<std::vector<domain::TerminalPreference>>> TerminalManager::profile_catalog() {
  auto discovering = discover_native_shells();
  auto shells = co_await std::move(discovering);
  if (!shells) co_return std::unexpected(shells.error());
  std::vector<domain::TerminalPreference> profiles{domain::TerminalPreference{domain::TerminalPreference::Default{}}};
  auto listing = state_->wsl->distributions();
  auto distributions = co_await std::move(listing);
  // Without WSL (always, on this system) there are simply no WSL profiles.
  if (distributions) {
    for (std::string& name : *distributions) {
      profiles.push_back(domain::TerminalPreference{domain::TerminalPreference::Wsl{std::move(name)}});
    }
  }
  co_return profiles;
}

// Replaces the service only. A report cached earlier stays in use until invalidate_native_agents
// drops it.
void TerminalManager::set_agent_discovery(std::shared_ptr<agents::AgentDiscovery> discovery) {
  std::lock_guard lock(state_->services_mutex);
  state_->agent_discovery = std::move(discovery);
}

namespace {

// Copies the handle under the shared lock. The report is const, so a caller can go on reading it
// after the cache has moved on to another.
std::shared_ptr<const agents::NativeAgentDiscoveryReport> cached_agents(const TerminalManager::State& state) {
  std::shared_lock lock(state.agent_cache_mutex);
  return state.agent_cache;
}

}  // namespace

// Uses the same check, lock and second check as the shell search, but this cache can be emptied
// again. A missing service or a failed probe stores nothing, so a later call tries anew.
boost::asio::awaitable<ManagerResult<std::shared_ptr<const agents::NativeAgentDiscoveryReport>>>
TerminalManager::discover_native_agents() {
  if (auto cached = cached_agents(*state_)) co_return cached;
  auto locking = state_->agent_discovery_mutex.lock();
  auto guard = co_await std::move(locking);
  // Another caller may have found them while this one waited.
  if (auto cached = cached_agents(*state_)) co_return cached;
  std::shared_ptr<agents::AgentDiscovery> discovery;
  {
    // Copied out so that services_mutex is not held while the probe runs.
    std::lock_guard lock(state_->services_mutex);
    discovery = state_->agent_discovery;
  }
  if (!discovery) {
    log_absent_service("agent_discovery", "discover_native_agents");
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  auto probing = discovery->probe_native();
  agents::ProbeOutcome probed = co_await std::move(probing);
  if (!probed) co_return std::unexpected(core::PlatformError::Unavailable);
  auto report = std::make_shared<const agents::NativeAgentDiscoveryReport>(std::move(*probed));
  {
    // The report is built before this lock is taken, so readers wait only for a pointer
    // assignment.
    std::unique_lock lock(state_->agent_cache_mutex);
    state_->agent_cache = report;
  }
  co_return report;
}

// Drops the cached handle only; callers that hold the report keep it. Like other awaitables here,
// it does nothing until it is awaited.
boost::asio::awaitable<void> TerminalManager::invalidate_native_agents() {
  std::unique_lock lock(state_->agent_cache_mutex);
  state_->agent_cache.reset();
  co_return;
}

// Tries the terminal host first where the owner allows it, then the native backend. `session`
// names the shell only on the host route; the native spawn is not given it.
boost::asio::awaitable<ManagerResult<SpawnedShell>> TerminalManager::spawn_shell(pty::TerminalLaunch launch,
                                                                                 domain::TerminalOwner owner,
                                                                                 core::Uuid session) {
  std::shared_ptr<const TerminalAssistRuntime> assist = terminal_assist();
  std::optional<std::string> token;
  // Copied before the overrides change the launch and before the launch is moved away, as the note
  // for admission needs it after the spawn.
  const std::string program = launch.executable;
  if (assist) {
    ShellLaunchOverrides overrides = assist->launch_overrides(program, ShellFamily::Posix);
    token = std::move(overrides.assist_token);
    apply_shell_overrides(launch, overrides);
  }
  std::shared_ptr<platform::PersistentTerminalBackend> host;
  if (may_be_host_held(owner)) {
    auto settling = settled_persistent_backend();
    host = co_await std::move(settling);
  }
  // No host, or no tag for this owner, skips the host route without a warning.
  std::optional<std::string> tag = host ? host_owner_tag(owner, std::nullopt) : std::nullopt;
  if (tag) {
    HostSpawn spawn(HostSpawnRequest{.owner_tag = std::move(*tag),
                                     .handback_launch = std::nullopt,
                                     .hook_secret = std::nullopt,
                                     .session_id = session},
                    host, state_->blocking, state_->background);
    // The launch is passed without a move, because the native spawn below still needs it whole if
    // the host turns out to be unavailable.
    auto spawning = bounded_spawn("terminal.host", spawn.spawn(launch));
    platform::SessionResult held = co_await std::move(spawning);
    if (held) {
      if (assist) note_assisted_shell(*state_, *held, program, token);
      co_return SpawnedShell{.session = std::move(*held), .persistent = true};
    }
    // Only Unavailable leads to the native backend. Any other error ends the request: a host spawn
    // that ran past its deadline reports OperationFailed, and no second shell is started for it.
    if (held.error() != core::PlatformError::Unavailable) co_return std::unexpected(held.error());
    core::log_warn("terminal_host.spawn_fell_back", {});
  }
  auto spawning = bounded_spawn("terminal", state_->native_backend->spawn(std::move(launch)));
  platform::SessionResult spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(spawned.error());
  if (assist) note_assisted_shell(*state_, *spawned, program, std::move(token));
  co_return SpawnedShell{.session = std::move(*spawned), .persistent = false};
}

}  // namespace vz::terminals
