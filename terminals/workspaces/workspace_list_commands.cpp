/*
 * These commands change, show or read out entries of the workspace list. Move, rename and pin
 * differ only in the store call and log line they hand to `edit_list`, which runs the refusals,
 * the locking and the effect in one fixed order and answers the new list. Removal and reveal both
 * start from `read_listed`, which returns the entry together with the running effect, so the
 * caller decides how long that effect lasts: removal ends it before its dialog, reveal keeps it to
 * the end. Copying a path leaves the work to the store and only supplies a way to begin session
 * effects.
 */
#include "terminals/workspaces/workspace_list_commands.hpp"

#include <functional>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "domain/shell/auth_service_error.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/log.hpp"
#include "libs/process/child_reaper.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "persistence/workspaces/workspace_registry.hpp"
#include "platform/desktop/dialog_answer.hpp"
#include "platform/desktop/reveal_directory.hpp"

namespace vz::terminals::workspaces {
namespace {

// The code matches the busy answer of the folder picker; only the wording speaks of a dialog.
constexpr domain::CommandError kDialogBusy{"workspace_picker_busy",
                                           "Finish the open workspace dialog before trying again."};
constexpr domain::CommandError kNotListed{"invalid_request", "The workspace is not in the list."};
constexpr domain::CommandError kNameTooLong{"invalid_request", "Use a workspace name of 255 characters or fewer."};
constexpr domain::CommandError kConfirmationFailed{"confirmation_failed",
                                                   "Velmora could not complete the workspace confirmation."};
constexpr domain::CommandError kRemoteFolder{"invalid_request", "Remote folders can't be revealed on this computer."};
// Used for three findings: the entry is marked unavailable, its root cannot be resolved, or the
// opener reports the folder as invalid.
constexpr domain::CommandError kFolderUnavailable{
    "workspace_folder_unavailable",
    "This folder was moved, renamed or deleted, so it can't be shown. Add it again from its new location."};
constexpr domain::CommandError kNoFileManager{"workspace_reveal_unavailable",
                                              "No file manager is available to show this folder."};
constexpr domain::CommandError kRevealFailed{"workspace_reveal_failed",
                                             "The file manager could not show this folder. Try again."};

// Counts bytes, not characters: 255 characters of four UTF-8 bytes each take 1,020 bytes and still
// pass this bound.
constexpr std::size_t kMaxNameBytes = 1'084;

using Summaries = persistence::DbResult<std::vector<domain::WorkspaceSummary>>;
// One store change that answers the list after it.
using ListEdit = std::function<boost::asio::awaitable<Summaries>(persistence::PersistenceService)>;

// What every list command works with: the store, the desk's locks and the
// signed-in session.
struct ListCommandParts {
  // Shared ownership keeps these objects alive for as long as a command's frame holds the parts,
  // across every suspension.
  std::shared_ptr<persistence::PersistenceService> persistence;
  std::shared_ptr<WorkspaceDesk> desk;
  std::shared_ptr<const account::SessionLeases> session;
  std::shared_ptr<account::AuthenticatedResources> resources;
};

// The schema is judged first, because the other fields of an unknown schema mean nothing certain:
// version 2 with a nil workspace answers unsupported_schema.
std::optional<domain::CommandFailure> frame_refusal(std::uint16_t schema, const core::Uuid& workspace) {
  if (schema != 1) return domain::CommandFailure(kUnsupportedSchema);
  if (workspace.is_nil()) return domain::CommandFailure(kWorkspaceIdInvalid);
  return std::nullopt;
}

// One list edit: the request's schema and workspace, the command's own
// refusal (checked after those), the store's change and its log line.
struct ListEditCall {
  // Zero is not an accepted schema, so a call that leaves this field out is refused instead of
  // running.
  std::uint16_t schema = 0;
  core::Uuid workspace;
  // Worked out by the caller beforehand but reported only after the schema and workspace checks,
  // so those keep precedence.
  std::optional<domain::CommandFailure> own_refusal;
  // Runs under the list lock and inside the effect, at most once for a call.
  ListEdit edit;
  // Runs only after the store reported success, so the log holds no edits that failed.
  std::function<void()> logged;
};

// The list-edit frame: the refusals, then the list lock, the session's
// lease and one effect around the store's change.
boost::asio::awaitable<ListReply> edit_list(ListCommandParts parts, ListEditCall call) {
  // Both kinds of refusal come before the lock, so a bad request does not queue behind other
  // edits.
  if (auto refusal = frame_refusal(call.schema, call.workspace)) co_return std::unexpected(std::move(*refusal));
  if (call.own_refusal) co_return std::unexpected(std::move(*call.own_refusal));
  auto locking = parts.desk->list_lock.lock();
  core::AsyncMutex::Guard list = co_await std::move(locking);
  // The lease is issued after the wait for the lock, so an edit still in the queue holds neither a
  // lease nor an effect.
  auto entitled = account::EntitledCommand::issue(parts.session);
  auto beginning = entitled.begin_effect(*parts.resources);
  auto effect = co_await std::move(beginning);
  // Returning here also gives the list lock back, through its guard.
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  auto editing = call.edit(*parts.persistence);
  auto listed = co_await std::move(editing);
  // The effect ends as soon as the store has answered, failed or not; the list lock is held until
  // the coroutine returns.
  effect->release();
  if (!listed) co_return std::unexpected(domain::CommandFailure(listed.error()));
  call.logged();
  co_return std::move(*listed);
}

// The name checks of a rename, before the store sees the name.
std::optional<domain::CommandFailure> name_refusal(const std::string& name) {
  // Tested before normalizing, so an overlong name is turned away by its size alone.
  if (name.size() > kMaxNameBytes) return domain::CommandFailure(kNameTooLong);
  // Only the verdict is used. The normalized text is dropped, and the store is given the name as
  // it was sent.
  if (auto normalized = persistence::workspace_store::normalize_workspace_name(name); !normalized) {
    return domain::CommandFailure(normalized.error());
  }
  return std::nullopt;
}

// A listed workspace's entry, read inside a session effect that goes on
// while the caller keeps it.
struct ListedUnderEffect {
  // Moving this struct moves the running effect with it; letting the struct go ends the effect.
  account::AuthenticatedEffect effect;
  domain::WorkspaceSummary entry;
};

// The arguments are references, so the caller must keep the parts and the command alive until the
// result has been awaited. Both callers hold them in their own frames.
boost::asio::awaitable<std::expected<ListedUnderEffect, domain::CommandFailure>> read_listed(
    const ListCommandParts& parts, account::EntitledCommand& entitled, core::Uuid workspace) {
  auto beginning = entitled.begin_effect(*parts.resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  auto reading = persistence::listed_workspace(*parts.persistence, workspace);
  auto listed = co_await std::move(reading);
  if (!listed) co_return std::unexpected(domain::CommandFailure(listed.error()));
  // A store that answered without an entry differs from a store that failed: the workspace is
  // unknown or no longer in the list.
  if (!*listed) co_return std::unexpected(domain::CommandFailure(kNotListed));
  // The effect is handed over still running. On each failure above it ends with this coroutine
  // instead.
  co_return ListedUnderEffect{std::move(*effect), std::move(**listed)};
}

// The confirmed removal's second step: the list lock and a new effect
// around hiding the workspace.
boost::asio::awaitable<std::expected<bool, domain::CommandFailure>> hide_confirmed(const ListCommandParts& parts,
                                                                                   account::EntitledCommand& entitled,
                                                                                   core::Uuid workspace) {
  // Taken only now, after the user has confirmed, so other list edits were free to run while the
  // dialog was open.
  auto locking = parts.desk->list_lock.lock();
  core::AsyncMutex::Guard list = co_await std::move(locking);
  // The effect that read the name has ended long since, and the session may have ended during the
  // dialog, so the right to act is asked for anew.
  auto beginning = entitled.begin_effect(*parts.resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  auto hiding = persistence::hide_workspace_from_list(*parts.persistence, workspace);
  auto hidden = co_await std::move(hiding);
  if (!hidden) co_return std::unexpected(domain::CommandFailure(hidden.error()));
  // Written while the list lock is still held, so the line comes before any edit that was waiting
  // for this one.
  core::log_info("workspace.hidden_from_list", {{"workspace_id", workspace.to_string()}});
  // This function answers true or a failure; the false of a declined removal comes from its
  // caller.
  co_return true;
}

// The session's effects as the copy-path body of the store begins them.
class EntitledEffects final : public persistence::SessionEffectGate {
 public:
  // The lease is issued on construction, before the store begins its work, and lasts as long as
  // this object.
  EntitledEffects(std::shared_ptr<const account::SessionLeases> session,
                  std::shared_ptr<account::AuthenticatedResources> resources)
      : entitled_(account::EntitledCommand::issue(std::move(session))), resources_(std::move(resources)) {}

  // Each call begins a separate effect under the one lease, so the store can let an effect go and
  // ask for another later.
  boost::asio::awaitable<std::expected<std::unique_ptr<Effect>, domain::CommandError>> begin_effect() override {
    auto beginning = entitled_.begin_effect(*resources_);
    auto effect = co_await std::move(beginning);
    // The interface reports a bare `CommandError`, so only that part of the session's refusal is
    // passed on.
    if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()).error);
    // The caller owns the effect through the returned pointer; destroying the pointer's object
    // ends it.
    co_return std::make_unique<HeldEffect>(std::move(*effect));
  }

 private:
  // Gives the session's effect the type the store's interface expects, and does nothing but keep
  // it alive.
  struct HeldEffect final : Effect {
    explicit HeldEffect(account::AuthenticatedEffect held) : effect(std::move(held)) {}
    account::AuthenticatedEffect effect;
  };
  // One command for all effects this object begins, so they all rest on the same lease.
  account::EntitledCommand entitled_;
  std::shared_ptr<account::AuthenticatedResources> resources_;
};

// Translates the opener's failure for the user. An invalid request is read as a missing folder,
// because the folder is what the opener was asked to show.
domain::CommandError reveal_answer(core::PlatformError failure) {
  switch (failure) {
    case core::PlatformError::InvalidRequest:
      return kFolderUnavailable;
    case core::PlatformError::Unavailable:
      return kNoFileManager;
    case core::PlatformError::OperationFailed:
    // Not a result one expects from opening a folder, but listed so that the switch names its
    // cases without a default label, and a compiler can then warn about a new one.
    case core::PlatformError::ShortcutConflict:
      return kRevealFailed;
  }
  // Reached only by a value outside the cases above; it gets the general answer.
  return kRevealFailed;
}

}  // namespace

boost::asio::awaitable<ListReply> move_workspace(std::shared_ptr<persistence::PersistenceService> persistence,
                                                 std::shared_ptr<WorkspaceDesk> desk,
                                                 std::shared_ptr<const account::SessionLeases> session,
                                                 std::shared_ptr<account::AuthenticatedResources> resources,
                                                 MoveWorkspaceRequest request) {
  // Copied out because both closures below need the values after this function has handed them
  // over.
  const core::Uuid id = request.workspace_id;
  const std::uint32_t to = request.to_index;
  auto editing = edit_list(
      {std::move(persistence), std::move(desk), std::move(session), std::move(resources)},
      {.schema = request.supported_schema_version,
       .workspace = id,
       .own_refusal = std::nullopt,
       .edit = [id, to](persistence::PersistenceService store) { return persistence::move_workspace(store, id, to); },
       .logged =
           [id, to] {
             core::log_info("workspace.moved", {{"workspace_id", id.to_string()}, {"to_index", to}});
           }});
  co_return co_await std::move(editing);
}

boost::asio::awaitable<ListReply> rename_workspace(std::shared_ptr<persistence::PersistenceService> persistence,
                                                   std::shared_ptr<WorkspaceDesk> desk,
                                                   std::shared_ptr<const account::SessionLeases> session,
                                                   std::shared_ptr<account::AuthenticatedResources> resources,
                                                   RenameWorkspaceRequest request) {
  const core::Uuid id = request.workspace_id;
  // Must come before the name is moved into the edit below, or the check would look at a
  // moved-from string. A refusal found here waits in the call until the schema and workspace have
  // been checked.
  auto refusal = name_refusal(request.name);
  auto editing = edit_list(
      {std::move(persistence), std::move(desk), std::move(session), std::move(resources)},
      {.schema = request.supported_schema_version,
       .workspace = id,
       .own_refusal = std::move(refusal),
       .edit = [id, name = std::move(request.name)](
                   persistence::PersistenceService store) { return persistence::rename_workspace(store, id, name); },
       .logged =
           [id] {
             // The new name is left out of the log; only the workspace's id is written.
             core::log_info("workspace.renamed", {{"workspace_id", id.to_string()}});
           }});
  co_return co_await std::move(editing);
}

boost::asio::awaitable<ListReply> set_workspace_pinned(std::shared_ptr<persistence::PersistenceService> persistence,
                                                       std::shared_ptr<WorkspaceDesk> desk,
                                                       std::shared_ptr<const account::SessionLeases> session,
                                                       std::shared_ptr<account::AuthenticatedResources> resources,
                                                       SetWorkspacePinnedRequest request) {
  const core::Uuid id = request.workspace_id;
  // The wanted state, not a toggle: sending the same request twice asks the store for the same
  // state twice.
  const bool pinned = request.pinned;
  auto editing =
      edit_list({std::move(persistence), std::move(desk), std::move(session), std::move(resources)},
                {.schema = request.supported_schema_version,
                 .workspace = id,
                 .own_refusal = std::nullopt,
                 .edit =
                     [id, pinned](persistence::PersistenceService store) {
                       return persistence::set_workspace_pinned(store, id, pinned);
                     },
                 .logged =
                     [id, pinned] {
                       core::log_info("workspace.pinned", {{"workspace_id", id.to_string()}, {"pinned", pinned}});
                     }});
  co_return co_await std::move(editing);
}

boost::asio::awaitable<std::expected<bool, domain::CommandFailure>> remove_workspace_from_list(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<WorkspaceDesk> desk,
    std::shared_ptr<platform::Dialogs> dialogs, std::shared_ptr<const account::SessionLeases> session,
    std::shared_ptr<account::AuthenticatedResources> resources, WorkspaceFolderRequest request) {
  // Checked before the dialog lock, so a malformed request gets its own refusal even while another
  // dialog is open.
  if (auto refusal = frame_refusal(request.supported_schema_version, request.workspace_id)) {
    co_return std::unexpected(std::move(*refusal));
  }
  // Declared before the dialog guard and so destroyed after it, which keeps the desk, and the lock
  // inside it, alive until the guard has let go.
  const ListCommandParts parts{std::move(persistence), std::move(desk), std::move(session), std::move(resources)};
  // Held to the end of the command, through the confirmation and the hiding, so no second dialog
  // can open before the list has changed.
  std::optional<core::AsyncMutex::Guard> dialog = parts.desk->dialog_lock.try_lock();
  if (!dialog) co_return std::unexpected(domain::CommandFailure(kDialogBusy));
  auto entitled = account::EntitledCommand::issue(parts.session);

  // Outlives the block below, which exists to bound the first effect; the name is all that is
  // carried out of it.
  std::string name;
  {
    auto reading = read_listed(parts, entitled, request.workspace_id);
    auto listed = co_await std::move(reading);
    // A workspace that is no longer listed is refused here, before the user is asked about it.
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    name = std::move(listed->entry.display_name);
  }  // The effect ends before the dialog opens.

  // Kept in this frame until the answer arrives, since the dialog replies through its sender.
  platform::DialogAnswer<bool> confirmed;
  dialogs->confirm_action(
      platform::ConfirmRequest{.kind = platform::MessageKind::Info,
                               .title = "Remove \"" + name + "\" from the list?",
                               .text = "Project files, saved sessions and chat history are kept. Running sessions "
                                       "continue. Add the same folder again to restore this entry; for SSH, reconnect "
                                       "with the same host, user, port and folder.",
                               .confirm_label = "Remove from list",
                               .cancel_label = "Cancel"},
      confirmed.sender());
  auto receiving = confirmed.received();
  const std::optional<bool> answer = co_await std::move(receiving);
  // Three outcomes are kept apart: no answer is an error, a declined dialog is a success of false,
  // and a confirmed one goes on to the hiding.
  if (!answer) co_return std::unexpected(domain::CommandFailure(kConfirmationFailed));
  if (!*answer) co_return false;
  // Works by id, so a rename made while the dialog was open changes nothing about which entry is
  // hidden.
  auto hiding = hide_confirmed(parts, entitled, request.workspace_id);
  co_return co_await std::move(hiding);
}

boost::asio::awaitable<std::expected<std::monostate, domain::CommandFailure>> reveal_workspace(
    std::shared_ptr<persistence::PersistenceService> persistence, std::shared_ptr<WorkspaceDesk> desk,
    std::shared_ptr<const account::SessionLeases> session, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<core::BlockingPool> blocking, std::shared_ptr<pty::ChildReaper> reaper,
    WorkspaceFolderRequest request) {
  // This command opens no dialog and edits no list, so it takes neither of the desk's locks.
  if (auto refusal = frame_refusal(request.supported_schema_version, request.workspace_id)) {
    co_return std::unexpected(std::move(*refusal));
  }
  const ListCommandParts parts{std::move(persistence), std::move(desk), std::move(session), std::move(resources)};
  // Held until the answer: a sign-out waits for the file manager to start.
  auto entitled = account::EntitledCommand::issue(parts.session);
  // `listed` carries the effect, so it has to stay in scope until the end. Narrowing its scope
  // would let a sign-out finish while the folder is still being opened.
  auto reading = read_listed(parts, entitled, request.workspace_id);
  auto listed = co_await std::move(reading);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // An SSH workspace has no folder here, so it is turned away before its root is resolved.
  if (listed->entry.ssh) co_return std::unexpected(domain::CommandFailure(kRemoteFolder));
  if (!listed->entry.available) co_return std::unexpected(domain::CommandFailure(kFolderUnavailable));

  // The entry's flag only rules folders out. The path itself is resolved now, and this can still
  // find that the folder has gone.
  auto resolving = persistence::resolve_workspace_root(*parts.persistence, request.workspace_id, parts.desk->home);
  auto root = co_await std::move(resolving);
  if (!root) {
    const domain::AppErrorKind kind = root.error().kind();
    // These two kinds become the message that tells the user to add the folder again; other errors
    // keep their own code and text.
    if (kind == domain::AppErrorKind::WorkspaceMissing || kind == domain::AppErrorKind::Filesystem) {
      co_return std::unexpected(domain::CommandFailure(kFolderUnavailable));
    }
    co_return std::unexpected(domain::CommandFailure(root.error()));
  }
  // The file manager's opener is started by the reaper and waited for on
  // the blocking pool.
  auto opening = core::run_blocking(*blocking, [folder = std::move(*root), opener = parts.desk->folder_opener,
                                                handle = reaper->handle()] {
    return platform::reveal_directory_with(handle, folder, opener);
  });
  auto shown = co_await std::move(opening);
  // The job did not finish on the pool, which says nothing about the folder. A failure reported by
  // the opener itself is translated on the next line.
  if (!shown) co_return std::unexpected(domain::CommandFailure(domain::AppError::background_task()));
  if (!*shown) co_return std::unexpected(domain::CommandFailure(reveal_answer(shown->error())));
  // Logged only when the opener reported success, and by id, without the folder's path.
  core::log_info("workspace.revealed", {{"workspace_id", request.workspace_id.to_string()}});
  co_return std::monostate{};
}

boost::asio::awaitable<std::expected<std::string, domain::CommandFailure>> copy_workspace_path(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<const account::SessionLeases> session, std::shared_ptr<account::AuthenticatedResources> resources,
    persistence::CopyWorkspacePathRequest request) {
  // Shared, because the store's coroutine takes part in owning the gate and begins its effects
  // when it needs them. The lease is already issued at this point, before the store is called.
  auto effects = std::make_shared<EntitledEffects>(std::move(session), std::move(resources));
  // No schema or workspace check is made here, unlike in the other commands: the request goes to
  // the store whole. The caller's label is passed as a string of its own.
  auto copying = persistence::copy_workspace_path(*persistence, std::move(effects), std::string(caller.label), request);
  co_return co_await std::move(copying);
}

}  // namespace vz::terminals::workspaces
