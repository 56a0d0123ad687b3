// The terminal manager's side of terminals the terminal host holds: joining
// a pane to its running host session, a second view of an admitted terminal,
// the saved screen of a session that ended uncleanly, and the notes of a
// host that did not answer.

#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "libs/pty_host/handback_terminal.hpp"
#include "terminals/manager/agents/agent_terminal_input.hpp"
#include "terminals/manager/host_owner_tag.hpp"
#include "terminals/manager/terminal_manager.hpp"
#include "terminals/manager/terminal_manager_state.hpp"

namespace vz::terminals {
namespace {

bool is_launch_of(const domain::TerminalOwner& owner, domain::AgentEngine engine) {
  const auto* launch = std::get_if<domain::TerminalOwner::WorkspaceLaunch>(&owner.value);
  return launch != nullptr && launch->engine == engine;
}

TerminalStartResult joined(core::Uuid session) {
  return TerminalStartResult{.session_id = session, .attached_to_existing = true, .restore = std::nullopt, .host = {}};
}

// Resizes to `size` and records it; a failure is ignored (the pane keeps the
// host's size).
boost::asio::awaitable<void> resize_recorded(ManagedTerminal& terminal, TerminalSize size) {
  auto resizing = terminal.session->resize(size.columns, size.rows);
  if (co_await std::move(resizing)) terminal.set_size(size);
}

// Brings a reattached live terminal from the host's size `held` to the
// pane's `size`, so that its program redraws for the pane.
boost::asio::awaitable<void> redraw_at(ManagedTerminal& terminal, TerminalSize size, TerminalSize held) {
  auto locking = terminal.assist_channels.lock();
  auto guard = co_await std::move(locking);
  // The same size again would not make the program redraw: pass through one
  // row less first.
  if (size.rows >= 2 && size == held) {
    co_await resize_recorded(terminal, TerminalSize{size.columns, static_cast<std::uint16_t>(size.rows - 1)});
  }
  co_await resize_recorded(terminal, size);
}

// True when the host's session belongs to `owner`; a session of another
// owner (or of none) is let go again at once.
boost::asio::awaitable<bool> held_for(platform::PersistentTerminalBackend& host, core::Uuid session,
                                      platform::PersistentAttach& held, std::optional<HostOwnerTag> tag,
                                      const domain::TerminalOwner& owner) {
  if (tag && tag->owner == owner) co_return true;
  held.session.reset();
  auto releasing = host.release(session);
  co_await std::move(releasing);
  core::log_warn("terminal_host.owner_mismatch", {});
  co_return false;
}

TerminalStartResult reattached(core::Uuid session) {
  TerminalStartResult result = joined(session);
  result.restore = TerminalRestoreOutcome{.kind = TerminalRestoreOutcome::Kind::Reattached,
                                          .reason = FreshStartReason::NoConversation};
  return result;
}

// A view joins the terminal again. The reads that the view before it left
// in flight are answered first (the one waiting is woken, and none waits
// longer than a read's wait), so that what comes next reaches the joining
// view. Then a terminal whose host keeps its screen draws that screen again,
// at its size now: the output was written for the sizes of its day, and a
// line the program fitted to an earlier width lands in pieces at another.
// Any other terminal re-delivers the output ring.
boost::asio::awaitable<void> replay_to_joining_view(ManagedTerminal& terminal) {
  terminal.notice_change();
  auto locking = terminal.output_mutex.lock();
  auto reads_answered = co_await std::move(locking);
  if (!terminal.session->redraw_screen()) terminal.replay_pending.store(true);
}

}  // namespace

void TerminalManager::note_host_unreachable(core::Uuid session) {
  std::lock_guard lock(state_->notes_mutex);
  if (state_->host_unreachable.size() >= kMaxHostUnreachableNotes) state_->host_unreachable.clear();
  state_->host_unreachable.insert(session);
}

bool TerminalManager::take_host_unreachable(core::Uuid session) {
  std::lock_guard lock(state_->notes_mutex);
  return state_->host_unreachable.erase(session) > 0;
}

boost::asio::awaitable<std::optional<std::filesystem::path>> TerminalManager::launch_root(
    const domain::TerminalOwner& owner) {
  // Only Claude Code and Codex panes of a workspace have hook sessions tied
  // to a root. (An SSH workspace has no local root: its source answers none.)
  const auto* pane = std::get_if<domain::TerminalOwner::WorkspaceLaunch>(&owner.value);
  if (pane == nullptr ||
      (pane->engine != domain::AgentEngine::ClaudeCode && pane->engine != domain::AgentEngine::Codex)) {
    co_return std::nullopt;
  }
  std::shared_ptr<WorkspaceRoots> roots;
  {
    std::lock_guard lock(state_->services_mutex);
    roots = state_->roots;
  }
  if (!roots) co_return std::nullopt;
  auto looking = roots->local_root(pane->workspace_id);
  std::optional<std::filesystem::path> root = co_await std::move(looking);
  if (!root) co_return std::nullopt;
  co_return canonical_workspace_root(*root);
}

// A running Claude Code program of a managed account holds its lease again;
// one whose account was signed out meanwhile keeps running without.
boost::asio::awaitable<agents::ProgramLife> TerminalManager::reattached_lease(core::Uuid session, bool alive,
                                                                              const HostOwnerTag& tag,
                                                                              const domain::TerminalOwner& owner) {
  if (!alive || !tag.account || !is_launch_of(owner, domain::AgentEngine::ClaudeCode)) co_return agents::ProgramLife{};
  auto leasing = agents::adopt(program_attachments(), {.purpose = agents::ProgramPurpose::AgentTerminal,
                                                       .engine = domain::AgentEngine::ClaudeCode,
                                                       .id = session,
                                                       .account = tag.account});
  auto leased = co_await std::move(leasing);
  if (leased) co_return std::move(*leased);
  core::log_warn("claude_accounts.reattached_lease_refused", {});
  co_return agents::ProgramLife{};
}

boost::asio::awaitable<JoinOutcome> TerminalManager::reattach_persistent(core::Uuid session,
                                                                         std::optional<std::filesystem::path> root,
                                                                         domain::TerminalOwner owner,
                                                                         std::optional<TerminalSize> size) {
  if (!may_be_host_held(owner) || quitting()) co_return std::optional<TerminalStartResult>();
  auto settling = settled_persistent_backend();
  std::shared_ptr<platform::PersistentTerminalBackend> host = co_await std::move(settling);
  if (!host || quitting()) co_return std::optional<TerminalStartResult>();

  auto attaching = host->attach(session);
  auto attached = co_await std::move(attaching);
  if (!attached) {
    if (attached.error() == core::PlatformError::InvalidRequest) co_return std::unexpected(attached.error());
    core::log_warn("terminal_host.attach_failed", {});
    note_host_unreachable(session);
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  if (!*attached) co_return std::optional<TerminalStartResult>();
  platform::PersistentAttach held = std::move(**attached);

  const std::optional<HostOwnerTag> tag = parse_host_owner_tag(held.owner_tag);
  auto checking = held_for(*host, session, held, tag, owner);
  if (!co_await std::move(checking)) co_return std::unexpected(core::PlatformError::InvalidRequest);
  auto leasing = reattached_lease(session, held.alive, *tag, owner);
  agents::ProgramLife program = co_await std::move(leasing);
  const auto* pane = std::get_if<domain::TerminalOwner::WorkspaceLaunch>(&owner.value);
  if (held.alive && pane != nullptr) {
    auto readopting = readopt_hooks(host, session, pane->workspace_id, pane->pane_id, pane->engine, root);
    co_await std::move(readopting);
  }

  auto admitting = admit(AdmitArguments{.session = std::move(held.session),
                                        .session_id = session,
                                        .owner = owner,
                                        .wsl_distribution = std::nullopt,
                                        .startup_input = std::nullopt,
                                        .replay = std::move(held.replay),
                                        .size = TerminalSize{held.columns, held.rows},
                                        .persistent = true,
                                        .program = std::move(program)});
  auto admitted_result = co_await std::move(admitting);
  if (!admitted_result) {
    if (auto hooks = hook_tracking()) {
      auto forgetting = hooks->forget(session);
      co_await std::move(forgetting);
    }
    co_return std::unexpected(admitted_result.error());
  }
  if (held.alive && pane != nullptr) retire_hooks_on_host_handback(session, std::move(held.handback));
  if (held.alive && size) {
    if (std::shared_ptr<ManagedTerminal> terminal = admitted(session)) {
      co_await redraw_at(*terminal, *size, TerminalSize{held.columns, held.rows});
    }
  }
  core::log_info("terminal_host.reattached", {{"alive", held.alive}});
  co_return reattached(session);
}

boost::asio::awaitable<ManagerResult<TerminalStartResult>> TerminalManager::attach_existing(
    const domain::TerminalOwner& owner, std::shared_ptr<ManagedTerminal> terminal, core::Uuid session,
    TerminalSize size) {
  if (!(terminal->owner == owner) || terminal->terminating.load()) {
    co_return std::unexpected(core::PlatformError::InvalidRequest);
  }
  auto locking = terminal->assist_channels.lock();
  auto guard = co_await std::move(locking);
  if (terminal->size() != size) {
    auto resizing = terminal->session->resize(size.columns, size.rows);
    auto resized = co_await std::move(resizing);
    if (resized) {
      terminal->set_size(size);
    } else if (resized.error() != core::PlatformError::Unavailable) {
      co_return std::unexpected(resized.error());
    }
  }
  auto replaying = replay_to_joining_view(*terminal);
  co_await std::move(replaying);
  co_return joined(session);
}

ManagerResult<TerminalStartResult> TerminalManager::observe_existing(core::Uuid session,
                                                                     const domain::TerminalOwner& owner,
                                                                     ManagedTerminal& terminal) const {
  if (!(terminal.owner == owner) || terminal.terminating.load()) {
    return std::unexpected(core::PlatformError::InvalidRequest);
  }
  return joined(session);
}

boost::asio::awaitable<JoinOutcome> TerminalManager::observe_and_continue(core::Uuid session,
                                                                          domain::TerminalOwner owner,
                                                                          std::shared_ptr<ManagedTerminal> terminal,
                                                                          std::optional<std::filesystem::path> root) {
  auto result = observe_existing(session, owner, *terminal);
  if (!result) co_return std::unexpected(result.error());
  auto replaying = replay_to_joining_view(*terminal);
  co_await std::move(replaying);
  auto continuing = ensure_host_continuity(owner, *terminal, session, root);
  co_await std::move(continuing);
  co_return std::optional<TerminalStartResult>(std::move(*result));
}

boost::asio::awaitable<JoinOutcome> TerminalManager::attach_only(core::Uuid session, domain::TerminalOwner owner) {
  auto rooting = launch_root(owner);
  std::optional<std::filesystem::path> root = co_await std::move(rooting);
  if (std::shared_ptr<ManagedTerminal> terminal = admitted(session)) {
    auto observing = observe_and_continue(session, owner, terminal, root);
    co_return co_await std::move(observing);
  }
  auto locking = state_->attach_mutex.lock();
  auto guard = co_await std::move(locking);
  if (std::shared_ptr<ManagedTerminal> terminal = admitted(session)) {
    auto observing = observe_and_continue(session, owner, terminal, root);
    co_return co_await std::move(observing);
  }
  auto reattaching = reattach_persistent(session, std::move(root), std::move(owner), std::nullopt);
  co_return co_await std::move(reattaching);
}

boost::asio::awaitable<std::optional<core::Bytes>> TerminalManager::cold_replay(const domain::TerminalOwner& owner,
                                                                                core::Uuid session) {
  std::shared_ptr<platform::PersistentTerminalBackend> host = persistent_backend();
  if (!may_be_host_held(owner) || !host) co_return std::nullopt;
  auto reading = host->unclean_screen(session);
  std::optional<core::Bytes> screen = co_await std::move(reading);
  if (!screen) co_return std::nullopt;
  screen->insert(screen->end(), pty::kHandbackResetSequence.begin(), pty::kHandbackResetSequence.end());
  core::log_info("terminal_host.cold_replay", {});
  co_return screen;
}

boost::asio::awaitable<ManagerResult<TerminalStartResult>> TerminalManager::recover_host_spawn(
    domain::TerminalOwner owner, std::optional<std::filesystem::path> root, core::Uuid session, TerminalSize size,
    core::PlatformError spawn_error) {
  const bool recoverable =
      spawn_error == core::PlatformError::OperationFailed || spawn_error == core::PlatformError::ShortcutConflict;
  if (!recoverable || !may_be_host_held(owner) || !persistent_backend()) co_return std::unexpected(spawn_error);
  auto reattaching = reattach_persistent(session, std::move(root), std::move(owner), size);
  JoinOutcome outcome = co_await std::move(reattaching);
  if (!outcome) co_return std::unexpected(outcome.error());
  if (!*outcome) co_return std::unexpected(spawn_error);
  core::log_info("terminal_host.spawn_recovered_by_attach", {});
  co_return std::move(**outcome);
}

boost::asio::awaitable<std::optional<std::unordered_set<core::Uuid>>> TerminalManager::held_session_ids() {
  constexpr int kListTries = 3;
  constexpr auto kListRetryDelay = std::chrono::milliseconds(500);
  const std::vector<core::Uuid> own = session_ids();
  std::unordered_set<core::Uuid> held(own.begin(), own.end());
  auto settling = settled_persistent_backend();
  std::shared_ptr<platform::PersistentTerminalBackend> host = co_await std::move(settling);
  if (!host) co_return held;
  for (int attempt = 0; attempt < kListTries; ++attempt) {
    if (attempt > 0) {
      auto waiting = state_->clock.sleep_for(kListRetryDelay);
      co_await std::move(waiting);
    }
    auto listing = host->list();
    auto listed = co_await std::move(listing);
    if (!listed) continue;
    for (const pty::SessionInfo& info : *listed) held.insert(info.session_id);
    co_return held;
  }
  co_return std::nullopt;
}

}  // namespace vz::terminals
