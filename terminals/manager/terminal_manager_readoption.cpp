// The terminal manager's side of agent hooks for terminals the terminal host
// holds: their tracking is given back after this program restarted, and
// ended when the host hands a pane back from its agent to the shell. Also
// the provider accounts a terminal runs under.

#include <boost/system/system_error.hpp>

#include "libs/core/async/runtime.hpp"
#include "libs/core/log.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"
#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/manager/terminal_manager_state.hpp"

namespace vz::terminals {
namespace {

// Gates both ways into readoption. The host sweep skips a pane with another engine before doing
// any work for it, and readopt_hooks returns before it resolves an account.
bool tracks_hooks(domain::AgentEngine engine) {
  return engine == domain::AgentEngine::ClaudeCode || engine == domain::AgentEngine::Codex;
}

// A plain coroutine with its arguments by value: it owns them while it waits.
boost::asio::awaitable<void> retire_on_handback(std::shared_ptr<agents::TerminalHookTracking> hooks,
                                                std::weak_ptr<ManagedTerminal> terminal, core::Uuid session,
                                                platform::HandbackWatch handback) {
  // The snapshot comes first, so a hand-back that has already happened skips the loop and is
  // handled at once. Each wait is given the version last seen, so a change published between the
  // look and the wait ends that wait instead of being missed.
  auto seen = handback->snapshot();
  while (!seen.value) {
    auto waiting = handback->changed(seen.version);
    seen = co_await std::move(waiting);
  }
  // The agent has ended: what its program held (its account lease) goes
  // with it; the shell it handed the pane to holds nothing.
  if (auto held = terminal.lock()) {
    // Stays empty when the hand-back carries no agent exit. The program is ended either way, only
    // without an exit code.
    std::optional<std::int32_t> code;
    if (seen.value->agent_exit) code = seen.value->agent_exit->code;
    held->end_program(code);
  }
  // The task is started even without hook tracking, because ending the program above does not
  // depend on it. Only the two steps below do.
  if (!hooks) co_return;
  // Awaited one after the other, so the interruption has been dealt with by the time the session
  // is forgotten.
  auto interrupting = hooks->interrupted(session);
  co_await std::move(interrupting);
  auto forgetting = hooks->forget(session);
  co_await std::move(forgetting);
}

}  // namespace

// Shared by readoption and by the later continuity upgrade, so both describe a pane in the same
// way. Only the account's identity goes into the context, not its home. A pane whose account did
// not resolve is recorded as running under an external account.
ContinuityContext pane_continuity_context(core::Uuid workspace, core::Uuid pane, domain::AgentEngine engine,
                                          const std::optional<agents::PaneAccount>& account,
                                          const std::filesystem::path& root,
                                          std::optional<std::vector<std::string>> directory) {
  return ContinuityContext{.root = root.string(),
                           .directory = std::move(directory),
                           .pane = pane,
                           .workspace = workspace,
                           .account = account ? persistence::AgentPaneAccount::managed(account->account)
                                              : persistence::AgentPaneAccount::external(),
                           .origin = persistence::AgentPaneOrigin::Native,
                           .engine = engine};
}

// Gives one session its tracking back in a fixed order: registration, then continuity, then the
// calls the host kept. The sweep below calls this while it holds attach_mutex, which keeps a
// reattach from registering the same session in between.
boost::asio::awaitable<void> TerminalManager::readopt_hooks(std::shared_ptr<platform::PersistentTerminalBackend> host,
                                                            core::Uuid session, core::Uuid workspace, core::Uuid pane,
                                                            domain::AgentEngine engine,
                                                            std::optional<std::filesystem::path> root) {
  std::shared_ptr<agents::TerminalHookTracking> hooks = hook_tracking();
  if (!hooks) {
    log_absent_service("hook_tracking", "readopt_hooks");
    co_return;
  }
  // Leaving here also leaves whatever the host kept for the session where it is, since it is taken
  // only further down.
  if (!tracks_hooks(engine)) co_return;
  // The pane's account as its session was bound (a reattach applies no
  // defaults); one that cannot be resolved leaves the pane without one.
  auto resolving = terminal_account(engine, pane, false);
  std::optional<agents::PaneAccount> account = co_await std::move(resolving);
  // The account and root are passed as they are, not moved, because the continuity step below
  // reads both again.
  auto readopting = hooks->readopt(session, pane, engine, account, root);
  co_await std::move(readopting);
  // Continuity needs a folder, a real workspace and a sink to write to. If one of them is missing,
  // the session is still registered and its retained calls are still handled.
  if (root && !workspace.is_nil() && continuity_sink()) {
    auto tracking = hooks->track_continuity(session, pane_continuity_context(workspace, pane, engine, account, *root));
    co_await std::move(tracking);
  }

  // Taken only after the registration above has finished, so the retained calls meet a session the
  // tracking already knows.
  auto taking = host->take_retained_hooks(session);
  std::vector<pty::RetainedHook> retained = co_await std::move(taking);
  if (retained.empty()) co_return;
  auto asking = host->hook_port();
  const std::optional<std::uint16_t> port = co_await std::move(asking);
  // Without the host's port nothing can vouch for the calls it kept.
  if (!port) co_return;
  // One call is awaited before the next begins, which keeps them in the order the host returned
  // them. Each raw call is moved out, so the list is used up by this loop.
  for (pty::RetainedHook& hook : retained) {
    auto handling = hooks->handle_retained(std::move(hook.raw), *port);
    co_await std::move(handling);
  }
}

// Runs one pass for a connection that is already up and one for each later change that shows the
// host connected. The manager is taken by value, so the task has its own handle for as long as it
// runs.
boost::asio::awaitable<void> TerminalManager::readopt_host_sessions_on_connect(
    TerminalManager manager, platform::HostConnectionWatch connections) {
  if (!connections) co_return;
  auto seen = connections->snapshot();
  for (;;) {
    // A change to "not connected" only leads to the next wait. The pass is awaited before that
    // wait, so passes of this task never overlap. The wait uses the version read before the pass,
    // so a reconnect during a long pass starts another one right after it.
    if (seen.value) {
      auto passing = manager.readopt_live_host_sessions();
      co_await std::move(passing);
    }
    // Only the wait is inside the try. An error thrown by the pass is not mistaken for the end of
    // the watch.
    try {
      auto waiting = connections->changed(seen.version);
      seen = co_await std::move(waiting);
    } catch (const boost::system::system_error&) {
      // The connection watch went away (or the task was cancelled).
      co_return;
    }
  }
}

// Goes through the sessions the host lists and returns how many were handed to readopt_hooks.
// Without tracking, a host or a list the result is 0, and the next connection gives another
// chance.
boost::asio::awaitable<std::size_t> TerminalManager::readopt_live_host_sessions() {
  std::shared_ptr<agents::TerminalHookTracking> hooks = hook_tracking();
  if (!hooks) co_return 0;
  // Start-up may still be deciding on the host path when the first
  // connection comes up.
  auto settling = settled_persistent_backend();
  std::shared_ptr<platform::PersistentTerminalBackend> host = co_await std::move(settling);
  if (!host) co_return 0;
  auto listing = host->list();
  auto listed = co_await std::move(listing);
  if (!listed) co_return 0;
  std::size_t readopted = 0;
  for (const pty::SessionInfo& info : *listed) {
    // A session handed back now runs a plain shell, so there is no agent left whose hooks could be
    // tracked.
    if (!info.alive || info.handed_back) continue;
    const std::optional<HostOwnerTag> tag = parse_host_owner_tag(info.owner_tag);
    if (!tag) continue;
    // The pointer refers into `tag`, which stays in the coroutine's frame until this iteration
    // ends. That keeps it valid across the waits below.
    const auto* pane = std::get_if<domain::TerminalOwner::WorkspaceLaunch>(&tag->owner.value);
    if (pane == nullptr || !tracks_hooks(pane->engine)) continue;
    // Resolved before the lock is taken, so reattaching panes are not held up by this lookup.
    auto rooting = launch_root(tag->owner);
    std::optional<std::filesystem::path> root = co_await std::move(rooting);
    // A pane reattaching at this moment and this pass never both register
    // the session.
    auto locking = state_->attach_mutex.lock();
    // Held over both the check and the readoption, then released at the end of the iteration. A
    // waiting reattach can therefore get its turn between two sessions.
    auto guard = co_await std::move(locking);
    // Checked only under the lock, since much can change during the waits above. An admitted
    // session was reattached first; a registered one may come from an earlier pass, for instance
    // before the host connection dropped and came back.
    if (quitting() || admitted(info.session_id) || hooks->is_registered(info.session_id)) continue;
    auto readopting =
        readopt_hooks(host, info.session_id, pane->workspace_id, pane->pane_id, pane->engine, std::move(root));
    co_await std::move(readopting);
    ++readopted;
  }
  if (readopted > 0) core::log_info("terminal_host.sessions_readopted", {{"readopted", readopted}});
  co_return readopted;
}

// Adds continuity to a host-held agent pane that has none yet. Calling it again for the same
// session changes nothing, because of the has_continuity check.
boost::asio::awaitable<void> TerminalManager::ensure_host_continuity(domain::TerminalOwner owner,
                                                                     const ManagedTerminal& terminal,
                                                                     core::Uuid session,
                                                                     std::optional<std::filesystem::path> root) {
  const auto* pane = std::get_if<domain::TerminalOwner::WorkspaceLaunch>(&owner.value);
  std::shared_ptr<agents::TerminalHookTracking> hooks = hook_tracking();
  // `terminal` is a reference and is read only here, before the first suspension. The caller has
  // to keep it alive until then.
  if (!root || !hooks || pane == nullptr || !terminal.persistent || !continuity_sink()) co_return;
  if (hooks->has_continuity(session)) co_return;
  const std::filesystem::path folder = *root;
  const domain::TerminalOwner::WorkspaceLaunch launch = *pane;
  auto resolving = terminal_account(launch.engine, launch.pane_id, false);
  std::optional<agents::PaneAccount> account = co_await std::move(resolving);
  auto tracking = hooks->track_continuity(
      session, pane_continuity_context(launch.workspace_id, launch.pane_id, launch.engine, account, folder));
  co_await std::move(tracking);
  core::log_info("terminal_host.continuity_upgraded");
}

// The session must be admitted before this is called: without an admitted terminal or a watch, no
// task is started.
void TerminalManager::retire_hooks_on_host_handback(core::Uuid session, platform::HandbackWatch handback) {
  std::shared_ptr<ManagedTerminal> terminal = admitted(session);
  if (terminal && handback) terminal->watch_handback(handback);
  std::shared_ptr<agents::TerminalHookTracking> hooks = hook_tracking();
  // Missing tracking is only logged. The task below still has to end the program once the agent is
  // gone.
  if (!hooks) log_absent_service("hook_tracking", "retire_hooks_on_host_handback");
  if (!terminal || !handback) return;
  // The terminal holds the task while the task gets only a weak pointer to the terminal, so
  // neither keeps the other alive.
  terminal->hold_handback_retirement(
      core::spawn(state_->executor, retire_on_handback(std::move(hooks), terminal, session, std::move(handback)),
                  {.name = "terminal.handback_retirement", .on_failure = {}}));
}

// Shared lookup behind the per-engine functions below. "No attachments installed" and "no account
// for this scope" both come back as an empty value, so callers cannot tell them apart.
boost::asio::awaitable<std::optional<agents::PaneAccount>> TerminalManager::terminal_account(domain::AgentEngine engine,
                                                                                             core::Uuid scope,
                                                                                             bool apply_defaults) {
  std::shared_ptr<agents::ProgramAttachments> attachments;
  {
    // The pointer is copied out and the lock released before the wait below. A std::mutex must not
    // be held across a suspension, as the coroutine may resume on another thread.
    std::lock_guard lock(state_->services_mutex);
    attachments = state_->program_attachments;
  }
  if (!attachments) co_return std::nullopt;
  auto resolving = attachments->terminal_account(engine, scope, apply_defaults);
  std::optional<agents::ProgramAccount> account = co_await std::move(resolving);
  if (!account) co_return std::nullopt;
  co_return agents::PaneAccount{.account = account->account, .home = std::move(account->home)};
}

// Another engine is no error: the result succeeds with an empty value. A caller can therefore ask
// without checking the engine first.
boost::asio::awaitable<ManagerResult<std::optional<agents::PaneAccount>>> TerminalManager::codex_account(
    domain::AgentEngine engine, core::Uuid scope, bool apply_defaults) {
  if (engine != domain::AgentEngine::Codex) co_return std::nullopt;
  auto resolving = terminal_account(engine, scope, apply_defaults);
  co_return co_await std::move(resolving);
}

boost::asio::awaitable<ManagerResult<std::optional<agents::PaneAccount>>> TerminalManager::claude_account(
    domain::AgentEngine engine, core::Uuid scope, bool apply_defaults) {
  if (engine != domain::AgentEngine::ClaudeCode) co_return std::nullopt;
  auto resolving = terminal_account(engine, scope, apply_defaults);
  co_return co_await std::move(resolving);
}

// Has three outcomes: an error, success with an empty value, or the account's home. The first test
// below looks at the result, the second at the optional inside it. A ClaudeCode engine, for
// example, ends at the second test.
boost::asio::awaitable<ManagerResult<std::optional<std::filesystem::path>>> TerminalManager::codex_home(
    domain::AgentEngine engine, core::Uuid scope) {
  auto resolving = codex_account(engine, scope);
  auto account = co_await std::move(resolving);
  if (!account) co_return std::unexpected(account.error());
  if (!*account) co_return std::nullopt;
  co_return (*account)->home;
}

// Mirrors codex_home for the other engine, so asking with Codex gives success with an empty value.
boost::asio::awaitable<ManagerResult<std::optional<std::filesystem::path>>> TerminalManager::claude_home(
    domain::AgentEngine engine, core::Uuid scope) {
  auto resolving = claude_account(engine, scope);
  auto account = co_await std::move(resolving);
  if (!account) co_return std::unexpected(account.error());
  if (!*account) co_return std::nullopt;
  co_return (*account)->home;
}

}  // namespace vz::terminals
