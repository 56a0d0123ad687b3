/*
 * Two coroutine commands share one pipeline here: take a description of a remote folder, prove it
 * over ssh, and store what the machine confirmed. The entry points at the end build a context in
 * their own frame and lend it to `connect_with` or `reconnect_with`. Those check the caller, hold
 * the dialog lock to their end, and pass one `EntitledCommand` through both `probe_checked` and
 * `enrol`, so probe and write depend on the same sign-in. Failures travel back as values and end
 * the command at the first one, so `enrol` runs only with a confirmed workspace.
 */
#include "terminals/workspaces/ssh_workspace_commands.hpp"

#include "libs/process/child_reaper.hpp"

#include <utility>

#include <filesystem>
#include <vector>

#include "account/session/authenticated_resources.hpp"
#include "account/session/entitled_command.hpp"
#include "agents/ssh/ssh_terminal.hpp"
#include "domain/shell/auth_service_error.hpp"
#include "libs/core/async/async_mutex.hpp"
#include "libs/core/json/json_codec.hpp"
#include "persistence/workspaces/ssh_workspace.hpp"
#include "persistence/workspaces/workspace_enrolment.hpp"
#include "platform/desktop/dialog_answer.hpp"
#include "platform/desktop/dialogs.hpp"
#include "terminals/workspaces/workspace_desk.hpp"

namespace vz::terminals::workspaces {
namespace {

namespace codec = core::codec;
using agents::SshFailure;
using persistence::SshWorkspace;

// The quoted names are the keys in the request, separate from the member names: `chooseKey` fills
// `choose_key`. Changing a string changes what callers must send.
constexpr auto kConnectRequest = codec::record<ConnectSshWorkspaceRequest>(
    "ConnectSshWorkspaceRequest", codec::field("host", &ConnectSshWorkspaceRequest::host),
    codec::field("username", &ConnectSshWorkspaceRequest::username),
    codec::field("folder", &ConnectSshWorkspaceRequest::folder),
    codec::field("port", &ConnectSshWorkspaceRequest::port),
    codec::field("chooseKey", &ConnectSshWorkspaceRequest::choose_key));

constexpr auto kReconnectRequest = codec::record<ReconnectSshWorkspaceRequest>(
    "ReconnectSshWorkspaceRequest", {.positional = codec::Positional::Allowed},
    codec::field("workspaceId", &ReconnectSshWorkspaceRequest::workspace_id));

// All three refusals share the code `invalid_request`, so just the message tells them apart.
constexpr domain::CommandError kNotThisSurface{"invalid_request", "This request is not allowed from this surface."};
constexpr domain::CommandError kConnectionOpen{"invalid_request", "Finish the open workspace connection first."};
constexpr domain::CommandError kDescriptionInvalid{
    "invalid_request", "Enter a valid machine, username, port and absolute folder (or ~/folder)."};

// The probe, with the signed-in session checked every 500 ms; a refused
// check answers that refusal.
boost::asio::awaitable<std::expected<SshWorkspace, domain::CommandFailure>> probe_checked(
    SshWorkspaceCommandContext& context, account::EntitledCommand& entitled, SshWorkspace workspace) {
  // The probe options still hold their default environment in this case, so going on would run ssh
  // without the one that `ssh_environment` builds.
  if (context.environment_unavailable) {
    co_return std::unexpected(domain::CommandFailure(ssh_command_error(SshFailure::ConnectionFailed)));
  }
  // A copy, because the callback set below refers to this call's `entitled` and must not stay
  // behind in the context once the command has ended.
  agents::SshProbeOptions options = context.probe;
  // The references stay valid because this coroutine awaits the probe to its end. The answer is
  // only yes or no; the reason for a refusal is dropped here and looked up again after the probe.
  options.still_allowed = [&context, &entitled]() -> boost::asio::awaitable<bool> {
    auto beginning = entitled.begin_effect(*context.resources);
    auto effect = co_await std::move(beginning);
    co_return effect.has_value();  // the effect ends at once
  };
  auto probing = agents::probe_ssh_workspace(*context.clock, std::move(workspace), std::move(options));
  auto probed = co_await std::move(probing);
  if (probed) co_return std::move(*probed);
  // The error is a variant: an `SshFailure` comes from the connection itself and keeps its own
  // code, while the other case is a refused session check.
  if (const auto* failure = std::get_if<SshFailure>(&probed.error())) {
    co_return std::unexpected(domain::CommandFailure(ssh_command_error(*failure)));
  }
  // Asks the session once more, since the callback could not pass on why it was refused.
  auto beginning = entitled.begin_effect(*context.resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  // The session came back between the refusal and this look: still stop.
  co_return std::unexpected(domain::auth_command_error(domain::AuthServiceError::LeaseLost));
}

using Enrolled = std::expected<domain::WorkspaceSummary, domain::CommandFailure>;
using Connected = std::expected<std::optional<domain::WorkspaceSummary>, domain::CommandFailure>;

// Enrols the confirmed workspace under the list lock and an effect.
boost::asio::awaitable<Enrolled> enrol(SshWorkspaceCommandContext& context, account::EntitledCommand& entitled,
                                       SshWorkspace confirmed) {
  // The lock comes before the effect, so no effect is held while another command has the list, and
  // a sign-out during that wait is still noticed before the write. Both guards live until this
  // coroutine ends, with the effect released first.
  auto locking = context.list_lock->lock();
  core::AsyncMutex::Guard list = co_await std::move(locking);
  auto beginning = entitled.begin_effect(*context.resources);
  auto effect = co_await std::move(beginning);
  if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  auto adding = persistence::add_ssh_workspace(*context.persistence, std::move(confirmed));
  auto added = co_await std::move(adding);
  if (!added) co_return std::unexpected(domain::CommandFailure(added.error()));
  co_return std::move(*added);
}

// Shows the shell's open-file dialog and waits for the user's key file.
boost::asio::awaitable<KeyChoice> choose_key_file(std::shared_ptr<platform::Dialogs> dialogs) {
  // The sender goes to the dialog and the receiving end stays in this frame, so the coroutine is
  // suspended, not blocking a thread, while the user decides.
  platform::DialogAnswer<std::vector<std::filesystem::path>> answer;
  dialogs->pick_files(
      platform::FileDialogOptions{
          .title = "Choose SSH key", .starting_folder = {}, .filters = {}, .suggested_name = {}},
      answer.sender());
  auto receiving = answer.received();
  auto chosen = co_await std::move(receiving);
  if (!chosen) co_return std::unexpected(KeyDialogFailed{});  // the dialog ended without an answer
  // No files means the user cancelled, which is a valid answer and not a failure. So an empty list
  // gives an empty optional, a list holding one empty path gives `KeyDialogFailed`, and a list
  // holding `/home/ann/key` gives that path. Entries after the first are ignored.
  if (chosen->empty()) co_return std::optional<std::filesystem::path>();
  // A location without a local path comes back empty.
  if (chosen->front().empty()) co_return std::unexpected(KeyDialogFailed{});
  co_return std::optional<std::filesystem::path>(std::move(chosen->front()));
}

// The commands' context over the program's states; `dialogs` may be null
// where no key is chosen.
SshWorkspaceCommandContext ssh_command_context(const persistence::PersistenceService& persistence,
                                               const core::Clock& clock, account::AuthenticatedResources& resources,
                                               std::shared_ptr<const account::SessionLeases> session,
                                               WorkspaceDesk& desk, std::shared_ptr<platform::Dialogs> dialogs,
                                               const agents::SshTerminalOptions& client, pty::ChildReaper& reaper) {
  // The context keeps plain pointers to the locks, store, clock and resources, so their owners
  // must outlive it. The entry points see to that by holding the shared pointers in their frames.
  SshWorkspaceCommandContext context{.dialog_lock = &desk.dialog_lock,
                                     .list_lock = &desk.list_lock,
                                     .persistence = &persistence,
                                     .clock = &clock,
                                     .resources = &resources,
                                     .sign_in = std::move(session),
                                     .choose_key = {},
                                     .probe = {},
                                     .environment_unavailable = false};
  // With no dialogs `choose_key` stays an empty function, which `connect_with` tests for. The
  // lambda is not a coroutine itself: it passes the pointer by value, so the running dialog
  // coroutine holds its own share.
  if (dialogs) context.choose_key = [dialogs = std::move(dialogs)] { return choose_key_file(dialogs); };
  context.probe.ssh_program = client.ssh_program;
  context.probe.reaper = reaper.handle();
  auto environment = agents::ssh_environment(client.environment);
  if (environment) {
    context.probe.environment = std::move(*environment);
  } else {
    // Recorded instead of reported, as this function has no error result. The command then answers
    // a wrong caller, a taken lock or a bad description first, and this failure only when it
    // reaches the probe.
    context.environment_unavailable = true;
  }
  return context;
}

}  // namespace

VZ_DESCRIBE(kConnectRequest)

VZ_DESCRIBE(kReconnectRequest)

domain::CommandError ssh_command_error(SshFailure failure) {
  return domain::CommandError{agents::code(failure), agents::message(failure)};
}

// `context` is used across every suspension and must outlive the returned awaitable; the caller
// and request are taken by value and live in the frame. The cheap refusals come first, so a bad
// description never opens a dialog or starts ssh.
boost::asio::awaitable<Connected> connect_with(SshWorkspaceCommandContext& context, std::string caller,
                                               ConnectSshWorkspaceRequest request) {
  if (caller != "main") co_return std::unexpected(domain::CommandFailure(kNotThisSurface));
  // Held in a local until the coroutine ends, so the slot covers the file dialog, the probe and
  // the enrolment, and each early return frees it.
  std::optional<core::AsyncMutex::Guard> dialog = context.dialog_lock->try_lock();
  if (!dialog) co_return std::unexpected(domain::CommandFailure(kConnectionOpen));

  SshWorkspace workspace{
      std::move(request.host), std::move(request.username), std::move(request.folder), request.port, std::nullopt, {}};
  // Runs before the dialog so that nobody picks a key for a description that cannot work, such as
  // port 0 or the bare folder `~`.
  if (!SshWorkspace::validate(workspace)) co_return std::unexpected(domain::CommandFailure(kDescriptionInvalid));
  if (request.choose_key) {
    // Calling an empty `std::function` would throw, so a context without a dialog is answered as a
    // failed connection.
    if (!context.choose_key) {
      co_return std::unexpected(domain::CommandFailure(ssh_command_error(SshFailure::ConnectionFailed)));
    }
    auto choosing = context.choose_key();
    KeyChoice chosen = co_await std::move(choosing);
    if (!chosen) co_return std::unexpected(domain::CommandFailure(ssh_command_error(SshFailure::ConnectionFailed)));
    // The outer layer says whether the dialog worked, the inner one whether a file was picked.
    // Cancelling is a success without a summary, so the window gets no error to show.
    if (!*chosen) co_return std::nullopt;
    if (agents::is_public_key_file((*chosen)->native())) {
      co_return std::unexpected(domain::CommandFailure(ssh_command_error(SshFailure::KeyUnusable)));
    }
    workspace.identity_file = std::move(**chosen);
    // The chosen path must itself be a valid identity file (absolute, no
    // control characters) before ssh sees it.
    if (!SshWorkspace::validate(workspace)) {
      // The typed fields passed the first check, so only the key path can be at fault and the
      // message about machine, username and folder would mislead. A path like `relative/key` ends
      // here.
      co_return std::unexpected(domain::CommandFailure(ssh_command_error(SshFailure::ConnectionFailed)));
    }
  }

  // Issued after the dialog has closed, so the sign-in that counts is the one in force when the
  // probe is about to start.
  auto entitled = account::EntitledCommand::issue(context.sign_in);
  auto probing = probe_checked(context, entitled, std::move(workspace));
  auto confirmed = co_await std::move(probing);
  if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
  auto enrolling = enrol(context, entitled, std::move(*confirmed));
  auto enrolled = co_await std::move(enrolling);
  if (!enrolled) co_return std::unexpected(std::move(enrolled.error()));
  co_return std::move(*enrolled);
}

// Takes the dialog lock although it shows no dialog, because that lock also admits just one
// connection at a time. The stored description supplies the key file.
boost::asio::awaitable<Enrolled> reconnect_with(SshWorkspaceCommandContext& context, std::string caller,
                                                ReconnectSshWorkspaceRequest request) {
  if (caller != "main") co_return std::unexpected(domain::CommandFailure(kNotThisSurface));
  auto entitled = account::EntitledCommand::issue(context.sign_in);
  // Comes before the lock, so a signed-out user is told to sign in even while another connection
  // is open.
  if (!entitled.has_lease()) {
    co_return std::unexpected(domain::auth_command_error(domain::AuthServiceError::AuthenticationRequired));
  }
  std::optional<core::AsyncMutex::Guard> dialog = context.dialog_lock->try_lock();
  if (!dialog) co_return std::unexpected(domain::CommandFailure(kConnectionOpen));

  auto resolving = persistence::resolve_ssh_workspace(*context.persistence, request.workspace_id);
  auto stored = co_await std::move(resolving);
  if (!stored) co_return std::unexpected(domain::CommandFailure(stored.error()));
  // The lookup worked but gave no SSH workspace for this id; the window sees it as an ordinary
  // failed connection.
  if (!*stored) co_return std::unexpected(domain::CommandFailure(ssh_command_error(SshFailure::ConnectionFailed)));
  {
    // Checks the session before ssh starts. The inner scope ends the effect here, so it is not
    // held for as long as the machine takes to answer.
    auto beginning = entitled.begin_effect(*context.resources);
    auto effect = co_await std::move(beginning);
    if (!effect) co_return std::unexpected(domain::auth_command_error(effect.error()));
  }
  auto probing = probe_checked(context, entitled, std::move(**stored));
  auto confirmed = co_await std::move(probing);
  if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
  // Stores the probe's result and not the old description, so a changed set of agents replaces the
  // earlier one.
  auto enrolling = enrol(context, entitled, std::move(*confirmed));
  co_return co_await std::move(enrolling);
}

// The shared pointers are taken by value, so this frame keeps alive the objects the context points
// to for the whole command.
boost::asio::awaitable<Connected> connect_ssh_workspace(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<const core::Clock> clock, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<const account::SessionLeases> session, std::shared_ptr<WorkspaceDesk> desk,
    std::shared_ptr<platform::Dialogs> dialogs, std::shared_ptr<agents::SshTerminalOptions> client,
    std::shared_ptr<pty::ChildReaper> reaper, ConnectSshWorkspaceRequest request) {
  // Lives in this frame and is lent by reference, which is why the command is awaited below and
  // its awaitable not simply returned.
  SshWorkspaceCommandContext context =
      ssh_command_context(*persistence, *clock, *resources, std::move(session), *desk, std::move(dialogs), *client,
                          *reaper);
  const std::string label(caller.label);
  auto connecting = connect_with(context, label, std::move(request));
  co_return co_await std::move(connecting);
}

// Takes no dialogs: the context gets a null pointer and an empty `choose_key`, which
// `reconnect_with` does not call.
boost::asio::awaitable<Enrolled> reconnect_ssh_workspace(
    domain::CommandCaller caller, std::shared_ptr<persistence::PersistenceService> persistence,
    std::shared_ptr<const core::Clock> clock, std::shared_ptr<account::AuthenticatedResources> resources,
    std::shared_ptr<const account::SessionLeases> session, std::shared_ptr<WorkspaceDesk> desk,
    std::shared_ptr<agents::SshTerminalOptions> client, std::shared_ptr<pty::ChildReaper> reaper,
    ReconnectSshWorkspaceRequest request) {
  SshWorkspaceCommandContext context =
      ssh_command_context(*persistence, *clock, *resources, std::move(session), *desk, nullptr, *client, *reaper);
  const std::string label(caller.label);
  auto reconnecting = reconnect_with(context, label, request);
  co_return co_await std::move(reconnecting);
}

}  // namespace vz::terminals::workspaces
