/*
 * Starts, rejoins and resumes the terminals behind workspace panes, and launches whole groups of
 * panes at once. A single pane start looks for a live session first, then takes spawn_mutex_ and
 * looks again, then tries ssh, then a persistent session, and only then spawns a new process and
 * admits it to the manager. Agent panes get a resume decision from stored or carried-over records
 * before they spawn. Group launches run one at a time under launch_mutex_ and are remembered by
 * request id, so a repeated request gets its existing panes back.
 */
#include "terminals/commands/workspace_terminals.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "agents/discovery/agent_executable.hpp"
#include "domain/agent/agent_resume.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/json/json_codec.hpp"
#include "libs/core/log.hpp"
#include "persistence/agents/agent_pane_continuity.hpp"
#include "persistence/legacy_import/legacy_agent_panes.hpp"
#include "terminals/manager/agents/agent_terminal_input.hpp"
#include "terminals/manager/agents/continuity_sink.hpp"
#include "terminals/manager/agents/transcript_check.hpp"

namespace vz::terminals {
namespace {

using terminals::TerminalRestoreOutcome;
using terminals::TerminalStartResult;

constexpr domain::CommandError kResumeNewer{
    "terminal_resume_newer", "A newer Velmora saved this pane's conversation. Update Velmora to reopen it."};
constexpr domain::CommandError kRecordUnreadable{
    "terminal_resume_unavailable", "This pane's saved conversation couldn't be read. Try again in a moment."};
// Answered when a stored record is marked for attention; the pane is then not started.
constexpr domain::CommandError kResumeFailed{"terminal_resume_failed",
                                             "This conversation didn't reopen last time. Resume to try again, or "
                                             "start fresh and keep it in the pane menu."};
// Covers both a carried record that fails to load and one whose session id gives no resume
// arguments.
constexpr domain::CommandError kCarriedUnreadable{
    "terminal_resume_unavailable", "This pane's saved conversation couldn't be read. Close the pane to start fresh."};
constexpr domain::CommandError kCarriedMismatch{"invalid_request", "The terminal request is invalid."};

// Keeps the specific error for the page and picks a coarse kind beside it: kCarriedMismatch has
// the code "invalid_request" and becomes InvalidRequest, while kResumeNewer and the others become
// Unavailable.
PaneStartFailure own_failure(const domain::CommandError& error) {
  const core::PlatformError kind =
      error.code == "invalid_request" ? core::PlatformError::InvalidRequest : core::PlatformError::Unavailable;
  return PaneStartFailure{.kind = kind, .own = error};
}

// Why a pane without any stored record starts fresh.
terminals::FreshStartReason first_start_reason(domain::AgentEngine engine) {
  switch (engine) {
    case domain::AgentEngine::ClaudeCode:
      return terminals::FreshStartReason::NoConversation;
    case domain::AgentEngine::Codex:
      return terminals::FreshStartReason::BeforeFirstReply;
    default:
      return terminals::FreshStartReason::ProviderNotResumable;
  }
}

// A shell in `root`, without arguments or environment of its own (shell
// integration adds them once it exists).
pty::TerminalLaunch shell_launch(const platform::ShellDescriptor& shell, const std::filesystem::path& root,
                                 terminals::TerminalSize size) {
  return pty::TerminalLaunch{.executable = shell.executable,
                             .arguments = {},
                             .working_directory = root.string(),
                             .environment = {},
                             .columns = size.columns,
                             .rows = size.rows};
}

namespace codec = core::codec;

// An engine by its id, which the page reads as text.
struct LaunchedEngineCodec {
  using value_type = domain::AgentEngine;
  std::expected<domain::AgentEngine, core::JsonError> read(const core::Json& value, const std::string& path) const {
    return domain::read_agent_engine(value, path);
  }
  core::Json write(domain::AgentEngine engine) const { return domain::to_json(engine); }
  void typescript(codec::TypeScript& ts) const { ts.append("c.string"); }
};

constexpr auto kLaunchedSlot = codec::record<WorkspaceLaunchTerminalSlot>(
    "LaunchedWorkspaceTerminal", codec::field("index", &WorkspaceLaunchTerminalSlot::index),
    codec::field("sessionId", &WorkspaceLaunchTerminalSlot::session_id),
    codec::field("paneId", &WorkspaceLaunchTerminalSlot::pane_id),
    codec::field("engine", &WorkspaceLaunchTerminalSlot::engine, LaunchedEngineCodec{}),
    codec::field("displayName", &WorkspaceLaunchTerminalSlot::display_name),
    codec::field("roleLabel", &WorkspaceLaunchTerminalSlot::role_label),
    codec::field("workTitle", &WorkspaceLaunchTerminalSlot::work_title));

constexpr auto kLaunchReply = codec::record<LaunchWorkspaceTerminalsReply>(
    "LaunchWorkspaceTerminalsReply", codec::field("requestId", &LaunchWorkspaceTerminalsReply::request_id),
    codec::field("attachedToExisting", &LaunchWorkspaceTerminalsReply::attached_to_existing),
    codec::field("slots", &LaunchWorkspaceTerminalsReply::slots, codec::array_of(codec::nested(kLaunchedSlot))));

// Only a managed account has an id to pin; the other kinds of account give nothing.
std::optional<core::Uuid> managed_account(const persistence::AgentPaneAccount& account) {
  if (const auto* managed = std::get_if<persistence::AgentPaneAccount::Managed>(&account.value)) return managed->id;
  return std::nullopt;
}

// For failures that have no message of their own; the kind alone tells the caller what went wrong.
std::unexpected<PaneStartFailure> pane_failure(core::PlatformError kind) {
  return std::unexpected(PaneStartFailure{.kind = kind, .own = std::nullopt});
}

}  // namespace

core::Bytes agent_prompt_input(std::string_view prompt) { return terminals::autopilot_injection(prompt); }

VZ_DESCRIBE(kLaunchReply)

void WorkspaceTerminals::remember_ssh_workspace(core::Uuid workspace_id, persistence::SshWorkspace workspace) {
  // Writers take the lock exclusively while lookups share it. Remembering a workspace again
  // replaces its earlier connection.
  std::unique_lock lock(ssh_mutex_);
  ssh_workspaces_.insert_or_assign(workspace_id, std::move(workspace));
}

std::optional<persistence::SshWorkspace> WorkspaceTerminals::ssh_workspace(core::Uuid workspace_id) const {
  std::shared_lock lock(ssh_mutex_);
  auto it = ssh_workspaces_.find(workspace_id);
  if (it == ssh_workspaces_.end()) return std::nullopt;
  // Hands out a copy, so the caller can hold it across awaits after the lock is released and a
  // later replacement doesn't change it.
  return it->second;
}

// ---------------------------------------------------------------------------
// Single panes

boost::asio::awaitable<StartResult<std::optional<TerminalStartResult>>> WorkspaceTerminals::attach_admitted(
    core::Uuid session, const domain::TerminalOwner& owner, terminals::TerminalSize size,
    const std::filesystem::path* continuity_root) {
  std::shared_ptr<terminals::ManagedTerminal> terminal = manager_.admitted(session);
  // Three outcomes have to be told apart: an error ends the start, an empty optional means no such
  // session is admitted and the caller should go on, and a value is the finished answer.
  if (!terminal) co_return std::optional<TerminalStartResult>();
  auto attaching = manager_.attach_existing(owner, terminal, session, size);
  auto attached = co_await std::move(attaching);
  if (!attached) co_return std::unexpected(attached.error());
  // Only agent-capable pane starts pass a root here; plain shells leave it null and skip the
  // continuity step.
  if (continuity_root != nullptr) {
    auto continuing = manager_.ensure_host_continuity(owner, *terminal, session, *continuity_root);
    co_await std::move(continuing);
  }
  co_return std::optional<TerminalStartResult>(std::move(*attached));
}

// Answers with a live session if there is one, and otherwise spawns a shell under the spawn lock.
// Refuses a nil session, an owner that is not a plain workspace shell, and an owner the domain
// finds invalid, all before any other work.
boost::asio::awaitable<StartResult<TerminalStartResult>> WorkspaceTerminals::start_workspace_shell(
    core::Uuid session, domain::TerminalOwner owner, std::filesystem::path root, terminals::TerminalSize size) {
  // Points into `owner`, so `owner` may be moved away only after the last use of `shell`.
  const auto* shell = std::get_if<domain::TerminalOwner::Workspace>(&owner.value);
  if (session.is_nil() || shell == nullptr || !domain::terminal_owner_is_valid(owner)) {
    co_return std::unexpected(core::PlatformError::InvalidRequest);
  }
  // Looks without the lock, so that rejoining a running terminal need not wait for another pane's
  // spawn.
  auto first_look = attach_admitted(session, owner, size);
  auto attached = co_await std::move(first_look);
  if (!attached) co_return std::unexpected(attached.error());
  if (*attached) co_return std::move(**attached);

  auto locking = spawn_mutex_.lock();
  // Held until this coroutine ends, which keeps the second look, the spawn and the admission
  // together as one step for starts that take this lock.
  auto spawn_guard = co_await std::move(locking);
  // Looked up again because another start of the same session may have been admitted while this
  // one waited for the lock. Without it, two requests for one session could each spawn a shell.
  auto second_look = attach_admitted(session, owner, size);
  attached = co_await std::move(second_look);
  if (!attached) co_return std::unexpected(attached.error());
  if (*attached) co_return std::move(**attached);

  // Decided before any local reattach or spawn, so a pane of an ssh workspace never falls through
  // to a shell on this machine.
  if (auto remote = ssh_workspace(shell->workspace_id)) {
    auto starting = start_ssh_pane(session, std::move(owner), std::move(*remote), size);
    co_return co_await std::move(starting);
  }

  auto reattaching = manager_.reattach_persistent(session, root, owner, size);
  terminals::JoinOutcome reattached = co_await std::move(reattaching);
  // An error ends the start here; only an empty answer, meaning nothing was rejoined, lets it go
  // on to a new shell.
  if (!reattached) co_return std::unexpected(reattached.error());
  if (*reattached) co_return std::move(**reattached);

  // WSL exists only on Windows: a WSL profile has nowhere to run here.
  if (std::holds_alternative<domain::TerminalPreference::Wsl>(shell->profile.value)) {
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  auto resolving = manager_.resolve_native_shell(shell->profile);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  pty::TerminalLaunch launch = shell_launch(*resolved, root, size);
  auto spawning = manager_.spawn_shell(std::move(launch), owner, session);
  auto spawned = co_await std::move(spawning);
  // The spawn error is handed on rather than returned, and the recovery's answer, a joined session
  // or an error, becomes the reply.
  if (!spawned) {
    auto recovering = manager_.recover_host_spawn(owner, root, session, size, spawned.error());
    co_return co_await std::move(recovering);
  }
  auto replaying = manager_.cold_replay(owner, session);
  std::optional<core::Bytes> screen = co_await std::move(replaying);
  // Noted now because `screen` is moved into the admission below.
  const bool replayed = screen.has_value();
  auto admitting = manager_.admit(terminals::AdmitArguments{.session = std::move(spawned->session),
                                                            .session_id = session,
                                                            .owner = std::move(owner),
                                                            .wsl_distribution = std::nullopt,
                                                            .startup_input = std::nullopt,
                                                            .replay = std::move(screen),
                                                            .size = size,
                                                            .persistent = spawned->persistent});
  auto admitted = co_await std::move(admitting);
  // The user sees the old screen's text but the process behind it is new, and this outcome tells
  // the page so. Without a replayed screen nothing was restored and the field is left as it is.
  if (admitted && replayed) admitted->restore = TerminalRestoreOutcome{.kind = TerminalRestoreOutcome::Kind::NewShell};
  co_return admitted;
}

// Decides how a pane with no running session should start. A shell gets no decision at all; an
// agent pane uses its stored record if it matches, else a carried-over record, else a fresh start
// with a reason. A failure here holds the pane back, so a saved conversation that can't be read is
// not silently replaced by a new one.
boost::asio::awaitable<std::expected<std::optional<terminals::ResumeDecision>, PaneStartFailure>>
WorkspaceTerminals::prepare_cold_launch(persistence::PersistenceService persistence, core::Uuid workspace_id,
                                        core::Uuid pane_id, domain::AgentEngine engine, std::filesystem::path root) {
  using Decision = std::optional<terminals::ResumeDecision>;
  if (engine == domain::AgentEngine::Terminal) co_return Decision();
  auto loading = persistence::load_agent_pane_continuity(persistence, pane_id);
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    // Kept apart from other read errors because trying again won't help: the record was written by
    // a newer version and needs an update.
    if (loaded.error().kind() == domain::AppErrorKind::UnsupportedSchema) {
      co_return std::unexpected(own_failure(kResumeNewer));
    }
    core::log_warn("agent_pane_continuity.record_unreadable", {});
    co_return std::unexpected(own_failure(kRecordUnreadable));
  }
  std::optional<persistence::AgentPaneContinuity> record = std::move(*loaded);
  // A record of another workspace or engine is treated as if none were stored, and the lookup goes
  // on to carried-over records. A carried record with the same mismatch is refused further down.
  if (record && (record->workspace_id != workspace_id || record->engine != engine)) {
    core::log_warn("agent_pane_continuity.record_mismatch", {});
    record.reset();
  }
  if (record) {
    // Checked before the account is pinned or the disk is looked at: a resume that failed last
    // time is not repeated by an ordinary start.
    if (record->attention) co_return std::unexpected(own_failure(kResumeFailed));
    auto resuming = resume_recorded(std::move(*record), pane_id, std::move(root));
    co_return co_await std::move(resuming);
  }
  auto carrying = persistence::load_legacy_agent_pane(persistence, pane_id);
  auto carried = co_await std::move(carrying);
  if (!carried) co_return std::unexpected(own_failure(kCarriedUnreadable));
  // A successful load with no record, unlike a failed one, means the pane has no saved
  // conversation in either place.
  if (!*carried) {
    terminals::ResumeDecision fresh;
    fresh.reason = first_start_reason(engine);
    co_return Decision(std::move(fresh));
  }
  if ((*carried)->workspace_id != workspace_id || (*carried)->engine != engine) {
    co_return std::unexpected(own_failure(kCarriedMismatch));
  }
  auto resuming = resume_carried(std::move(**carried), pane_id, std::move(root));
  co_return co_await std::move(resuming);
}

// Finds the home folder of the account a pane should run under. An empty path inside a successful
// answer means no particular home, while a refusal comes back with its own message.
boost::asio::awaitable<std::expected<std::optional<std::filesystem::path>, PaneStartFailure>>
WorkspaceTerminals::pin_pane_account(domain::AgentEngine engine, core::Uuid pane_id, std::optional<core::Uuid> account,
                                     bool account_removed) {
  // Counts as settled unless the object asked below says otherwise, so a missing one does not
  // block the pin.
  AccountsContext context{.claude = claude_accounts_, .codex = codex_accounts_, .managed_accounts_settled = true};
  std::shared_ptr<ManagedAccountsSettled> settled;
  {
    // The lock covers only this fetch and is released before the await, since the coroutine may
    // resume on another thread. The shared pointer then keeps the object alive while it is asked.
    std::lock_guard lock(accounts_mutex_);
    settled = accounts_settled_.lock();
  }
  if (settled) {
    auto asking = settled->settled();
    context.managed_accounts_settled = co_await std::move(asking);
  }
  auto pinning = terminals::pin_pane_account(pane_id, std::move(context), engine, account, account_removed);
  auto pinned = co_await std::move(pinning);
  if (!pinned) co_return std::unexpected(own_failure(pinned.error()));
  co_return std::move(*pinned);
}

// Gives nothing when the resume may go on and a failure when the pane must be held. `decision` is
// a reference into the caller's frame, so the caller has to await this before using or moving it.
boost::asio::awaitable<std::optional<PaneStartFailure>> WorkspaceTerminals::check_resume(
    terminals::ResumeDecision& decision, domain::AgentEngine engine, bool strict) {
  std::shared_ptr<terminals::ContinuitySink> sink = manager_.continuity_sink();
  // Without a sink no transcript check is made, and the decision stands as it is.
  if (!sink) co_return std::nullopt;
  auto checking = terminals::check_transcript(*sink, decision, engine, strict);
  std::optional<domain::CommandError> refused = co_await std::move(checking);
  if (!refused) co_return std::nullopt;
  co_return own_failure(*refused);
}

// Builds the resume decision from a stored record: account first, then launch arguments and
// folder, then the transcript check. The caller has already matched the record's workspace and
// engine.
boost::asio::awaitable<std::expected<std::optional<terminals::ResumeDecision>, PaneStartFailure>>
WorkspaceTerminals::resume_recorded(persistence::AgentPaneContinuity record, core::Uuid pane_id,
                                    std::filesystem::path root) {
  using Decision = std::optional<terminals::ResumeDecision>;
  // The record's own account, which may have been removed since; without a
  // conversation to resume a refusal holds nothing back (the launch resolves
  // its account again and answers for itself).
  auto pinning = pin_pane_account(record.engine, pane_id, managed_account(record.account), true);
  auto home = co_await std::move(pinning);
  // With a conversation, starting under the wrong account could not reopen it, so the refusal
  // holds the pane. Without one the start goes on and `account_home` stays unset.
  if (!home && record.conversation) co_return std::unexpected(std::move(home.error()));
  std::shared_ptr<terminals::ContinuitySink> sink = manager_.continuity_sink();
  // Asked only after the account check, so a pane held back above returns before the user's choice
  // is taken from the sink.
  const bool chose_fresh = sink && sink->take_chose_fresh(pane_id);
  // The recorded folder is looked at on disk: on the blocking pool.
  auto looking = [&record, &root] { return terminals::native_launch(record, root); };
  std::optional<terminals::ResumeDecision> launched;
  if (sink) {
    // The callable refers to `record` and `root` in this coroutine's frame, so the run has to be
    // awaited before either goes away.
    auto blocking = core::run_blocking(sink->blocking(), looking);
    auto looked = co_await std::move(blocking);
    if (looked) launched = std::move(*looked);
  }
  // Falls back to looking on the current task when there is no sink or the pool gave no answer, so
  // a decision is made in each case.
  terminals::ResumeDecision decision = launched ? std::move(*launched) : looking();
  // Drops only what would reopen the conversation; the rest of the decision, such as its folder,
  // stays as the record gave it.
  if (chose_fresh) {
    decision.args.clear();
    decision.conversation.reset();
  }
  // Applies only when nothing will be resumed. A record with no current conversation but two
  // earlier ones in its history gives Archived, whereas a pane that does resume keeps the reason
  // it had.
  if (decision.args.empty() && (chose_fresh || !record.history.empty())) {
    decision.reason = terminals::FreshStartReason::Archived;
  }
  // `home` may hold an empty path, which is copied as such; after a refusal the field is left
  // alone.
  if (home) decision.account_home = *home;
  // A confirmed conversation is checked strictly, one that was merely seen is not. Worked out from
  // the record rather than the decision, which the fresh choice above may have cleared.
  const bool strict =
      record.conversation && record.conversation->state == persistence::AgentConversationState::Confirmed;
  auto checking = check_resume(decision, record.engine, strict);
  if (std::optional<PaneStartFailure> refused = co_await std::move(checking)) co_return std::unexpected(*refused);
  co_return Decision(std::move(decision));
}

// Builds the same kind of decision from a record carried over from the earlier app. It differs
// from resume_recorded in that an account refusal holds the pane even when there is no
// conversation.
boost::asio::awaitable<std::expected<std::optional<terminals::ResumeDecision>, PaneStartFailure>>
WorkspaceTerminals::resume_carried(persistence::LegacyAgentPane carried, core::Uuid pane_id,
                                   std::filesystem::path root) {
  using Decision = std::optional<terminals::ResumeDecision>;
  auto pinning = pin_pane_account(carried.engine, pane_id, managed_account(carried.account), false);
  auto home = co_await std::move(pinning);
  if (!home) co_return std::unexpected(std::move(home.error()));
  terminals::ResumeDecision decision;
  // Marks where the decision came from, so it can be told apart from one made from a stored
  // record.
  decision.origin = persistence::AgentPaneOrigin::SwiftMigration;
  decision.account_home = *home;
  if (carried.provider_session) {
    auto arguments = domain::resume_arguments(carried.engine, *carried.provider_session);
    // A session id the engine's argument builder refuses holds the pane, rather than starting a
    // new conversation in its place.
    if (!arguments) co_return std::unexpected(own_failure(kCarriedUnreadable));
    decision.args = std::move(*arguments);
    decision.conversation = carried.provider_session;
  } else {
    decision.reason = first_start_reason(carried.engine);
  }
  // The folder is looked at on disk: on the blocking pool. One not kept is
  // handed on marked so, and the launch starts at the root.
  auto containing = [&root, &carried] { return terminals::contained_directory(root, carried.directory); };
  // The callable reads `root` and `carried` by reference from this frame, so it is awaited before
  // the function moves on. If the pool gives no answer, the folder stays unset.
  if (std::shared_ptr<terminals::ContinuitySink> sink = manager_.continuity_sink()) {
    auto blocking = core::run_blocking(sink->blocking(), containing);
    auto contained = co_await std::move(blocking);
    if (contained) decision.directory = std::move(*contained);
  } else {
    decision.directory = containing();
  }
  // True only when a folder was recorded but not kept. A carried "src" that can't be used under
  // the root sets it; an empty carried folder doesn't, because nothing was asked for.
  decision.directory_missing = !decision.directory && !carried.directory.empty();
  // Without a session there is no transcript to look for, so the fresh decision is returned at
  // once.
  if (!carried.provider_session) co_return Decision(std::move(decision));
  // A carried conversation was never confirmed here: a missing transcript
  // starts the pane fresh rather than holding it.
  auto checking = check_resume(decision, carried.engine, false);
  if (std::optional<PaneStartFailure> refused = co_await std::move(checking)) co_return std::unexpected(*refused);
  co_return Decision(std::move(decision));
}

// Starts or rejoins one pane of a workspace launch. The steps match start_workspace_shell, but the
// root is made canonical first, continuity is kept up on attach, and a cold start may resume a
// saved conversation. Failures are PaneStartFailure, which can carry a message of their own.
boost::asio::awaitable<std::expected<TerminalStartResult, PaneStartFailure>> WorkspaceTerminals::start_workspace_pane(
    persistence::PersistenceService persistence, core::Uuid session, domain::TerminalOwner owner,
    std::filesystem::path root, std::optional<std::string> wsl_distribution, terminals::TerminalSize size) {
  const auto* pane = std::get_if<domain::TerminalOwner::WorkspaceLaunch>(&owner.value);
  if (session.is_nil() || pane == nullptr || !domain::terminal_owner_is_valid(owner)) {
    co_return pane_failure(core::PlatformError::InvalidRequest);
  }
  std::optional<std::filesystem::path> canonical = terminals::canonical_workspace_root(root);
  // A root that can't be resolved is refused before any session is touched; the later steps all
  // use the canonical path.
  if (!canonical) co_return pane_failure(core::PlatformError::InvalidRequest);

  // The pointer refers to `canonical` in this coroutine's frame, which stays alive while the call
  // is awaited.
  auto first_look = attach_admitted(session, owner, size, &*canonical);
  auto attached = co_await std::move(first_look);
  if (!attached) co_return pane_failure(attached.error());
  if (*attached) co_return std::move(**attached);

  auto locking = spawn_mutex_.lock();
  // Still held during start_cold_pane below, because that call is awaited here.
  auto spawn_guard = co_await std::move(locking);
  // The same second look as for shells: a start of this session that held the lock before may have
  // admitted it.
  auto second_look = attach_admitted(session, owner, size, &*canonical);
  attached = co_await std::move(second_look);
  if (!attached) co_return pane_failure(attached.error());
  if (*attached) co_return std::move(**attached);

  // `pane` is read before `owner` is moved into the ssh start. Such a pane gets no resume decision
  // and no local reattach.
  if (auto remote = ssh_workspace(pane->workspace_id)) {
    auto starting = start_ssh_pane(session, std::move(owner), std::move(*remote), size);
    auto started = co_await std::move(starting);
    if (!started) co_return pane_failure(started.error());
    co_return std::move(*started);
  }

  auto reattaching = manager_.reattach_persistent(session, *canonical, owner, size);
  terminals::JoinOutcome reattached = co_await std::move(reattaching);
  if (!reattached) co_return pane_failure(reattached.error());
  if (*reattached) co_return std::move(**reattached);

  // The last step, so everything can be moved in: each earlier branch that used `owner` or
  // `canonical` has already returned.
  auto cold = start_cold_pane(std::move(persistence), session, std::move(owner), std::move(*canonical),
                              std::move(wsl_distribution), size);
  co_return co_await std::move(cold);
}

// Starts a pane for which no running session was found. Runs inside start_workspace_pane's hold on
// the spawn lock and relies on its checks, which is why the owner's alternative is dereferenced
// without a test. The order is plan, replayed screen, spawn, admission.
boost::asio::awaitable<std::expected<TerminalStartResult, PaneStartFailure>> WorkspaceTerminals::start_cold_pane(
    persistence::PersistenceService persistence, core::Uuid session, domain::TerminalOwner owner,
    std::filesystem::path canonical, std::optional<std::string> wsl_distribution, terminals::TerminalSize size) {
  // Points into `owner` and is read up to the restore outcome below, so `owner` must not be moved
  // before the admission.
  const auto* pane = std::get_if<domain::TerminalOwner::WorkspaceLaunch>(&owner.value);
  auto planning =
      prepare_cold_launch(std::move(persistence), pane->workspace_id, pane->pane_id, pane->engine, canonical);
  auto plan = co_await std::move(planning);
  // A held pane ends here, before any process has been started.
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  auto replaying = manager_.cold_replay(owner, session);
  // Fetched before the spawn, so the earlier screen is read before the new process can write
  // output of its own.
  std::optional<core::Bytes> screen = co_await std::move(replaying);
  const bool replayed = screen.has_value();
  auto starting = spawn_workspace_slot(SlotArguments{.root = canonical,
                                                     .session_id = session,
                                                     .workspace_id = pane->workspace_id,
                                                     .pane_id = pane->pane_id,
                                                     .wsl_distribution = std::move(wsl_distribution),
                                                     .size = size,
                                                     .engine = pane->engine,
                                                     .decision = std::move(*plan)});
  auto started = co_await std::move(starting);
  if (!started) {
    // The spawn may have set up hook tracking under this session id; it is dropped before the
    // recovery below uses the same id.
    if (auto hooks = manager_.hook_tracking()) {
      auto forgetting = hooks->forget(session);
      co_await std::move(forgetting);
    }
    // May still give a usable session, so the original error is passed along and the recovery
    // decides what the caller sees.
    auto recovering = manager_.recover_host_spawn(owner, canonical, session, size, started.error());
    auto recovered = co_await std::move(recovering);
    if (!recovered) co_return pane_failure(recovered.error());
    co_return std::move(*recovered);
  }
  // The outcome reported by the spawn wins. NewShell is filled in only for a plain shell whose old
  // screen was replayed, since an agent pane with an old screen is not a new shell.
  std::optional<TerminalRestoreOutcome> restore = started->restore;
  if (!restore && replayed && pane->engine == domain::AgentEngine::Terminal) {
    restore = TerminalRestoreOutcome{.kind = TerminalRestoreOutcome::Kind::NewShell};
  }
  // Taken out first because the watch is armed only once the admission has succeeded.
  platform::HandbackWatch handback = std::move(started->handback);
  auto admitting = manager_.admit(terminals::AdmitArguments{.session = std::move(started->session),
                                                            .session_id = session,
                                                            .owner = std::move(owner),
                                                            .wsl_distribution = started->wsl_distribution,
                                                            .startup_input = std::nullopt,
                                                            .replay = std::move(screen),
                                                            .size = size,
                                                            .persistent = started->persistent,
                                                            .program = std::move(started->program)});
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return pane_failure(admitted.error());
  // After the admission, so the watch refers to a session the manager knows; a null watch means
  // there is nothing to follow.
  if (handback) manager_.retire_hooks_on_host_handback(session, std::move(handback));
  admitted->restore = restore;
  co_return std::move(*admitted);
}

// ---------------------------------------------------------------------------
// Pane slots

boost::asio::awaitable<StartResult<SlotStart>> WorkspaceTerminals::spawn_native_shell(std::filesystem::path root,
                                                                                      core::Uuid session,
                                                                                      domain::TerminalOwner owner,
                                                                                      terminals::TerminalSize size,
                                                                                      bool may_use_host) {
  // Named: the resolution holds a reference to it until it is awaited.
  const domain::TerminalPreference profile{domain::TerminalPreference::Default{}};
  auto resolving = manager_.resolve_native_shell(profile);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  pty::TerminalLaunch launch = shell_launch(*resolved, root, size);
  // The manager's spawn decides whether the shell is persistent and reports it back. The other
  // branch goes straight to the native backend, and its session is never persistent.
  if (may_use_host) {
    auto spawning = manager_.spawn_shell(std::move(launch), std::move(owner), session);
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(spawned.error());
    co_return SlotStart{.session = std::move(spawned->session),
                        .persistent = spawned->persistent,
                        .wsl_distribution = std::nullopt,
                        .restore = std::nullopt,
                        .handback = nullptr};
  }
  // Run through the manager's bounded spawn rather than awaited directly, as a backend spawn could
  // otherwise hold up this start without limit.
  auto spawning = manager_.bounded_spawn("terminal", manager_.native_backend()->spawn(std::move(launch)));
  platform::SessionResult spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(spawned.error());
  co_return SlotStart{.session = std::move(*spawned),
                      .persistent = false,
                      .wsl_distribution = std::nullopt,
                      .restore = std::nullopt,
                      .handback = nullptr};
}

// Finds the engine's program on this machine and starts it in the pane. The decision, if any, is
// passed on untouched, so resuming and fresh starts share this path.
boost::asio::awaitable<StartResult<SlotStart>> WorkspaceTerminals::spawn_native_agent(SlotArguments arguments) {
  auto discovering = manager_.discover_native_agents();
  auto report = co_await std::move(discovering);
  if (!report) co_return std::unexpected(report.error());
  // Not installed here, and no WSL distribution to look in on this system.
  const agents::ResolvedAgentExecutable* executable = (*report)->find(arguments.engine);
  if (executable == nullptr) co_return std::unexpected(core::PlatformError::Unavailable);
  auto spawning = manager_.spawn_agent_slot(terminals::AgentSlotLaunch{.root = arguments.root,
                                                                       .session_id = arguments.session_id,
                                                                       .workspace_id = arguments.workspace_id,
                                                                       .pane_id = arguments.pane_id,
                                                                       .engine = arguments.engine,
                                                                       .size = arguments.size,
                                                                       .executable = executable->canonical_path(),
                                                                       .shim = executable->shim(),
                                                                       .search_path = executable->launch_path(),
                                                                       .decision = std::move(arguments.decision)});
  auto spawned = co_await std::move(spawning);
  if (!spawned) co_return std::unexpected(spawned.error());
  co_return SlotStart{.session = std::move(spawned->session),
                      .persistent = spawned->persistent,
                      .wsl_distribution = std::nullopt,
                      .restore = spawned->restore,
                      .handback = std::move(spawned->handback),
                      .program = std::move(spawned->program)};
}

// Sends a slot to the agent or shell spawner by its engine. What comes back is not yet admitted:
// the caller has to pass the session to the manager or it never becomes a pane.
boost::asio::awaitable<StartResult<SlotStart>> WorkspaceTerminals::spawn_workspace_slot(SlotArguments arguments) {
  // WSL exists only on Windows: an agent pane with a configured distribution
  // goes on to the programs of this machine, a shell has nowhere to run.
  if (arguments.engine != domain::AgentEngine::Terminal) {
    auto starting = spawn_native_agent(std::move(arguments));
    co_return co_await std::move(starting);
  }
  if (arguments.wsl_distribution) co_return std::unexpected(core::PlatformError::Unavailable);
  domain::TerminalOwner owner{
      domain::TerminalOwner::WorkspaceLaunch{arguments.workspace_id, arguments.pane_id, arguments.engine}};
  bool may_use_host = false;
  // A nil workspace id never uses the persistent backend, and for such a slot its startup isn't
  // waited for either.
  if (!arguments.workspace_id.is_nil()) {
    auto settling = manager_.settled_persistent_backend();
    // co_await binds tighter than the comparison, so it is the awaited backend that is tested
    // against null.
    may_use_host = co_await std::move(settling) != nullptr;
  }
  auto spawning =
      spawn_native_shell(arguments.root, arguments.session_id, std::move(owner), arguments.size, may_use_host);
  co_return co_await std::move(spawning);
}

// ---------------------------------------------------------------------------
// Workspace launches

void WorkspaceTerminals::prune_launches() {
  // The live ids are read before launches_mutex_ is taken, so the manager is never called with
  // that lock held.
  const std::vector<core::Uuid> ids = manager_.session_ids();
  const std::set<core::Uuid> live(ids.begin(), ids.end());
  std::lock_guard lock(launches_mutex_);
  std::erase_if(launches_, [&](const auto& entry) {
    const auto& started = entry.second.started;
    // Drops an entry only when none of its panes lives. With three panes and one still live it
    // stays, so repeating the request is refused; with none live it goes, and the same request id
    // launches anew.
    return std::none_of(started.begin(), started.end(),
                        [&](const WorkspaceLaunchTerminalSlot& slot) { return live.contains(slot.session_id); });
  });
}

// Answers a request id seen before: nothing for a new id, the first launch's panes when all are
// live, otherwise an error. launch() holds launch_mutex_ around this call, so no other launch can
// add an entry in between.
std::optional<StartResult<LaunchOutcome>> WorkspaceTerminals::repeated_launch(const LaunchArguments& arguments) {
  const std::vector<core::Uuid> ids = manager_.session_ids();
  const std::set<core::Uuid> live(ids.begin(), ids.end());
  std::lock_guard lock(launches_mutex_);
  auto it = launches_.find(arguments.request_id);
  if (it == launches_.end()) return std::nullopt;
  const LaunchEntry& entry = it->second;
  // The id alone isn't enough. Reusing it with another workspace, other slots or another size is
  // an invalid request, not a repeat.
  if (entry.workspace_id != arguments.workspace_id || entry.slots != arguments.slots || entry.size != arguments.size) {
    return std::unexpected(core::PlatformError::InvalidRequest);
  }
  const bool all_live =
      std::all_of(entry.started.begin(), entry.started.end(),
                  [&](const WorkspaceLaunchTerminalSlot& slot) { return live.contains(slot.session_id); });
  // A launch with some panes gone can be neither returned as whole nor started again beside the
  // live ones.
  if (!all_live) return std::unexpected(core::PlatformError::Unavailable);
  return LaunchOutcome{.slots = entry.started, .attached_to_existing = true};
}

// Starts one pane of a launch and admits it. `arguments` and `slot` are references into the
// caller's frame, so launch() awaits each call before it goes on.
boost::asio::awaitable<StartResult<WorkspaceLaunchTerminalSlot>> WorkspaceTerminals::start_launch_slot(
    const LaunchArguments& arguments, std::optional<persistence::SshWorkspace> remote,
    const WorkspaceLaunchSlot& slot) {
  // Both ids are new for each attempt, so a slot never rejoins an existing session and needs no
  // look for one.
  const core::Uuid session = core::Uuid::v4();
  const core::Uuid pane = core::Uuid::v4();
  domain::TerminalOwner owner{domain::TerminalOwner::WorkspaceLaunch{arguments.workspace_id, pane, slot.engine}};
  // Over ssh the prompt goes into the remote command itself.
  auto starting = remote ? spawn_ssh_slot(*remote, slot.engine, slot.prompt, arguments.size)
                         : spawn_workspace_slot(SlotArguments{.root = arguments.root,
                                                              .session_id = session,
                                                              .workspace_id = arguments.workspace_id,
                                                              .pane_id = pane,
                                                              .wsl_distribution = arguments.wsl_distribution,
                                                              .size = arguments.size,
                                                              .engine = slot.engine,
                                                              .decision = std::nullopt});
  auto started = co_await std::move(starting);
  std::optional<core::PlatformError> failure;
  if (started) {
    std::optional<core::Bytes> startup;
    // Only for local panes: typing the prompt as well would send it to the remote program a second
    // time. Shell text and agent text are turned into input by different functions.
    if (slot.prompt && !remote) {
      startup = slot.engine == domain::AgentEngine::Terminal ? terminals::shell_command_input(*slot.prompt)
                                                             : agent_prompt_input(*slot.prompt);
    }
    platform::HandbackWatch handback = std::move(started->handback);
    auto admitting = manager_.admit(terminals::AdmitArguments{.session = std::move(started->session),
                                                              .session_id = session,
                                                              .owner = std::move(owner),
                                                              .wsl_distribution = started->wsl_distribution,
                                                              .startup_input = std::move(startup),
                                                              .replay = std::nullopt,
                                                              .size = arguments.size,
                                                              .persistent = started->persistent,
                                                              .program = std::move(started->program)});
    auto admitted = co_await std::move(admitting);
    // An admission failure is noted rather than returned, so it passes through the same cleanup as
    // a failed spawn.
    if (!admitted) {
      failure = admitted.error();
    } else if (handback) {
      manager_.retire_hooks_on_host_handback(session, std::move(handback));
    }
  } else {
    failure = started.error();
  }
  // Hook tracking is dropped under the id made above; nobody else knows that id, so nothing could
  // clear it later.
  if (failure) {
    if (auto hooks = manager_.hook_tracking()) {
      auto forgetting = hooks->forget(session);
      co_await std::move(forgetting);
    }
    co_return std::unexpected(*failure);
  }
  // The slot's titles and index are handed back with the new ids, so the page can match each
  // terminal to its seat.
  co_return WorkspaceLaunchTerminalSlot{.display_name = slot.display_name,
                                        .role_label = slot.role_label,
                                        .work_title = slot.work_title,
                                        .session_id = session,
                                        .pane_id = pane,
                                        .engine = slot.engine,
                                        .index = slot.index};
}

// Starts all panes of a request or none of them. Checks the request, waits for its turn, answers a
// repeat from memory, checks the terminal limit and then starts the slots one after another.
boost::asio::awaitable<StartResult<LaunchOutcome>> WorkspaceTerminals::launch(LaunchArguments arguments) {
  const bool valid = !arguments.request_id.is_nil() && !arguments.workspace_id.is_nil() && !arguments.slots.empty() &&
                     arguments.slots.size() <= kMaxLaunchSeats && arguments.size.columns >= 2 &&
                     arguments.size.rows >= 1;
  if (!valid) co_return std::unexpected(core::PlatformError::InvalidRequest);
  std::optional<std::filesystem::path> root = terminals::canonical_workspace_root(arguments.root);
  if (!root) co_return std::unexpected(core::PlatformError::InvalidRequest);
  // Replaced by the canonical path here, so every slot starts from the same resolved folder.
  arguments.root = std::move(*root);

  // Held to the end of the launch. If the page sends one request twice, the second waits here and
  // then finds the first one's entry, instead of starting a second set of panes.
  auto locking = launch_mutex_.lock();
  auto launch_guard = co_await std::move(locking);
  // Must run before the lookup: an entry whose panes have all ended would otherwise answer
  // Unavailable instead of letting the launch run again.
  prune_launches();
  if (auto repeated = repeated_launch(arguments)) co_return std::move(*repeated);
  // The whole launch is counted before any pane starts. With a limit of 12 and 9 live sessions, 3
  // slots make 12 and pass, while 4 make 13 and are refused.
  if (manager_.session_ids().size() + arguments.slots.size() > max_terminals_) {
    co_return std::unexpected(core::PlatformError::Unavailable);
  }
  // Read once for the whole launch, so its panes can't end up split between two connections if the
  // workspace is remembered again meanwhile.
  const std::optional<persistence::SshWorkspace> remote = ssh_workspace(arguments.workspace_id);

  std::vector<WorkspaceLaunchTerminalSlot> started;
  for (const WorkspaceLaunchSlot& slot : arguments.slots) {
    auto starting = start_launch_slot(arguments, remote, slot);
    auto one = co_await std::move(starting);
    if (one) {
      started.push_back(std::move(*one));
      continue;
    }
    // All or nothing: the panes already started are ended again.
    for (const WorkspaceLaunchTerminalSlot& done : started) {
      // The result is dropped on purpose: the caller is told why the slot failed, not how the
      // cleanup went.
      auto ending = manager_.terminate_any(done.session_id);
      (void)co_await std::move(ending);
    }
    co_return std::unexpected(one.error());
  }
  {
    std::lock_guard lock(launches_mutex_);
    // Recorded only once every slot has started, so a failed launch leaves no entry and its
    // request id can be tried again. `started` is copied here because the reply below moves it.
    launches_.insert_or_assign(arguments.request_id, LaunchEntry{.workspace_id = arguments.workspace_id,
                                                                 .slots = arguments.slots,
                                                                 .started = started,
                                                                 .size = arguments.size});
  }
  co_return LaunchOutcome{.slots = std::move(started), .attached_to_existing = false};
}

}  // namespace vz::terminals
